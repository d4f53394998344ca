# UI call bridge: calls through the C exports beside the same core calls
# made directly, and argument decoding beside memcpy.
vx_bench(bridge_bench
  SOURCES ${PROJECT_SOURCE_DIR}/bench/bridge_bench.cpp
    ${PROJECT_SOURCE_DIR}/core/exports/bridge_exports.cpp
  DEPS core::bridge)
