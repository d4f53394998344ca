#include "plugin/ring/frame_ring_writer.h"

#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/shm/ring_path.h"

namespace plugin::ring {
namespace {

namespace shm = platform::shm;

// The one write that a reader may overlap (it then discards its copy).
void FillSlot(std::uint8_t* slot, const RingSlotFill& fill) {
  [[maybe_unused]] SlotCopyRaceScope exempt;
  fill(slot);
}

}  // namespace

FrameRingHeader& FrameRingWriter::header() const {
  return *reinterpret_cast<FrameRingHeader*>(view_.data());
}

FrameRingSlotHeader& FrameRingWriter::slot_header(std::uint32_t slot) const {
  return *reinterpret_cast<FrameRingSlotHeader*>(view_.data() +
                                                 SlotHeaderOffset(slot));
}

bool FrameRingWriter::OpenFrameRing() {
  CloseFrameRing();
  shm::RingPath path = shm::FrameRingPath(true);
  if (!path.file) return OpenNamedFrameRing(path.name);
  auto fd = shm::open_for_writing(shm::Backing::File, path.file->string(),
                                  kFrameRingBytes);
  if (!fd) return OpenNamedFrameRing(path.name);
  // A file ring that opened but cannot be mapped is not replaced by the
  // named ring.
  if (!Install(std::move(*fd), true)) return false;
  InitialiseHeader();
  return true;
}

bool FrameRingWriter::OpenNamedFrameRing(const std::string& name) {
  CloseFrameRing();
  // A writer that ends removes the names only while it holds the ring
  // alone; the shared hold taken here keeps them. A ring whose name went
  // while this one waited for its hold is left to its readers, and a new
  // one made under the name.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto fd = shm::open_for_writing(shm::Backing::Named, name, kFrameRingBytes);
    if (!fd) return false;
    int r;
    while ((r = ::flock(fd->get(), LOCK_SH)) != 0 && errno == EINTR) {
    }
    if (r != 0) return false;
    if (!shm::names_object(shm::Backing::Named, name, fd->get())) continue;
    if (!Install(std::move(*fd), false)) return false;
    name_ = name;
    if (auto event = shm::NamedEvent::create(shm::RingEventName(name)))
      event_ = std::move(*event);
    InitialiseHeader();
    return true;
  }
  return false;
}

void FrameRingWriter::EndFrameRing() {
  // Held alone: no other writer has this ring open, so the names go with
  // it. A reader keeps its mapping of the ring and its event.
  if (view_ && !file_backed_ && ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0 &&
      shm::names_object(shm::Backing::Named, name_, fd_.get())) {
    ::shm_unlink(name_.c_str());
    // Only an event this writer uses, never one it left alone.
    if (event_) ::sem_unlink(shm::RingEventName(name_).c_str());
  }
  CloseFrameRing();
}

bool FrameRingWriter::Install(core::UniqueFd fd, bool file_backed) {
  auto view = shm::MappedView::map(fd.get(), kFrameRingBytes, true);
  if (!view) return false;
  fd_ = std::move(fd);
  view_ = std::move(*view);
  file_backed_ = file_backed;
  reserved_.fill(kFrameRingSlotBytes);
  return true;
}

void FrameRingWriter::InitialiseHeader() {
  FrameRingHeader& h = header();
  // The sequence first, so that a reader still mapped from an earlier run
  // sees an empty ring at once.
  StoreRelease<std::uint64_t>(h.sequence, 0);
  StoreRelease<std::uint32_t>(h.privacy, 0);
  StoreRelease<std::uint32_t>(h.latest_slot, 0);
  StoreRelease(h.version, kFrameRingVersion);
  StoreRelease(h.magic, kFrameRingMagic);
}

std::uint32_t NextRingSlot(const std::byte* view) {
  const auto& h = *reinterpret_cast<const FrameRingHeader*>(view);
  return static_cast<std::uint32_t>((LoadAcquire(h.sequence) + 1) %
                                    kFrameRingSlotCount);
}

void PublishRingFrame(std::byte* view, const FrameRingSlotHeader& frame,
                      const std::uint8_t* data) {
  PublishRingFrameFilled(view, frame, [&](std::uint8_t* slot) {
    std::memcpy(slot, data, frame.data_size);
  });
}

const std::uint8_t* PublishRingFrameFilled(std::byte* view,
                                           const FrameRingSlotHeader& frame,
                                           const RingSlotFill& fill) {
  auto& h = *reinterpret_cast<FrameRingHeader*>(view);
  std::uint64_t next = LoadAcquire(h.sequence) + 1;
  auto slot = static_cast<std::uint32_t>(next % kFrameRingSlotCount);
  // Orders the previous frame's sequence store before this slot's rewrite,
  // so a reader whose copy saw any of the new bytes also sees that sequence.
  RingFence(std::memory_order_release);
  auto* data = reinterpret_cast<std::uint8_t*>(view + SlotDataOffset(slot));
  FillSlot(data, fill);
  auto& s =
      *reinterpret_cast<FrameRingSlotHeader*>(view + SlotHeaderOffset(slot));
  StoreRelease(s.width, frame.width);
  StoreRelease(s.height, frame.height);
  StoreRelease(s.stride, frame.stride);
  StoreRelease(s.data_size, frame.data_size);
  StoreRelease(s.pixel_format, frame.pixel_format);
  StoreRelease(s.timestamp_100ns, frame.timestamp_100ns);
  StoreRelease(s.sequence, next);
  StoreRelease(h.latest_slot, slot);
  StoreRelease(h.sequence, next);
  return data;
}

bool FrameRingWriter::PrepareWrite(std::uint32_t data_size) {
  if (!view_ || data_size == 0 || data_size > kFrameRingSlotBytes) return false;
  std::uint32_t slot = NextRingSlot(view_.data());
  if (data_size > reserved_[slot]) {
    // A privacy fill or a close freed these pages; take them back before
    // touching them, so a full file system refuses the frame instead of
    // raising SIGBUS.
    if (shm::reserve_range(fd_.get(), SlotDataOffset(slot), data_size) != 0)
      return false;
    reserved_[slot] = data_size;
  }
  return true;
}

bool FrameRingWriter::WriteRingFrame(std::uint32_t width, std::uint32_t height,
                                     std::uint32_t stride,
                                     std::uint32_t pixel_format,
                                     std::uint64_t timestamp_100ns,
                                     const std::uint8_t* data,
                                     std::uint32_t data_size) {
  if (data == nullptr) return false;
  return WriteRingFrameInPlace(width, height, stride, pixel_format,
                               timestamp_100ns, data_size,
                               [&](std::uint8_t* slot) {
                                 std::memcpy(slot, data, data_size);
                               }) != nullptr;
}

const std::uint8_t* FrameRingWriter::WriteRingFrameInPlace(
    std::uint32_t width, std::uint32_t height, std::uint32_t stride,
    std::uint32_t pixel_format, std::uint64_t timestamp_100ns,
    std::uint32_t data_size, const RingSlotFill& fill) {
  if (!fill || !PrepareWrite(data_size)) return nullptr;
  FrameRingSlotHeader frame{};
  frame.width = width;
  frame.height = height;
  frame.stride = stride;
  frame.data_size = data_size;
  frame.pixel_format = pixel_format;
  frame.timestamp_100ns = timestamp_100ns;
  const std::uint8_t* published =
      PublishRingFrameFilled(view_.data(), frame, fill);
  event_.signal();
  return published;
}

void FrameRingWriter::ClearSlotData(std::uint32_t slot, std::size_t len) {
  if (len == 0) return;
  if (shm::punch_hole(fd_.get(), SlotDataOffset(slot), len) == 0) {
    reserved_[slot] = 0;
  } else {
    std::memset(view_.data() + SlotDataOffset(slot), 0, len);
  }
}

void FrameRingWriter::SetRingPrivacy(bool on) {
  if (!view_) return;
  FrameRingHeader& h = header();
  StoreRelease<std::uint32_t>(h.privacy, on ? 1 : 0);
  if (!on) return;
  for (std::uint32_t k = 0; k < kFrameRingSlotCount; ++k) {
    ClearSlotData(k, kFrameRingSlotBytes);
    StoreRelease<std::uint32_t>(slot_header(k).data_size, 0);
  }
  StoreRelease<std::uint64_t>(h.sequence, 0);
}

void FrameRingWriter::ResetRingSequence() {
  if (!view_) return;
  FrameRingHeader& h = header();
  StoreRelease<std::uint32_t>(h.privacy, 0);
  StoreRelease<std::uint64_t>(h.sequence, 0);
}

void FrameRingWriter::CloseFrameRing() {
  if (view_) {
    FrameRingHeader& h = header();
    StoreRelease<std::uint32_t>(h.privacy, 0);
    StoreRelease<std::uint64_t>(h.sequence, 0);
    for (std::uint32_t k = 0; k < kFrameRingSlotCount; ++k) {
      FrameRingSlotHeader& s = slot_header(k);
      std::uint32_t used = LoadAcquire(s.data_size);
      if (used == 0) continue;
      ClearSlotData(k, std::min<std::size_t>(used, kFrameRingSlotBytes));
      StoreRelease<std::uint32_t>(s.data_size, 0);
    }
  }
  event_.reset();
  view_.reset();
  if (fd_.get() >= 0) fd_.close();
  file_backed_ = false;
  name_.clear();
  reserved_.fill(0);
}

}  // namespace plugin::ring
