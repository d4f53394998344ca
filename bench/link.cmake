# The push entry points are compiled in: libvx_ffi.so would carry its own
# copy of the frame state the sender role installs its session in.
vx_bench(link_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/link_bench.cpp
  ${PROJECT_SOURCE_DIR}/core/exports/exports.cpp
  DEPS core::service core::quic core::crypto)
