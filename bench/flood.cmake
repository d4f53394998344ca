vx_bench(flood_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/flood_bench.cpp
  DEPS core::service core::phone_client core::flood_client)
