// Whole-stream reads and writes for the endpoint tests.
#pragma once

#include <cstdint>
#include <vector>

#include "core/quic/endpoint.h"

namespace core::quic::testing {

// Everything the peer sends, until it finishes or the stream fails.
inline Task<std::vector<std::uint8_t>> read_all(RecvStream r) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(70000);
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
  co_return out;
}

inline Task<bool> write_and_finish(SendStream s, std::vector<std::uint8_t> data) {
  auto w = co_await s.write_all(data);
  co_return w.has_value() && s.finish().has_value();
}

}  // namespace core::quic::testing
