vx_fuzz(trust_store_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/trust_store_fuzz.cpp
  DEPS core::storage)
