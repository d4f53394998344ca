# The sender and receiver roles through libvx_ffi.so, as link_bench has
# them, across the tests' UDP relay.
vx_bench(road_loss_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/road_loss_bench.cpp
  DEPS vx_ffi_cxx core::crypto)
