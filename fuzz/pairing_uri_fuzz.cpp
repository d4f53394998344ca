// Pairing URIs: an accepted URI builds back into a text that parses to the
// same offer and stays within the length limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/crypto/pairing_offer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace core::crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = parse_pairing_uri(text, 0);
  if (!offer) return 0;
  if (offer->endpoints.empty() ||
      offer->endpoints.size() > MAX_PAIRING_ENDPOINTS)
    std::abort();
  const std::string built = build_pairing_uri(*offer);
  if (built.size() > MAX_PAIRING_URI_LEN) std::abort();
  auto again = parse_pairing_uri(built, offer->expires_at);
  if (!again || *again != *offer) std::abort();
  return 0;
}
