vx_fuzz(method_codec_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/method_codec_fuzz.cpp
  DEPS platform::embedding)
