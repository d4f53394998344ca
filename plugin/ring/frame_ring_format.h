// The frame ring's layout, shared by its writer (the plug-in) and its reader
// (the virtual camera source): three NV12 frame slots behind a 256-byte
// header area, all integers little-endian. Header fields that the two sides
// race on are read and written only through the atomic helpers below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace plugin::ring {

inline constexpr std::uint32_t kFrameRingMagic = 0x56585643;  // 'VXVC'
inline constexpr std::uint32_t kFrameRingVersion = 1;
inline constexpr std::uint32_t kFrameRingSlotCount = 3;
inline constexpr std::size_t kFrameRingHeaderBytes = 256;
inline constexpr std::size_t kFrameRingSlotBytes = 12'582'912;  // 0xC00000
inline constexpr std::size_t kFrameRingBytes =
    kFrameRingHeaderBytes + kFrameRingSlotCount * kFrameRingSlotBytes;
static_assert(kFrameRingBytes == 37'748'992);
// The only pixel format written.
inline constexpr std::uint32_t kFrameRingPixelFormatNv12 = 1;

// The ring header at offset 0.
struct FrameRingHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t latest_slot;  // slot of the newest frame, 0..2
  std::uint32_t reserved0;
  std::uint64_t sequence;  // frames since open or clear; 0 = no frame
  std::uint32_t reserved1;
  std::uint32_t privacy;  // 1 = privacy shutter on
  std::uint32_t reserved2[8];
};
static_assert(sizeof(FrameRingHeader) == 64);
static_assert(offsetof(FrameRingHeader, latest_slot) == 8);
static_assert(offsetof(FrameRingHeader, sequence) == 16);
static_assert(offsetof(FrameRingHeader, privacy) == 28);

// The header of one slot, at 64 * (slot + 1).
struct FrameRingSlotHeader {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t stride;  // bytes per luma row
  std::uint32_t
      data_size;  // bytes in the slot, 1..kFrameRingSlotBytes; 0 = empty
  std::uint32_t pixel_format;  // kFrameRingPixelFormatNv12
  std::uint32_t reserved0;
  std::uint64_t sequence;         // the ring sequence this frame was written at
  std::uint64_t timestamp_100ns;  // the caller's frame time; not read back
  std::uint32_t reserved1[6];
};
static_assert(sizeof(FrameRingSlotHeader) == 64);
static_assert(offsetof(FrameRingSlotHeader, data_size) == 12);
static_assert(offsetof(FrameRingSlotHeader, sequence) == 24);
static_assert(offsetof(FrameRingSlotHeader, timestamp_100ns) == 32);

inline constexpr std::size_t SlotHeaderOffset(std::uint32_t slot) {
  return 64 * (static_cast<std::size_t>(slot) + 1);
}
inline constexpr std::size_t SlotDataOffset(std::uint32_t slot) {
  return kFrameRingHeaderBytes +
         static_cast<std::size_t>(slot) * kFrameRingSlotBytes;
}
static_assert(SlotDataOffset(1) == 0xC00100 && SlotDataOffset(2) == 0x1800100);

// Field access across the two processes. Stores release and loads acquire,
// so a field stored after the slot's data and header makes them visible to
// the reader that loads it; the header's `sequence` is stored last.
template <class T>
void StoreRelease(T& field, T value) {
  static_assert(std::atomic_ref<T>::is_always_lock_free);
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
template <class T>
T LoadAcquire(const T& field) {
  // A relaxed or acquire load only reads, so a read-only mapping serves.
  return std::atomic_ref<T>(const_cast<T&>(field))
      .load(std::memory_order_acquire);
}

// Orders the slot data copies against the header fields: a release fence in
// the writer before it rewrites a slot, an acquire fence in the reader after
// it copied one.
inline void RingFence(std::memory_order order) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not model fences (GCC refuses them there); the
  // slot copies are exempt from it and the header atomics carry the rest.
  std::atomic_signal_fence(order);
#else
  std::atomic_thread_fence(order);
#endif
}

// Held around the two slot copies, and nothing else. They race by design: a
// reader may copy a slot while the writer rewrites it, and then discards the
// copy (IsWholeRingCopy). ThreadSanitizer ignores the accesses inside; a
// suppression entry instead would build a report for every racing word.
class SlotCopyRaceScope {
 public:
#if defined(__SANITIZE_THREAD__)
  SlotCopyRaceScope() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~SlotCopyRaceScope() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
#else
  SlotCopyRaceScope() = default;
#endif
  SlotCopyRaceScope(const SlotCopyRaceScope&) = delete;
  SlotCopyRaceScope& operator=(const SlotCopyRaceScope&) = delete;
};

// Returns whether a slot copy is whole, from the copied slot's `sequence`
// and the header's `sequence` and `privacy` loaded again after the copy.
// The writer starts rewriting that slot only after it has published the
// frame two after it, so a header `sequence` two or more above the slot's
// means the copy may hold parts of the next frame; one below is a frame
// whose header `sequence` store was not yet seen. Anything lower means the
// ring was cleared or reopened meanwhile, and privacy switched on means its
// zeroing may have reached the copy.
inline constexpr bool IsWholeRingCopy(std::uint64_t slot_sequence,
                                      std::uint64_t sequence_after,
                                      std::uint32_t privacy_after) {
  return privacy_after == 0 && slot_sequence != 0 &&
         sequence_after + 1 >= slot_sequence &&
         sequence_after < slot_sequence + 2;
}

}  // namespace plugin::ring
