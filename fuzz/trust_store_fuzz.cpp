// Trust-store decoder on arbitrary bytes: both layouts must either fail
// cleanly or give a record that survives encode -> decode unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/storage/trust_store_file.h"

namespace {

using core::storage::TrustStore;

void check_round_trip(const TrustStore& s) {
  auto again = core::storage::decode_trust_store_v2(
      core::storage::encode_trust_store(s));
  if (!again || *again != s) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto v2 = core::storage::decode_trust_store_v2(in)) check_round_trip(*v2);
  // The old layout comes back with fields 6 and 7 absent, which the current
  // layout then carries as absent.
  if (auto v1 = core::storage::decode_trust_store_v1(in)) {
    if (v1->reserved_1 || v1->reserved_2) std::abort();
    check_round_trip(*v1);
  }
  return 0;
}
