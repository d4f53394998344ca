// PropVariant: one typed value, as attribute items and event values carry
// it. A value type: copying copies strings and blobs and takes a new
// reference to an interface.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/com/guid.h"

namespace platform::mf {

enum class VarType : std::uint16_t {
  VT_EMPTY = 0,
  VT_R8 = 5,
  VT_UNKNOWN = 13,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_LPWSTR = 31,  // a UTF-8 string here
  VT_CLSID = 72,
  VT_BLOB = 0x1011,  // a vector of bytes
};

struct PropVariant {
  using Value = std::variant<std::monostate, double, com::ComPtr<com::IUnknown>,
                             std::uint32_t, std::int64_t, std::uint64_t,
                             std::string, com::GUID, std::vector<std::uint8_t>>;
  Value value;

  VarType vt() const {
    static constexpr VarType kTypes[] = {
        VarType::VT_EMPTY,  VarType::VT_R8,    VarType::VT_UNKNOWN,
        VarType::VT_UI4,    VarType::VT_I8,    VarType::VT_UI8,
        VarType::VT_LPWSTR, VarType::VT_CLSID, VarType::VT_BLOB};
    return kTypes[value.index()];
  }
  bool empty() const { return value.index() == 0; }

  static PropVariant from_u32(std::uint32_t v) { return {v}; }
  static PropVariant from_u64(std::uint64_t v) { return {v}; }
  static PropVariant from_i64(std::int64_t v) { return {v}; }
  static PropVariant from_double(double v) { return {v}; }
  static PropVariant from_guid(const com::GUID& v) { return {v}; }
  static PropVariant from_string(std::string v) { return {std::move(v)}; }
  static PropVariant from_blob(std::vector<std::uint8_t> v) {
    return {std::move(v)};
  }
  static PropVariant from_unknown(com::IUnknown* v) {
    return {com::ComPtr<com::IUnknown>(v)};
  }

  // Equal type and value; interfaces compare by pointer.
  friend bool operator==(const PropVariant&, const PropVariant&) = default;
};

}  // namespace platform::mf
