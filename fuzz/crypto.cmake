vx_fuzz(pkcs8_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/pkcs8_fuzz.cpp
  DEPS core::crypto)
vx_fuzz(certificate_public_key_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/certificate_public_key_fuzz.cpp
  DEPS core::crypto)
vx_fuzz(pairing_uri_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/pairing_uri_fuzz.cpp
  DEPS core::crypto)
