# The studio's own work beside its peers: a telemetry tick through the bridge
# beside the same core calls made directly, and the update digest beside
# openssl.
vx_bench(app_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/app_bench.cpp
  DEPS core::controller core::update core::service core::phone_client platform::embedding)
target_compile_definitions(app_bench PRIVATE VX_FFI_BUILD_DIR="$<TARGET_FILE_DIR:vx_ffi>")
add_dependencies(app_bench vx_ffi)
