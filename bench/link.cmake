# The sender and receiver roles through libvx_ffi.so, so that the pushes see
# the session the connect installs; the raw QUIC peer is linked in on its
# own and shares no state with them.
vx_bench(link_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/link_bench.cpp
  ${PROJECT_SOURCE_DIR}/bench/raw_link.cpp
  DEPS vx_ffi_cxx core::quic core::crypto)
