// The program's property list (its identity and the usage descriptions a privacy control shows),
// carried in a section of its own as on every platform: readelf -p .kv_info_plist. Nothing refers
// to it, so it is retained ("R") against --gc-sections, and allocated ("a") so that strip keeps it.
// clang-format off
__asm__(".pushsection .kv_info_plist,\"aR\",@progbits\n"
        ".incbin \"" KV_INFO_PLIST "\"\n"
        ".popsection\n");
// clang-format on
