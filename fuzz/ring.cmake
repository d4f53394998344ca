vx_fuzz(ring_header_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/ring_header_fuzz.cpp
  DEPS core::vcam_ring)
