/*
 * Derives both ring locations from the environment on each call and keeps no state, so writer and
 * reader agree only while they see the same variables and effective user.
 */
#include "platform/shm/ring_path.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace platform::shm {
namespace {

// Counts code points, so a folder name in any script has the same limit.
std::size_t count_chars(std::string_view utf8) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9 add
  // one.
  std::size_t n = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool is_valid_name(std::string_view name) {
  return name.size() >= 2 && name.size() <= 201 && name.front() == '/' &&
         name.find('/', 1) == std::string_view::npos;
}

}  // namespace

std::string FrameRingName() {
  if (const char* v = std::getenv(RING_NAME_VARIABLE); v && is_valid_name(v))
    return v;
  return fmt::format("{}.{}", RING_NAME_BASE, ::geteuid());
}

std::string RingEventName(std::string_view name) {
  return fmt::format("{}{}", name, RING_EVENT_SUFFIX);
}

RingPath FrameRingPath(bool create_folder) {
  RingPath out;
  out.name = FrameRingName();
  const char* base = std::getenv("ProgramData");
  // The name is already set here, so a missing or overlong ProgramData leaves out only the file
  // ring.
  if (base == nullptr) return out;
  std::size_t chars = count_chars(base);
  if (chars == 0 || chars > MAX_PROGRAM_DATA_CHARS) return out;
  std::filesystem::path folder = std::filesystem::path(base) / RING_FOLDER;
  if (create_folder) ::mkdir(folder.c_str(), 0755);
  out.file = folder / RING_FILE_NAME;
  return out;
}

}  // namespace platform::shm
