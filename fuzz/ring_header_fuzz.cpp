// Reads the newest frame of a ring whose 256-byte header area (the ring and
// slot headers) is any bytes, as another process may leave it: a frame is
// handed out only when it lies inside its slot, and then exactly as the
// slot's header describes it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugin/ring/frame_ring_format.h"
#include "vcam/ring/frame_ring_reader.h"

using namespace plugin::ring;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // The slot data stays zero; only the headers vary.
  static std::vector<std::byte> ring(kFrameRingBytes);
  std::memset(ring.data(), 0, kFrameRingHeaderBytes);
  std::memcpy(ring.data(), data, std::min(size, kFrameRingHeaderBytes));
  FrameRingSlotHeader out{};
  static std::vector<std::uint8_t> buffer;
  buffer.assign({7});
  if (!vcam::ring::CopyLatestRingFrame(ring.data(), out, buffer)) return 0;
  FrameRingHeader h;
  std::memcpy(&h, ring.data(), sizeof h);
  const std::uint32_t slot = h.latest_slot % kFrameRingSlotCount;
  FrameRingSlotHeader s;
  std::memcpy(&s, ring.data() + SlotHeaderOffset(slot), sizeof s);
  if (h.privacy != 0 || h.sequence == 0) std::abort();
  if (std::memcmp(&out, &s, sizeof s) != 0) std::abort();
  if (out.data_size == 0 || out.data_size > kFrameRingSlotBytes) std::abort();
  if (buffer.size() != out.data_size) std::abort();
  if (!IsWholeRingCopy(out.sequence, h.sequence, h.privacy)) std::abort();
  return 0;
}
