// The values that cross a method channel: null, bool, 32- and 64-bit
// integers, doubles, UTF-8 strings, lists and maps of values. Plain value
// type; copies are deep.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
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

// A map that keeps its entries in the order they were first put in: the
// codec writes them in that order and reads them in the order they came,
// so a caller's argument map goes out with its keys as the caller listed
// them. Keys are unique; a key put in again keeps its place (and, through
// emplace or the initializer list, its first value). Two maps are equal
// when they hold the same entries, in whatever order. Lookups are linear:
// channel maps hold a handful of entries.
class EncodableMap {
 public:
  using value_type = std::pair<EncodableValue, EncodableValue>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  EncodableMap() = default;
  EncodableMap(std::initializer_list<value_type> entries);

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const;

  iterator find(const EncodableValue& key);
  const_iterator find(const EncodableValue& key) const;
  // Adds the entry at the end unless the key is there; the entry with the
  // key, and whether it was added.
  std::pair<iterator, bool> emplace(EncodableValue key, EncodableValue value);
  // The value of `key`, a null one added at the end when it was missing.
  EncodableValue& operator[](const EncodableValue& key);

  friend bool operator==(const EncodableMap& a, const EncodableMap& b);

 private:
  std::vector<value_type> entries_;
};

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
          // By the entries in key order, as equality ignores their order.
          using Entry = const EncodableMap::value_type*;
          auto sorted = [this](const EncodableMap& m) {
            std::vector<Entry> out;
            for (const auto& e : m) out.push_back(&e);
            std::sort(out.begin(), out.end(), [this](Entry p, Entry q) { return (*this)(p->first, q->first); });
            return out;
          };
          const std::vector<Entry> xs = sorted(x), ys = sorted(y);
          return std::lexicographical_compare(
              xs.begin(), xs.end(), ys.begin(), ys.end(), [this](Entry p, Entry q) {
                if ((*this)(p->first, q->first)) return true;
                if ((*this)(q->first, p->first)) return false;
                return (*this)(p->second, q->second);
              });
        } else {
          return x < y;
        }
      },
      static_cast<const EncodableVariant&>(a));
}

inline EncodableMap::EncodableMap(std::initializer_list<value_type> entries) {
  for (const auto& [k, v] : entries) emplace(k, v);
}
inline EncodableMap::iterator EncodableMap::begin() { return entries_.begin(); }
inline EncodableMap::iterator EncodableMap::end() { return entries_.end(); }
inline EncodableMap::const_iterator EncodableMap::begin() const { return entries_.begin(); }
inline EncodableMap::const_iterator EncodableMap::end() const { return entries_.end(); }
inline std::size_t EncodableMap::size() const { return entries_.size(); }
inline bool EncodableMap::empty() const { return entries_.empty(); }

inline EncodableMap::iterator EncodableMap::find(const EncodableValue& key) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const value_type& e) { return e.first == key; });
}
inline EncodableMap::const_iterator EncodableMap::find(const EncodableValue& key) const {
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const value_type& e) { return e.first == key; });
}
inline std::pair<EncodableMap::iterator, bool> EncodableMap::emplace(EncodableValue key,
                                                                    EncodableValue value) {
  if (auto it = find(key); it != entries_.end()) return {it, false};
  entries_.emplace_back(std::move(key), std::move(value));
  return {entries_.end() - 1, true};
}
inline EncodableValue& EncodableMap::operator[](const EncodableValue& key) {
  return emplace(key, EncodableValue()).first->second;
}
inline bool operator==(const EncodableMap& a, const EncodableMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || !(it->second == v)) return false;
  }
  return true;
}

// Looks `key` up in `map` when `args` is a map with that string key.
inline const EncodableValue* find_argument(const EncodableValue& args, const char* key) {
  const auto* map = args.get_if<EncodableMap>();
  if (map == nullptr) return nullptr;
  auto it = map->find(EncodableValue(std::string(key)));
  return it == map->end() ? nullptr : &it->second;
}

}  // namespace platform::embedding
