// Peer certificates: any input yields a key or one of the certificate
// errors; a key that comes out is 32 bytes found in the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/crypto/pinned_peer_cert_verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace core::crypto;
  auto key = certificate_public_key(std::span<const std::uint8_t>(data, size));
  if (!key) {
    if (key.error() == CertificateError::UnknownIssuer) std::abort();
    return 0;
  }
  if (std::search(data, data + size, key->bytes.begin(), key->bytes.end()) ==
      data + size)
    std::abort();
  return 0;
}
