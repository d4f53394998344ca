# Studio effects, watermark, zoom and the preview conversion on a grid
# composite, beside a hot memcpy and libswscale in the same run.
pkg_check_modules(VX_BENCH_SWS REQUIRED IMPORTED_TARGET libswscale libavutil)
vx_bench(fx_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/fx_bench.cpp
  DEPS core::effects core::compositor core::preview PkgConfig::VX_BENCH_SWS)
