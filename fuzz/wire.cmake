vx_fuzz(control_message_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/control_message_fuzz.cpp
  DEPS core::wire)
vx_fuzz(media_header_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/media_header_fuzz.cpp
  DEPS core::wire)
