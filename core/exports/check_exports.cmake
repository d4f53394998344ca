# Checks that LIB names itself libvx_ffi.so and makes exactly the vx_ entry
# points, the bridge_ exports and the sender role's C++ calls visible (demangled, sorted),
# with the desktop's layout call a one-process picture road needs.
# Run as: cmake -DLIB=<path> -P check_exports.cmake
set(sv "std::basic_string_view<char, std::char_traits<char> >")
set(str "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >")
set(core "std::shared_ptr<core::service::CoreState> const&")
set(expected
  bridge_allocate_buffer bridge_content_hash bridge_create_shutdown_hook
  bridge_deliver_output bridge_dispatch_async bridge_dispatch_sync
  bridge_init_messaging bridge_register_post_function
  bridge_release_sync_reply bridge_resize_buffer
  "core::service::CoreState::create[abi:cxx11](std::optional<${sv} >, std::optional<${sv} >)"
  "core::service::connect_to_desktop_qr[abi:cxx11](${core}, ${sv}, core::service::SenderOptions const&)"
  "core::service::connect_to_desktop_qr[abi:cxx11](${sv})"
  "core::service::connect_to_discovered_desktop(std::vector<${str}, std::allocator<${str} > > const&, ${sv}, ${sv})"
  "core::service::core_state[abi:cxx11](std::optional<${sv} >, std::optional<${sv} >)"
  "core::service::create_pairing_qr[abi:cxx11](core::service::CoreState&, std::optional<unsigned short>)"
  "core::service::disconnect_mobile_session[abi:cxx11](${core})"
  "core::service::disconnect_mobile_session[abi:cxx11]()"
  "core::service::discover_desktops[abi:cxx11](unsigned int)"
  "core::service::get_pending_mobile_sas[abi:cxx11]()"
  "core::service::get_session_status[abi:cxx11]()"
  "core::service::set_multi_cam_layout(${core}, ${str}, std::optional<unsigned char>, std::optional<unsigned char>)"
  "core::service::start_desktop_receiver[abi:cxx11](${core}, unsigned short, core::service::ReceiverOptions const&)"
  "core::service::stop_desktop_receiver[abi:cxx11](${core})"
  vx_push_encoded_audio_frame vx_push_encoded_video_frame
  vx_register_audio_frame_callback vx_register_slot_video_frame_callback
  vx_register_video_frame_callback vx_take_pending_idr_request)
list(SORT expected)

execute_process(COMMAND nm -D -C --defined-only ${LIB}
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
  list(JOIN found "\n  " found_text)
  list(JOIN expected "\n  " expected_text)
  message(FATAL_ERROR
    "visible symbols:\n  ${found_text}\nexpected:\n  ${expected_text}")
endif()

execute_process(COMMAND readelf -d ${LIB} OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "Library soname: \\[libvx_ffi\\.so\\]")
  message(FATAL_ERROR "SONAME is not libvx_ffi.so")
endif()
