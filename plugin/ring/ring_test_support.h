// Test support for the frame ring: a ring of the test's own (its own
// ProgramData folder and named-ring name, removed afterwards), direct views
// of a ring object's bytes, and frames that carry their own check.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/shm/ring_path.h"
#include "plugin/ring/frame_ring_format.h"

namespace plugin::ring::testing {

// Points ProgramData and VX_VCAM_RING_NAME at places no other test uses.
class PrivateRing {
 public:
  PrivateRing() {
    static std::atomic<int> counter{0};
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vx-ring.XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    dir_ = tmpl;
    name_ = fmt::format("/vx-ring-test.{}.{}", ::getpid(), counter++);
    ::setenv("ProgramData", dir_.c_str(), 1);
    ::setenv(platform::shm::RING_NAME_VARIABLE, name_.c_str(), 1);
  }
  ~PrivateRing() {
    // Whatever a test left of its ring goes with it.
    ::shm_unlink(name_.c_str());
    ::sem_unlink(platform::shm::RingEventName(name_).c_str());
    ::unsetenv("ProgramData");
    ::unsetenv(platform::shm::RING_NAME_VARIABLE);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateRing(const PrivateRing&) = delete;
  PrivateRing& operator=(const PrivateRing&) = delete;

  const std::filesystem::path& program_data() const { return dir_; }
  std::filesystem::path folder() const { return dir_ / "Vantorelix"; }
  std::filesystem::path file() const { return folder() / "vcam_ring.bin"; }
  const std::string& name() const { return name_; }
  // Where glibc keeps the named ring.
  std::filesystem::path named_path() const { return "/dev/shm" + name_; }
  bool named_exists() const { return std::filesystem::exists(named_path()); }
  // Leaves only the named ring to open.
  void drop_file_ring() const { ::unsetenv("ProgramData"); }

 private:
  std::filesystem::path dir_;
  std::string name_;
};

// A shared mapping of a ring object's first kFrameRingBytes, to look at or
// change its bytes behind the writer's and reader's backs.
class RingBytes {
 public:
  explicit RingBytes(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    void* p = ::mmap(nullptr, kFrameRingBytes, PROT_READ | PROT_WRITE,
                     MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(p, MAP_FAILED);
    base_ = static_cast<std::uint8_t*>(p);
  }
  ~RingBytes() { ::munmap(base_, kFrameRingBytes); }
  RingBytes(const RingBytes&) = delete;
  RingBytes& operator=(const RingBytes&) = delete;

  FrameRingHeader& header() {
    return *reinterpret_cast<FrameRingHeader*>(base_);
  }
  FrameRingSlotHeader& slot(std::uint32_t k) {
    return *reinterpret_cast<FrameRingSlotHeader*>(base_ + SlotHeaderOffset(k));
  }
  std::uint8_t* data(std::uint32_t k) { return base_ + SlotDataOffset(k); }
  // Returns whether the first `len` bytes of slot `k` all equal `value`.
  bool slot_filled(std::uint32_t k, std::size_t len, std::uint8_t value) {
    const std::uint8_t* d = data(k);
    for (std::size_t i = 0; i < len; ++i)
      if (d[i] != value) return false;
    return true;
  }

 private:
  std::uint8_t* base_ = nullptr;
};

// Makes the file `path` (folder included) of `size` bytes of `fill`.
inline void make_file(const std::filesystem::path& path, std::size_t size,
                      std::uint8_t fill, mode_t mode = 0600) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ::fchmod(fd, mode);
  std::vector<std::uint8_t> block(1 << 20, fill);
  for (std::size_t done = 0; done < size;) {
    std::size_t n = std::min(block.size(), size - done);
    ASSERT_EQ(::write(fd, block.data(), n), static_cast<ssize_t>(n));
    done += n;
  }
  ::close(fd);
}

// Frame bytes that tell their frame number: 64-bit words each derived from
// the number and their index, so a frame made of two frames' parts fails.
inline std::uint64_t pattern_word(std::uint64_t frame, std::size_t index) {
  return (frame + 1) * 0x9E3779B97F4A7C15ull ^ (index * 0xD1B54A32D192ED03ull);
}
inline void fill_pattern(std::span<std::uint8_t> out, std::uint64_t frame) {
  std::size_t words = out.size() / 8;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t w = pattern_word(frame, i);
    std::memcpy(out.data() + i * 8, &w, 8);
  }
  for (std::size_t i = words * 8; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(frame + i);
}
// Returns whether `bytes` is the whole pattern of frame `frame`.
inline bool is_pattern(std::span<const std::uint8_t> bytes,
                       std::uint64_t frame) {
  std::size_t words = bytes.size() / 8;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i * 8, 8);
    if (w != pattern_word(frame, i)) return false;
  }
  for (std::size_t i = words * 8; i < bytes.size(); ++i)
    if (bytes[i] != static_cast<std::uint8_t>(frame + i)) return false;
  return true;
}
inline std::vector<std::uint8_t> pattern_frame(std::uint64_t frame,
                                               std::size_t size) {
  std::vector<std::uint8_t> v(size);
  fill_pattern(v, frame);
  return v;
}

}  // namespace plugin::ring::testing
