# The plug-in's picture work (four slot threads decoding, grid composition,
# effects, ring publication) beside ffmpeg filter graphs making the same grid
# and beside libavcodec decoding alone, all on the same two CPUs.
vx_bench(plugin_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/plugin_bench.cpp
  DEPS core::intake core::compositor core::plugin_ring)
