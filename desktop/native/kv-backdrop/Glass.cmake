# The key-frame animation, glass diagnostics, active look and dock picture pieces, and the model
# services they rely on.
set(KV_GLASS_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(kv_glass_parts STATIC
    ${KV_GLASS_DIR}/core/AnimateShape.cpp
    ${KV_GLASS_DIR}/core/GlassProbeRules.cpp
    ${KV_GLASS_DIR}/platform/model/LogSink.cpp
    ${KV_GLASS_DIR}/platform/model/MainQueue.cpp
    ${KV_GLASS_DIR}/platform/model/NotificationCenter.cpp
    ${KV_GLASS_DIR}/platform/model/ScreenCapture.cpp
    ${KV_GLASS_DIR}/platform/model/Screens.cpp
    ${KV_GLASS_DIR}/platform/model/WindowListImage.cpp)
target_include_directories(kv_glass_parts PUBLIC ${KV_GLASS_DIR})
find_package(Threads REQUIRED)
target_link_libraries(kv_glass_parts PUBLIC Threads::Threads)

add_executable(kv_glass_parts_tests
    ${KV_GLASS_DIR}/tests/AnimateShapeTest.cpp
    ${KV_GLASS_DIR}/tests/GlassProbeRulesTest.cpp
    ${KV_GLASS_DIR}/tests/ModelServicesTest.cpp)
target_link_libraries(kv_glass_parts_tests PRIVATE kv_glass_parts GTest::gtest_main)
gtest_discover_tests(kv_glass_parts_tests DISCOVERY_MODE PRE_TEST)
