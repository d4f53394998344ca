vx_fuzz(frame_reassembler_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/frame_reassembler_fuzz.cpp
  DEPS core::wire)
