// The values that cross a method channel: null, bool, 32- and 64-bit
// integers, doubles, UTF-8 strings, lists and maps of values. Plain value
// type; copies are deep.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace platform::embedding {

class EncodableValue;
// Orders values by kind, then by value (lists and maps lexicographically);
// std::less would go through the variant's own ordering, which cannot be
// formed for a type that contains itself.
struct EncodableValueLess {
  bool operator()(const EncodableValue& a, const EncodableValue& b) const;
};
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue, EncodableValueLess>;

using EncodableVariant = std::variant<std::monostate, bool, std::int32_t, std::int64_t,
                                      double, std::string, EncodableList, EncodableMap>;

class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;
  EncodableValue() = default;
  // A string literal is a string, never a bool.
  EncodableValue(const char* text) : EncodableVariant(std::string(text)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(*this); }

  // The value when it holds a T, else nullptr.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(static_cast<const EncodableVariant*>(this));
  }
};

inline bool EncodableValueLess::operator()(const EncodableValue& a,
                                          const EncodableValue& b) const {
  if (a.index() != b.index()) return a.index() < b.index();
  return std::visit(
      [&b, this](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = *b.template get_if<T>();
        if constexpr (std::is_same_v<T, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), *this);
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          return std::lexicographical_compare(
              x.begin(), x.end(), y.begin(), y.end(), [this](const auto& p, const auto& q) {
                if ((*this)(p.first, q.first)) return true;
                if ((*this)(q.first, p.first)) return false;
                return (*this)(p.second, q.second);
              });
        } else {
          return x < y;
        }
      },
      static_cast<const EncodableVariant&>(a));
}

// Looks `key` up in `map` when `args` is a map with that string key.
inline const EncodableValue* find_argument(const EncodableValue& args, const char* key) {
  const auto* map = args.get_if<EncodableMap>();
  if (map == nullptr) return nullptr;
  auto it = map->find(EncodableValue(std::string(key)));
  return it == map->end() ? nullptr : &it->second;
}

}  // namespace platform::embedding
