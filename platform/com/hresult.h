// HRESULT: the 32-bit status every COM-style call of the media-source layers
// answers, with the general codes those layers share.
#pragma once

#include <cstdint>

namespace platform::com {

using HRESULT = std::int32_t;

constexpr HRESULT make_hresult(std::uint32_t bits) {
  return static_cast<HRESULT>(bits);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = make_hresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = make_hresult(0x80004002);
inline constexpr HRESULT E_POINTER = make_hresult(0x80004003);
inline constexpr HRESULT E_FAIL = make_hresult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = make_hresult(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = make_hresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = make_hresult(0x80070057);
inline constexpr HRESULT E_NOT_SUFFICIENT_BUFFER = make_hresult(0x8007007A);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = make_hresult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = make_hresult(0x80040111);

constexpr bool succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool failed(HRESULT hr) { return hr < 0; }

// A system error code as an HRESULT: a positive code c becomes
// 0x80070000 | (c & 0xFFFF); zero and negative values pass unchanged.
constexpr HRESULT hresult_from_win32(long code) {
  if (code <= 0) return static_cast<HRESULT>(code);
  return make_hresult(0x80070000u |
                      (static_cast<std::uint32_t>(code) & 0xFFFFu));
}

// The system error codes the Linux layers report through hresult_from_win32.
inline constexpr long ERROR_FILE_NOT_FOUND = 2;
inline constexpr long ERROR_PATH_NOT_FOUND = 3;
inline constexpr long ERROR_ACCESS_DENIED = 5;
inline constexpr long ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr long ERROR_WRITE_FAULT = 29;
inline constexpr long ERROR_READ_FAULT = 30;
inline constexpr long ERROR_INVALID_PARAMETER = 87;
inline constexpr long ERROR_DISK_FULL = 112;
inline constexpr long ERROR_INVALID_NAME = 123;
inline constexpr long ERROR_MOD_NOT_FOUND = 126;
inline constexpr long ERROR_PROC_NOT_FOUND = 127;
inline constexpr long ERROR_BADKEY = 1010;
inline constexpr long ERROR_NOT_FOUND = 1168;

// Maps an errno value to the nearest system error code above.
long win32_error_from_errno(int err);

}  // namespace platform::com
