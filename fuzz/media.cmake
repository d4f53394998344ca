vx_fuzz(nal_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/nal_fuzz.cpp
  DEPS core::media)
vx_fuzz(cube_lut_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/cube_lut_fuzz.cpp
  DEPS core::media)
vx_fuzz(wgsl_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/wgsl_fuzz.cpp
  DEPS core::media)
