vx_fuzz(announcement_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/announcement_fuzz.cpp
  DEPS core::discovery_records)
