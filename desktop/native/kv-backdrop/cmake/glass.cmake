# The model services behind the key-frame animation, the active look and the dock picture. Their
# core files join kv_backdrop_core and their tests kv_backdrop_tests through the globs there.
find_package(Threads REQUIRED)
set(KV_GLASS_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
target_sources(kv_backdrop_platform PRIVATE
    ${KV_GLASS_DIR}/platform/model/log_sink.cpp
    ${KV_GLASS_DIR}/platform/model/main_queue.cpp
    ${KV_GLASS_DIR}/platform/model/notification_center.cpp
    ${KV_GLASS_DIR}/platform/model/screen_capture.cpp
    ${KV_GLASS_DIR}/platform/model/screens.cpp
    ${KV_GLASS_DIR}/platform/model/window_list_image.cpp
    ${KV_GLASS_DIR}/platform/model/glass_world.cpp
    ${KV_GLASS_DIR}/platform/model/keyframes.cpp)
target_link_libraries(kv_backdrop_platform PUBLIC Threads::Threads)


set(kv_glass_addons kv_backdrop)
if(TARGET kv_backdrop_test)
    list(APPEND kv_glass_addons kv_backdrop_test)
    target_sources(kv_backdrop_test PRIVATE ${KV_GLASS_DIR}/binding/glass_controls.cpp)
endif()
foreach(addon ${kv_glass_addons})
    target_sources(${addon} PRIVATE ${KV_GLASS_DIR}/binding/glass_convert.cpp
        ${KV_GLASS_DIR}/binding/main_queue_pump.cpp)
endforeach()
