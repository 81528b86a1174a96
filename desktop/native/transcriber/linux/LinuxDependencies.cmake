# What the Linux engines and backend are built against, found once for all of them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_program(KV_PYTHON3 python3 REQUIRED)
# Debian's pocketsphinx.pc names an include folder that does not exist; keep the ones that do.
pkg_check_modules(KV_SPHINX REQUIRED pocketsphinx sphinxbase)
set(kv_sphinx_includes "")
foreach(dir IN LISTS KV_SPHINX_INCLUDE_DIRS)
    if(EXISTS ${dir})
        list(APPEND kv_sphinx_includes ${dir})
    endif()
endforeach()
# Pronunciations for the host's words that the model's dictionary lacks.
pkg_check_modules(KV_ESPEAK REQUIRED IMPORTED_TARGET espeak-ng)
pkg_check_modules(KV_PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(KV_WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)

# AEC3 from Debian's libtgowt: its one static archive holds a whole WebRTC, of which the linker
# takes only the audio processing module's objects, and those need three small parts of abseil,
# linked statically too so that the executable needs no library at run time. The package's CMake
# targets are not used: they would link the video codecs, X11 and the rest with it.
find_path(KV_TGOWT_INCLUDE modules/audio_processing/include/audio_processing.h PATH_SUFFIXES tg_owt
    REQUIRED)
find_library(KV_TGOWT_LIBRARY libtg_owt.a REQUIRED)
set(kv_aec3_libraries ${KV_TGOWT_LIBRARY})
foreach(part strings throw_delegate bad_optional_access)
    find_library(KV_ABSL_${part} libabsl_${part}.a REQUIRED)
    list(APPEND kv_aec3_libraries ${KV_ABSL_${part}})
endforeach()

set(KV_TESTDATA /usr/share/pocketsphinx/test/data)
set(KV_PRIVATE_PULSE ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/private-pulse)
