vx_bench(reassembly_bench
  SOURCES ${PROJECT_SOURCE_DIR}/bench/reassembly_bench.cpp
  DEPS core::wire)
