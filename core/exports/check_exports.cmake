# Checks that LIB names itself libvx_ffi.so and makes exactly the vx_ entry
# points visible. Run as: cmake -DLIB=<path> -P check_exports.cmake
set(expected
  vx_push_encoded_audio_frame vx_push_encoded_video_frame
  vx_register_audio_frame_callback vx_register_slot_video_frame_callback
  vx_register_video_frame_callback vx_take_pending_idr_request)

execute_process(COMMAND nm -D --defined-only ${LIB}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(found)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND found ${name})
endforeach()
list(SORT found)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "visible symbols: ${found}\nexpected: ${expected}")
endif()

execute_process(COMMAND readelf -d ${LIB} OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "Library soname: \\[libvx_ffi\\.so\\]")
  message(FATAL_ERROR "SONAME is not libvx_ffi.so")
endif()
