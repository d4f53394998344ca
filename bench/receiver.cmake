vx_bench(receiver_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/receiver_bench.cpp
  DEPS core::service core::phone_client)
