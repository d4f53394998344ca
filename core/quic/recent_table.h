// A table whose entries are kept in the order of their last use, so the
// ones left unused for a while go a few at a time as others are used,
// instead of in a walk of the whole table. Its entries come from a pool of
// its own: a flood fills it with thousands, and scattered among the heap's
// other blocks they would keep its pages from going back afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory_resource>
#include <optional>
#include <unordered_map>

namespace core::quic::detail {

template <class K, class V, class Hash = std::hash<K>>
class RecentTable {
 public:
  RecentTable() = default;
  RecentTable(const RecentTable&) = delete;
  RecentTable& operator=(const RecentTable&) = delete;

  // The value of `key`, or null; its use is not refreshed.
  V* find(const K& key) {
    const auto it = index_->find(key);
    return it == index_->end() ? nullptr : &it->second->value;
  }

  // The value of `key` (made as V{} when missing, and then `*made` set),
  // now the latest used, at `now`. Times given are never older than those
  // given before.
  V& touch(const K& key, std::uint64_t now, bool* made = nullptr) {
    auto [it, fresh] = index_->try_emplace(key);
    if (made) *made = fresh;
    if (fresh) {
      order_->push_back({key, V{}, now});
      it->second = std::prev(order_->end());
    } else {
      it->second->used = now;
      order_->splice(order_->end(), *order_, it->second);
    }
    return it->second->value;
  }

  // Drops at most `most` entries last used before `before`, oldest first;
  // returns how many it looked at, so a caller's cost is known.
  std::size_t expire(std::uint64_t before, std::size_t most) {
    std::size_t looked = 0;
    while (looked < most && !order_->empty()) {
      ++looked;
      if (order_->front().used >= before) break;
      drop_oldest();
    }
    return looked;
  }

  void drop_oldest() {
    index_->erase(order_->front().key);
    order_->pop_front();
    release_if_empty();
  }

  // Drops `key`'s entry, if any.
  void erase(const K& key) {
    const auto it = index_->find(key);
    if (it == index_->end()) return;
    order_->erase(it->second);
    index_->erase(it);
    release_if_empty();
  }

  std::size_t size() const { return index_->size(); }
  bool empty() const { return index_->empty(); }

 private:
  // An empty table gives its pool back: a flood's thousands of entries
  // leave nothing behind.
  void release_if_empty() {
    if (!order_->empty()) return;
    index_.reset();
    order_.reset();
    pool_.release();
    order_.emplace(&pool_);
    index_.emplace(&pool_);
  }

  struct Entry {
    K key;
    V value;
    std::uint64_t used;
  };
  using Order = std::pmr::list<Entry>;
  using Index = std::pmr::unordered_map<K, typename Order::iterator, Hash>;
  std::pmr::unsynchronized_pool_resource pool_;
  std::optional<Order> order_{std::in_place, &pool_};
  std::optional<Index> index_{std::in_place, &pool_};
};

}  // namespace core::quic::detail
