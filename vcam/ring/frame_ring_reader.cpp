/*
 * Maps a frame ring read-only and copies its newest frame out without a lock, by copying first and
 * checking afterwards. A read opens a ring if none is mapped, may wait on the event, then copies
 * the slot header and the frame bytes. The ring's sequence and privacy flag, loaded last, decide
 * whether that copy counts. Both ways of opening share one acceptance check.
 */
#include "vcam/ring/frame_ring_reader.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/shm/ring_path.h"

namespace vcam::ring {
namespace {

namespace shm = platform::shm;
using plugin::ring::FrameRingHeader;
using plugin::ring::FrameRingSlotHeader;
using plugin::ring::kFrameRingBytes;
using plugin::ring::kFrameRingSlotBytes;
using plugin::ring::kFrameRingSlotCount;
using plugin::ring::LoadAcquire;
using plugin::ring::RingFence;

// The one copy that may overlap the writer's rewrite of the slot (the copy
// is then discarded).
void CopyFrameOutOfSlot(std::uint8_t* out, const std::byte* slot,
                        std::size_t len) {
  // A named object, so that it lives until the memcpy is done; a temporary would end at its own
  // semicolon.
  [[maybe_unused]] plugin::ring::SlotCopyRaceScope exempt;
  std::memcpy(out, slot, len);
}

FrameRingSlotHeader LoadSlotHeader(const FrameRingSlotHeader& s) {
  FrameRingSlotHeader out{};
  // The slot's sequence first: the writer stores it after the other fields.
  out.sequence = LoadAcquire(s.sequence);
  out.width = LoadAcquire(s.width);
  out.height = LoadAcquire(s.height);
  out.stride = LoadAcquire(s.stride);
  out.data_size = LoadAcquire(s.data_size);
  out.pixel_format = LoadAcquire(s.pixel_format);
  out.reserved0 = LoadAcquire(s.reserved0);
  out.timestamp_100ns = LoadAcquire(s.timestamp_100ns);
  for (std::size_t i = 0; i < std::size(s.reserved1); ++i)
    out.reserved1[i] = LoadAcquire(s.reserved1[i]);
  return out;
}

}  // namespace

bool CopyLatestRingFrame(const std::byte* view, FrameRingSlotHeader& header_out,
                         std::vector<std::uint8_t>& buffer) {
  const auto& h = *reinterpret_cast<const FrameRingHeader*>(view);
  if (LoadAcquire(h.privacy) != 0 || LoadAcquire(h.sequence) == 0) return false;
  // The modulo keeps any stored value inside the mapping: with three slots, 4 reads slot 1.
  std::uint32_t slot = LoadAcquire(h.latest_slot) % kFrameRingSlotCount;
  FrameRingSlotHeader copied =
      LoadSlotHeader(*reinterpret_cast<const FrameRingSlotHeader*>(
          view + plugin::ring::SlotHeaderOffset(slot)));
  // The size comes from shared memory, so it is bounded before it sizes the buffer and the copy.
  // Both use the local value, since the shared field can change meanwhile.
  if (copied.data_size == 0 || copied.data_size > kFrameRingSlotBytes)
    return false;
  buffer.resize(copied.data_size);
  CopyFrameOutOfSlot(buffer.data(), view + plugin::ring::SlotDataOffset(slot),
                     copied.data_size);
  // Pairs with the writer's fence before it rewrites a slot: a copy that saw
  // any rewritten byte sees the sequence that came before the rewrite.
  RingFence(std::memory_order_acquire);
  std::uint64_t sequence_after = LoadAcquire(h.sequence);
  std::uint32_t privacy_after = LoadAcquire(h.privacy);
  // For a slot with sequence 10, a ring sequence of 9, 10 or 11 passes; 12 fails, as the writer
  // may be in this slot again.
  if (!plugin::ring::IsWholeRingCopy(copied.sequence, sequence_after,
                                     privacy_after))
    return false;
  header_out = copied;
  return true;
}

bool FrameRingReader::Accept(shm::Backing backing, const std::string& name) {
  auto fd = shm::open_for_reading(backing, name, kFrameRingBytes);
  if (!fd) return false;
  auto view = shm::MappedView::map(fd->get(), kFrameRingBytes, false);
  if (!view) return false;
  const auto& h = *reinterpret_cast<const FrameRingHeader*>(view->data());
  if (LoadAcquire(h.magic) != plugin::ring::kFrameRingMagic ||
      LoadAcquire(h.version) != plugin::ring::kFrameRingVersion)
    return false;
  // Members change only after the last check, so a refused ring leaves them as they were.
  fd_ = std::move(*fd);
  view_ = std::move(*view);
  file_backed_ = backing == shm::Backing::File;
  return true;
}

bool FrameRingReader::OpenFrameRingReader(const std::string& name) {
  CloseFrameRingReader();
  if (name == shm::FrameRingName() && OpenFileFrameRingReader()) return true;
  // For the default name this is a second try at the file ring, which may have appeared since the
  // first.
  if (!Accept(shm::Backing::Named, name)) return OpenFileFrameRingReader();
  if (auto event = shm::NamedEvent::open(shm::RingEventName(name)))
    event_ = std::move(*event);
  return true;
}

bool FrameRingReader::OpenFileFrameRingReader() {
  CloseFrameRingReader();
  shm::RingPath path = shm::FrameRingPath(false);
  return path.file && Accept(shm::Backing::File, path.file->string());
}

bool FrameRingReader::ReadLatestRingFrame(FrameRingSlotHeader& header_out,
                                          std::vector<std::uint8_t>& buffer,
                                          std::uint32_t wait_ms) {
  // A failed open leaves view_ empty, so the next read tries again and finds a ring made later.
  if (!view_ && !OpenFrameRingReader(shm::FrameRingName())) return false;
  // The outcome of the wait is not looked at: after a timeout the newest frame is copied all the
  // same, even if an earlier read returned it.
  if (wait_ms != 0 && event_)
    event_.wait_for(std::chrono::milliseconds(wait_ms));
  return CopyLatestRingFrame(view_.data(), header_out, buffer);
}

bool FrameRingReader::privacy_on() const {
  if (!view_) return false;
  const auto& h = *reinterpret_cast<const FrameRingHeader*>(view_.data());
  return LoadAcquire(h.privacy) != 0;
}

void FrameRingReader::CloseFrameRingReader() {
  event_.reset();
  view_.reset();
  if (fd_.get() >= 0) fd_.close();
  file_backed_ = false;
}

}  // namespace vcam::ring
