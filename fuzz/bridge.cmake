# The dispatch without the core's operations: clang cannot build the core's
# coroutines with debug information, and the fuzzer runs over the spy table.
vx_fuzz(bridge_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/bridge_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/core/bridge/bridge_codec.cpp
    ${PROJECT_SOURCE_DIR}/core/bridge/bridge_records.cpp
    ${PROJECT_SOURCE_DIR}/core/bridge/function_table.cpp
    ${PROJECT_SOURCE_DIR}/core/bridge/call_handler.cpp
  DEPS core::common fmt::fmt)
target_include_directories(bridge_fuzz PRIVATE
  $<TARGET_PROPERTY:vx_service,INTERFACE_INCLUDE_DIRECTORIES>)
