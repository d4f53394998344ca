vx_bench(quic_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/quic_bench.cpp
  DEPS core::quic core::crypto)
