// The frame ring's writer: publishes each composed NV12 picture into one of
// the ring's three slots for the virtual camera, with no lock and no wait.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/common/file_io.h"
#include "platform/shm/shared_memory.h"
#include "plugin/ring/frame_ring_format.h"

namespace plugin::ring {

// Returns the slot that the next frame published into the mapped ring
// `view` goes to.
std::uint32_t NextRingSlot(const std::byte* view);

// Publishes `frame` (its width, height, stride, data_size, pixel_format and
// timestamp_100ns) with its `data` into the mapped ring `view` as the next
// frame: data and slot header first, then latest_slot, then sequence. No
// checks and no I/O; FrameRingWriter checks and calls it.
void PublishRingFrame(std::byte* view, const FrameRingSlotHeader& frame,
                      const std::uint8_t* data);

// Writes the frame's data_size bytes straight into the slot, in place of the
// copy a picture made elsewhere would need.
using RingSlotFill = std::function<void(std::uint8_t* slot_data)>;

// The same with the data written by `fill` into the slot, at the moment the
// copy would be made; returns the slot's data.
const std::uint8_t* PublishRingFrameFilled(std::byte* view,
                                           const FrameRingSlotHeader& frame,
                                           const RingSlotFill& fill);

// Owns the ring object (the file ring or the named ring), its mapping and,
// for the named ring, its event and a shared hold (flock) on it that tells
// other writers it is in use. Owned by the plug-in object. Frames are
// written under the plug-in's compose mutex; SetRingPrivacy(false) and
// ResetRingSequence may come from another thread meanwhile (they are single
// atomic stores). Open and close do file I/O; a write does none unless the
// slot's blocks must be reserved again after a privacy fill.
class FrameRingWriter {
 public:
  FrameRingWriter() = default;
  FrameRingWriter(const FrameRingWriter&) = delete;
  FrameRingWriter& operator=(const FrameRingWriter&) = delete;
  ~FrameRingWriter() { CloseFrameRing(); }

  // Closes, then opens the file ring, else (no usable ProgramData, or a file
  // that cannot be opened, is not this user's own, or cannot be reserved)
  // the named ring. Writes a fresh header (privacy off, sequence 0); slot
  // headers and data keep what the object held. Returns false with nothing
  // open when no ring could be opened, or when the file ring opened but
  // could not be mapped.
  bool OpenFrameRing();
  // Closes, then opens the named ring `name` (platform::shm::FrameRingName()
  // outside tests) and its event, creating them when missing. The event is
  // optional: without it nothing is signalled, and a reader polls. One
  // that is not this user's own semaphore (another user's, or a file
  // planted under its name) is left alone and not used. Returns false with
  // nothing open on failure.
  bool OpenNamedFrameRing(const std::string& name);

  // Publishes one frame into slot (sequence + 1) mod 3, then signals the
  // event. Returns false, changing nothing, when the ring is closed, `data`
  // is null, `data_size` is 0 or above kFrameRingSlotBytes, or the slot's
  // blocks cannot be reserved.
  bool WriteRingFrame(std::uint32_t width, std::uint32_t height,
                      std::uint32_t stride, std::uint32_t pixel_format,
                      std::uint64_t timestamp_100ns, const std::uint8_t* data,
                      std::uint32_t data_size);
  // The same with the frame's `data_size` bytes written by `fill` into the
  // slot before it is published. Returns the published bytes, which stay as
  // they are until the next write, or null, changing nothing and without
  // calling `fill`, where WriteRingFrame would return false.
  const std::uint8_t* WriteRingFrameInPlace(std::uint32_t width,
                                            std::uint32_t height,
                                            std::uint32_t stride,
                                            std::uint32_t pixel_format,
                                            std::uint64_t timestamp_100ns,
                                            std::uint32_t data_size,
                                            const RingSlotFill& fill);
  // Sets the privacy flag. Switching it on also empties every slot (data
  // freed to zeros, data_size 0) and clears the sequence.
  void SetRingPrivacy(bool on);
  // Clears the privacy flag and the sequence; the slots keep their frames.
  void ResetRingSequence();
  // Empties the ring (sequence 0, privacy off, the used bytes of each slot
  // freed to zeros) and releases everything. Nothing on a closed writer.
  // The named object and event stay, so a reader that kept them mapped sees
  // the ring again when the writer reopens.
  void CloseFrameRing();
  // For the owner's end: closes as CloseFrameRing does and removes the
  // named ring's name and its event's, as the last handle of a named object
  // would, unless another writer still has the ring open or the name now
  // stands for another ring. A reader keeps what it mapped; the next writer
  // makes a new ring. The file ring stays.
  void EndFrameRing();

  bool is_open() const { return static_cast<bool>(view_); }
  bool is_file_backed() const { return is_open() && file_backed_; }
  bool has_event() const { return static_cast<bool>(event_); }

 private:
  bool Install(core::UniqueFd fd, bool file_backed);
  // The checks and block reservation of a write; the slot's header fields.
  bool PrepareWrite(std::uint32_t data_size);
  void InitialiseHeader();
  // Zeroes the first `len` bytes of `slot`, freeing their pages.
  void ClearSlotData(std::uint32_t slot, std::size_t len);
  FrameRingHeader& header() const;
  FrameRingSlotHeader& slot_header(std::uint32_t slot) const;

  core::UniqueFd fd_;
  platform::shm::NamedEvent event_;
  platform::shm::MappedView view_;
  bool file_backed_ = false;
  // The named ring's name while it is open.
  std::string name_;
  // Leading bytes of each slot whose blocks are reserved: all of them after
  // an open, none after a hole was punched there.
  std::array<std::size_t, kFrameRingSlotCount> reserved_{};
};

}  // namespace plugin::ring
