// RefCounted<Interfaces...>: the atomic reference count and the interface
// answer every COM-style object here shares; the last Release deletes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/com/unknown.h"

namespace platform::com {

template <class... Interfaces>
class RefCounted : public Interfaces... {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  std::uint32_t AddRef() override {
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  std::uint32_t Release() override {
    std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~RefCounted() = default;

  // Ends a QueryInterface: `p` (this object seen as the asked interface, or
  // null) goes to `out` with one more reference, or E_NOINTERFACE.
  HRESULT Answer(void* p, void** out) {
    *out = p;
    if (!p) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

 private:
  std::atomic<std::uint32_t> refs_{1};
};

}  // namespace platform::com
