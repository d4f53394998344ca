// The frame ring's reader: opens the ring that the plug-in writes, read-only,
// and copies its newest whole frame out. Never writes to the ring and never
// waits unless asked to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/file_io.h"
#include "platform/shm/shared_memory.h"
#include "plugin/ring/frame_ring_format.h"

namespace vcam::ring {

// Copies the newest frame of the mapped ring `view` as
// FrameRingReader::ReadLatestRingFrame does once a ring is open. No I/O.
bool CopyLatestRingFrame(const std::byte* view,
                         plugin::ring::FrameRingSlotHeader& header_out,
                         std::vector<std::uint8_t>& buffer);

// Owns the ring object's descriptor, its read-only mapping and, for the
// named ring, its event. One per media source, called under the source's
// mutex. Opening does file I/O; a read with no wait makes no system call.
class FrameRingReader {
 public:
  FrameRingReader() = default;
  FrameRingReader(const FrameRingReader&) = delete;
  FrameRingReader& operator=(const FrameRingReader&) = delete;
  ~FrameRingReader() { CloseFrameRingReader(); }

  // Closes, then opens the ring: with the default name
  // (platform::shm::FrameRingName()) the file ring first; then the named
  // ring `name`; then the file ring once more. A ring is accepted only when
  // it is a regular file of this user at least kFrameRingBytes long with the
  // ring's magic and version. The named ring's event is optional, and
  // opened only when it is this user's own semaphore. Returns whether a
  // ring is open.
  bool OpenFrameRingReader(const std::string& name);
  // Closes, then opens the file ring alone, accepted as above.
  bool OpenFileFrameRingReader();

  // Copies the newest frame: its slot header into `header_out` and its
  // data_size bytes into `buffer` (resized to data_size, keeping its
  // capacity). Opens the ring first when none is open. With `wait_ms` > 0
  // and an event, first waits that long for the writer's next signal.
  // Returns false when no ring is open, privacy is on, the ring is empty or
  // the slot's data_size is 0 or above kFrameRingSlotBytes (then
  // `header_out` and `buffer` are untouched), and also when the writer
  // reached the slot while it was copied (then `buffer` holds a broken copy
  // and `header_out` is untouched).
  bool ReadLatestRingFrame(plugin::ring::FrameRingSlotHeader& header_out,
                           std::vector<std::uint8_t>& buffer,
                           std::uint32_t wait_ms);

  // Releases the event, the mapping and the descriptor. Nothing when closed.
  void CloseFrameRingReader();

  bool is_open() const { return static_cast<bool>(view_); }
  // Whether the open ring's privacy flag is set; false when none is open.
  bool privacy_on() const;
  bool is_file_backed() const { return is_open() && file_backed_; }
  bool has_event() const { return static_cast<bool>(event_); }

 private:
  bool Accept(platform::shm::Backing backing, const std::string& name);

  core::UniqueFd fd_;
  platform::shm::NamedEvent event_;
  platform::shm::MappedView view_;
  bool file_backed_ = false;
};

}  // namespace vcam::ring
