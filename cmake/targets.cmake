# core_library(name SOURCES ... DEPS ...): static library vx_<name>, alias core::<name>.
# core_test(name SOURCES ... DEPS ... [LABELS ...] [RESOURCE_LOCK name]
#   [RUN_SERIAL]): gtest binary, cases listed for ctest; cases sharing a lock
#   never run at once; RUN_SERIAL cases (they disturb a service the others
#   share) run alone.

set(VX_WARNINGS -Wall -Wextra -Werror -Werror=switch)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12's optimiser warns falsely on std::string concatenation (restrict)
  # and on engaged std::optional reads (maybe-uninitialized) at -O2 and above.
  list(APPEND VX_WARNINGS -Wno-restrict -Wno-maybe-uninitialized)
endif()

if(VX_SANITIZE STREQUAL "address")
  set(VX_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(VX_SANITIZE STREQUAL "thread")
  set(VX_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
else()
  set(VX_SAN_FLAGS)
endif()
if(VX_FUZZ)
  list(APPEND VX_SAN_FLAGS -fsanitize=fuzzer-no-link)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_definitions(ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
endif()
add_compile_options(${VX_SAN_FLAGS})
add_link_options(${VX_SAN_FLAGS})

function(core_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(vx_${name} STATIC ${A_SOURCES})
  add_library(core::${name} ALIAS vx_${name})
  target_include_directories(vx_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(vx_${name} PRIVATE ${VX_WARNINGS})
  target_link_libraries(vx_${name} PUBLIC ${A_DEPS} ${A_PUBLIC_DEPS})
endfunction()

function(core_test name)
  if(NOT VX_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "RUN_SERIAL" "RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VX_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock
                        GTest::gtest_main)
  if("tsan" IN_LIST A_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
  set(props TIMEOUT 300)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  if(A_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  add_test(NAME ${name}_lists_quietly
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}>
            -P ${PROJECT_SOURCE_DIR}/cmake/check_quiet_listing.cmake)
endfunction()
