// Where the frame ring lives: one answer for its writer and its reader.
//   file ring:  $ProgramData/Vantorelix/vcam_ring.bin, only when ProgramData
//               holds 1 to 219 characters
//   named ring: the shared-memory object "/VantorelixVCamRingV1.<uid>" and
//               its event, the named semaphore of the same name plus "_Evt"
// Tests give each run its own ring: ProgramData picks the folder and
// VX_VCAM_RING_NAME the named ring's name (children inherit both).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::shm {

inline constexpr const char* RING_NAME_VARIABLE = "VX_VCAM_RING_NAME";
inline constexpr std::string_view RING_NAME_BASE = "/VantorelixVCamRingV1";
inline constexpr std::string_view RING_EVENT_SUFFIX = "_Evt";
inline constexpr std::string_view RING_FOLDER = "Vantorelix";
inline constexpr std::string_view RING_FILE_NAME = "vcam_ring.bin";
// Longest ProgramData value that still names a file ring.
inline constexpr std::size_t MAX_PROGRAM_DATA_CHARS = 219;

struct RingPath {
  // The file ring, or nullopt when ProgramData is unset, empty or too long.
  std::optional<std::filesystem::path> file;
  // The named ring's object name, "/" and no other slash.
  std::string name;
};

// Returns the ring's places. With `create_folder` the file ring's folder is
// made (one level, mode 0755, failure ignored); the reader passes false.
RingPath FrameRingPath(bool create_folder);

// Returns the named ring's name for this user, or VX_VCAM_RING_NAME when it
// holds a valid name ("/" followed by 1 to 200 characters, no "/").
std::string FrameRingName();

// Returns the name of the event that belongs to the named ring `name`.
std::string RingEventName(std::string_view name);

}  // namespace platform::shm
