# The addon (product and, in the repository's build, test builds), its tests, the radius fuzzer and
# the package test.
set(KV_BACKDROP_BINDING_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/binding/addon.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/binding/convert_args.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/binding/convert_results.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/binding/main_queue_pump.cpp)

function(kv_backdrop_addon target output_dir)
    add_library(${target} MODULE ${ARGN})
    target_link_libraries(${target} PRIVATE kv_backdrop_core)
    target_include_directories(${target} SYSTEM PRIVATE ${KV_NODE_ADDON_API_INC} ${KV_NODE_API_INC})
    # Node-API 8: one binary serves every Node and Electron version that has it. An environment
    # being torn down (a worker stopped mid-call) cannot take an exception: node-addon-api then
    # drops it instead of letting the C++ exception out of the callback, which would end the host.
    target_compile_definitions(${target} PRIVATE NAPI_VERSION=8 NAPI_CPP_EXCEPTIONS
        NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS NODE_ADDON_API_DISABLE_DEPRECATED)
    set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".node"
        LIBRARY_OUTPUT_DIRECTORY ${output_dir})
endfunction()

# The product: exactly the host's exports.
kv_backdrop_addon(kv_backdrop ${KV_OUTPUT_DIR} ${KV_BACKDROP_BINDING_SOURCES})
if(KV_BACKDROP_PACKAGE)
    return()
endif()

# The test build: the same plus the model controls.
kv_backdrop_addon(kv_backdrop_test ${CMAKE_CURRENT_BINARY_DIR} ${KV_BACKDROP_BINDING_SOURCES}
    ${CMAKE_CURRENT_SOURCE_DIR}/binding/model_controls.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/binding/model_to_js.cpp)
target_compile_definitions(kv_backdrop_test PRIVATE KV_MODEL_CONTROLS)

# C++ tests on the model.
file(GLOB KV_BACKDROP_CPP_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/cpp/*.cpp)
add_executable(kv_backdrop_tests ${KV_BACKDROP_CPP_TESTS})
target_link_libraries(kv_backdrop_tests PRIVATE kv_backdrop_core GTest::gtest GTest::gtest_main)
gtest_discover_tests(kv_backdrop_tests TEST_PREFIX "kv_backdrop.")

# JavaScript tests in real Node against the test build (and the product build for its exports).
set(KV_BACKDROP_JS_ENV
    KV_BACKDROP_TEST_ADDON=$<TARGET_FILE:kv_backdrop_test>
    KV_BACKDROP_ADDON=$<TARGET_FILE:kv_backdrop>)
if(KV_SANITIZE MATCHES "address")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
        OUTPUT_VARIABLE kv_libasan OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND KV_BACKDROP_JS_ENV LD_PRELOAD=${kv_libasan} ASAN_OPTIONS=detect_leaks=0)
endif()
file(GLOB KV_BACKDROP_JS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/js/*.test.js)
foreach(test_file ${KV_BACKDROP_JS_TESTS})
    get_filename_component(test_name ${test_file} NAME_WE)
    add_test(NAME kv_backdrop.js.${test_name} COMMAND ${KV_NODE} --test ${test_file})
    set_tests_properties(kv_backdrop.js.${test_name} PROPERTIES ENVIRONMENT "${KV_BACKDROP_JS_ENV}")
endforeach()

# The package as a host gets it: packed with the product as its prebuilt binary, installed offline
# into fresh projects (with no compiler reachable, and from source), required and imported. The
# from-source install compiles the product once more, so only the plain build runs it. Its compile runs four jobs:
# ctest counts them, or it would run the real-time end-to-end cases beside them on too few cores.
if(NOT KV_SANITIZE)
    # The product binary is what `npm pack` ships as the prebuilt one.
    add_test(NAME kv_backdrop.package COMMAND ${KV_NODE}
        ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/install_test.js)
    set_tests_properties(kv_backdrop.package PROPERTIES TIMEOUT 600 PROCESSORS 4
        ENVIRONMENT "KV_BACKDROP_ADDON=$<TARGET_FILE:kv_backdrop>")
endif()

# libFuzzer target for the radius string form (clang only), replayed over its seed corpus.
find_program(KV_CLANGXX NAMES clang++-14 clang++)
if(KV_CLANGXX AND NOT KV_SANITIZE MATCHES "thread")
    set(kv_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/radius_fuzz)
    set(kv_fuzz_sources
        ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/radius_fuzz.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/core/radius.cpp)
    add_custom_command(OUTPUT ${kv_fuzz_bin}
        COMMAND ${KV_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
            -I${CMAKE_CURRENT_SOURCE_DIR} ${kv_fuzz_sources} -o ${kv_fuzz_bin}
        DEPENDS ${kv_fuzz_sources} ${CMAKE_CURRENT_SOURCE_DIR}/core/radius.h
            ${CMAKE_CURRENT_SOURCE_DIR}/core/args.h
        COMMENT "Building the radius fuzzer")
    add_custom_target(kv_backdrop_radius_fuzz ALL DEPENDS ${kv_fuzz_bin})
    # Replays the seeds, then fuzzes briefly; new inputs go to the build tree, never the sources.
    file(GLOB kv_fuzz_seeds ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus/*)
    add_test(NAME kv_backdrop.fuzz.radius_replay COMMAND ${kv_fuzz_bin} ${kv_fuzz_seeds})
    set(kv_fuzz_work ${CMAKE_CURRENT_BINARY_DIR}/radius_fuzz_corpus)
    add_test(NAME kv_backdrop.fuzz.radius
        COMMAND sh -c "mkdir -p '${kv_fuzz_work}' && exec '${kv_fuzz_bin}' -runs=20000 -max_len=64 -seed=1 '${kv_fuzz_work}' '${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus'")
endif()
