# The studio's roads beside their peers in one run: the picture road from
# vx-phone to a PipeWire camera consumer beside raw QUIC, libavcodec and the
# camera's pacing; the start-up to the first shown frame beside a bare Qt
# window on the same X server.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
pkg_check_modules(VX_ROAD_BENCH_LIBS REQUIRED IMPORTED_TARGET x11 libavcodec libavutil)
add_executable(road_bare_window ${PROJECT_SOURCE_DIR}/bench/road_bare_window.cpp)
target_link_libraries(road_bare_window PRIVATE Qt6::Widgets)
set_target_properties(road_bare_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
vx_bench(road_bench
  SOURCES ${PROJECT_SOURCE_DIR}/bench/road_bench.cpp
          ${PROJECT_SOURCE_DIR}/bench/road_startup.cpp
          ${PROJECT_SOURCE_DIR}/bench/road_latency.cpp
          ${PROJECT_SOURCE_DIR}/bench/raw_link.cpp
  DEPS core::controller core::shm core::quic core::crypto platform::embedding vx_phone_clip
       fmt::fmt Qt6::Widgets PkgConfig::VX_ROAD_BENCH_LIBS)
add_dependencies(road_bench road_bare_window vantorelix_desktop vx-phone vx_ffi vx_texture_plugin
  vx-regsvr vx-camera-host vx_vcam_com vx_camera vcam_pw_consumer)
target_compile_definitions(road_bench PRIVATE
  VX_DESKTOP_PATH="$<TARGET_FILE:vantorelix_desktop>"
  ROAD_BARE_WINDOW="$<TARGET_FILE:road_bare_window>"
  VX_PHONE_PATH="$<TARGET_FILE:vx-phone>"
  VX_FFI_BUILD_DIR="$<TARGET_FILE_DIR:vx_ffi>"
  VX_TEXTURE_PLUGIN_PATH="$<TARGET_FILE:vx_texture_plugin>"
  VX_REGSVR_PATH="$<TARGET_FILE:vx-regsvr>"
  VX_VCAM_COM_PATH="$<TARGET_FILE:vx_vcam_com>"
  VCAM_PW_CONSUMER_PATH="$<TARGET_FILE:vcam_pw_consumer>"
  VX_PIPEWIRE_SH="${PROJECT_SOURCE_DIR}/scripts/services/pipewire.sh")
