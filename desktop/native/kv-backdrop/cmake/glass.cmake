# The model services behind the active look and the dock picture, and the tests of those parts.
# Their core files (core/*.cpp) join kv_backdrop_core through its glob.
find_package(Threads REQUIRED)
set(KV_GLASS_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
target_sources(kv_backdrop_platform PRIVATE
    ${KV_GLASS_DIR}/platform/model/LogSink.cpp
    ${KV_GLASS_DIR}/platform/model/MainQueue.cpp
    ${KV_GLASS_DIR}/platform/model/NotificationCenter.cpp
    ${KV_GLASS_DIR}/platform/model/ScreenCapture.cpp
    ${KV_GLASS_DIR}/platform/model/Screens.cpp
    ${KV_GLASS_DIR}/platform/model/WindowListImage.cpp
    ${KV_GLASS_DIR}/platform/model/glass_world.cpp
    ${KV_GLASS_DIR}/platform/model/keyframes.cpp)
target_link_libraries(kv_backdrop_platform PUBLIC Threads::Threads)

add_executable(kv_glass_tests
    ${KV_GLASS_DIR}/tests/AnimateShapeTest.cpp
    ${KV_GLASS_DIR}/tests/GlassProbeRulesTest.cpp
    ${KV_GLASS_DIR}/tests/ModelServicesTest.cpp)
target_link_libraries(kv_glass_tests PRIVATE kv_backdrop_core GTest::gtest_main)
gtest_discover_tests(kv_glass_tests DISCOVERY_MODE PRE_TEST)
