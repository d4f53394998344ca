vx_fuzz(control_message_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/control_message_fuzz.cpp
  DEPS core::wire)
vx_fuzz(media_header_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/media_header_fuzz.cpp
  DEPS core::wire)
vx_fuzz(frame_reassembler_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/frame_reassembler_fuzz.cpp
  DEPS core::wire)
