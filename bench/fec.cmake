# Erasure code: ours beside ISA-L on the same geometries.
vx_bench(fec_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/fec_bench.cpp
  DEPS core::fec isal)
