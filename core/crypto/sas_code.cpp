/*
 * Derives a short code that two people can compare from a connection's secret and both identity
 * keys. HKDF extracts a key from the secret, expands it over the two public keys to four bytes,
 * and those bytes select the digits and words. Both devices must pass the keys in the same role
 * order to get equal codes.
 */
#include "core/crypto/sas_code.h"

#include <fmt/format.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>

#include <algorithm>

namespace core::crypto {

static_assert(SAS_SALT.size() == 17);

// Position matters: an output byte selects a word by index, so reordering entries changes the
// codes. As 256 is a multiple of 32, each word answers to eight byte values.
const std::array<std::string_view, 32> SAS_WORDS = {
    "amber",  "anchor", "banjo",   "cactus",  "cobalt",  "comet",  "coral",
    "dune",   "ember",  "falcon",  "fern",    "glacier", "harbor", "iris",
    "jade",   "kettle", "lantern", "maple",   "meadow",  "nectar", "orbit",
    "pebble", "quartz", "raven",   "saffron", "summit",  "tundra", "umber",
    "velvet", "walnut", "willow",  "zephyr",
};

SasCode sas_code_from_output(const std::array<std::uint8_t, 4>& b) {
  // Two bytes reach at most 65535, which gives 5535. Small results are padded below, so 7 becomes
  // "0007".
  const unsigned number = (b[0] * 256u + b[1]) % 10000u;
  SasCode out;
  out.code = fmt::format("{:04}", number);
  out.words = std::string(SAS_WORDS[b[2] % 32]) + "-" +
              std::string(SAS_WORDS[b[3] % 32]);
  return out;
}

SasCode derive_sas(
    std::span<const std::uint8_t, SAS_KEYING_LEN> exporter_secret,
    const PeerPublicKey& desktop_key, const PeerPublicKey& phone_key) {
  // Bytes 0 to 31 are the desktop key and 32 to 63 the phone key.
  std::array<std::uint8_t, 64> info;
  std::copy(desktop_key.bytes.begin(), desktop_key.bytes.end(), info.begin());
  std::copy(phone_key.bytes.begin(), phone_key.bytes.end(), info.begin() + 32);

  hmac_sha256_ctx ctx;
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> prk;
  hmac_sha256_set_key(&ctx, SAS_SALT.size(),
                      reinterpret_cast<const std::uint8_t*>(SAS_SALT.data()));
  hkdf_extract(&ctx,
               reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
               reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest),
               SHA256_DIGEST_SIZE, exporter_secret.size(),
               exporter_secret.data(), prk.data());
  std::array<std::uint8_t, 4> out;
  // The context is keyed again, now with the extracted key in place of the salt.
  hmac_sha256_set_key(&ctx, prk.size(), prk.data());
  hkdf_expand(
      &ctx, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
      reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest),
      SHA256_DIGEST_SIZE, info.size(), info.data(), out.size(), out.data());
  // The key material of this connection's code is not left on the stack.
  wipe_bytes(prk);
  // The HMAC context holds state derived from that key, so it is cleared too.
  wipe_bytes({reinterpret_cast<std::uint8_t*>(&ctx), sizeof ctx});
  return sas_code_from_output(out);
}

}  // namespace core::crypto
