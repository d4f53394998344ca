vx_fuzz(fec_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/fec_fuzz.cpp
  DEPS core::fec)
