pkg_check_modules(VX_VCAM_BENCH_SWS REQUIRED IMPORTED_TARGET libswscale libavutil)
# The virtual camera bench: one program, its rows from several files (each
# beside its peer in the same run). Add a row file to SOURCES.
vx_bench(vcam_bench
  SOURCES ${PROJECT_SOURCE_DIR}/bench/vcam_bench_main.cpp
          ${PROJECT_SOURCE_DIR}/bench/vcam_ring_bench.cpp
          ${PROJECT_SOURCE_DIR}/bench/vcam_source_bench.cpp
  DEPS core::vcam_ring core::plugin_ring core::vcam_source fmt::fmt
       PkgConfig::VX_VCAM_BENCH_SWS)
# The source rows start these programs.
add_dependencies(vcam_bench vx-camera-host vx-regsvr vx_vcam_com vcam_pw_consumer)
target_compile_definitions(vcam_bench PRIVATE
  VX_CAMERA_HOST="$<TARGET_FILE:vx-camera-host>"
  VX_REGSVR="$<TARGET_FILE:vx-regsvr>"
  VX_VCAM_COM="$<TARGET_FILE:vx_vcam_com>"
  VCAM_PW_CONSUMER="$<TARGET_FILE:vcam_pw_consumer>"
  VX_PIPEWIRE_SERVICE="${PROJECT_SOURCE_DIR}/scripts/services/pipewire.sh")
