# Checks that PROGRAM uses the service through libvx_ffi.so instead of a copy
# of its own: it must load the library, and of core::service it may hold only
# inline code (weak) and constants, never a linked-in function or a variable
# (a second frame state or core). Run as:
#   cmake -DPROGRAM=<path> -P check_linkage.cmake

# Runs TOOL with ARGN on PROGRAM and puts what it printed in VAR.
function(inspect var tool)
  execute_process(COMMAND ${tool} ${ARGN} ${PROGRAM} OUTPUT_VARIABLE out
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${tool} failed on ${PROGRAM}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

inspect(dyn readelf -d)
if(NOT dyn MATCHES "Shared library: \\[libvx_ffi\\.so\\]")
  message(FATAL_ERROR "${PROGRAM} does not load libvx_ffi.so")
endif()

inspect(out objdump -t -C)
if(NOT out MATCHES "\\.text\t[0-9a-f]+ +main\n")
  message(FATAL_ERROR "${PROGRAM} has no symbol table to check")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(bad)
foreach(line IN LISTS lines)
  # address, binding and kind flags, section, size, name
  if(NOT line MATCHES
     "^[0-9a-f]+ (.......) ([^\t ]+)\t[0-9a-f]+ +(.*)$")
    continue()
  endif()
  set(flags "${CMAKE_MATCH_1}")
  set(section "${CMAKE_MATCH_2}")
  set(name "${CMAKE_MATCH_3}")
  if(NOT name MATCHES "^(guard variable for )?core::service::")
    continue()
  endif()
  if(section STREQUAL "*UND*")
    continue()
  endif()
  if(section MATCHES "^\\.text" AND flags MATCHES "^.w")
    continue()  # an inline function's code
  endif()
  if(section MATCHES "^\\.(rodata|data\\.rel\\.ro)" AND NOT name MATCHES "\\)::")
    continue()  # a constant
  endif()
  list(APPEND bad "${section} ${name}")
endforeach()
if(bad)
  list(JOIN bad "\n  " bad_text)
  message(FATAL_ERROR "${PROGRAM} holds its own service symbols:\n  ${bad_text}")
endif()
