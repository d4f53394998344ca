# The virtual camera bench: one program, its rows from several files (each
# beside its peer in the same run). Add a row file to SOURCES.
vx_bench(vcam_bench
  SOURCES ${PROJECT_SOURCE_DIR}/bench/vcam_bench_main.cpp
          ${PROJECT_SOURCE_DIR}/bench/vcam_ring_bench.cpp
  DEPS core::vcam_ring core::plugin_ring fmt::fmt)
