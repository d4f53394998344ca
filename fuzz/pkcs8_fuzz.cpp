// Identity documents: whatever load_identity() accepts re-encodes to a
// document that loads to the same key, and the derived texts hold their
// lengths.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/crypto/device_identity.h"
#include "core/crypto/ed25519_pkcs8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace core::crypto;
  const std::span<const std::uint8_t> in(data, size);
  auto id = load_identity(in);
  if (!id) return 0;
  if (id->pkcs8.size() != size) std::abort();

  Ed25519KeyParts parts;
  if (!decode_ed25519_pkcs8(in, parts)) std::abort();
  if (parts.public_key != id->public_key.bytes) std::abort();
  auto again =
      load_identity(encode_ed25519_pkcs8(parts.seed, parts.public_key));
  wipe_bytes(parts.seed);
  if (!again || again->public_key != id->public_key) std::abort();
  if (fingerprint_text(identity_fingerprint(*id)).size() != 43 ||
      identity_short_id(*id).size() != 12)
    std::abort();
  return 0;
}
