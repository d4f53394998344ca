vx_bench(reassembly_bench
  SOURCES ${PROJECT_SOURCE_DIR}/bench/reassembly_bench.cpp
  DEPS core::wire)
# The bench counts the bytes our code copies through these two.
target_link_options(reassembly_bench PRIVATE
  -Wl,--wrap=memcpy -Wl,--wrap=memmove)
