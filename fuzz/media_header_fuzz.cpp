// Parses any datagram; a header that parses must write back to the same 16
// bytes and parse again to the same record.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/wire/media_header.h"

using namespace core::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto parsed = parse_media_header(in);
  if (!parsed) return 0;
  if (parsed->payload.data() != data + MEDIA_HEADER_LEN ||
      parsed->payload.size() != size - MEDIA_HEADER_LEN)
    std::abort();
  auto written = write_media_header(parsed->header);
  if (!written) std::abort();
  if (!std::equal(written->begin(), written->end(), data)) std::abort();
  std::vector<std::uint8_t> again(written->begin(), written->end());
  again.insert(again.end(), parsed->payload.begin(), parsed->payload.end());
  auto reparsed = parse_media_header(again);
  if (!reparsed || !(reparsed->header == parsed->header)) std::abort();
  return 0;
}
