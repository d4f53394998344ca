// vcam_ring_writer: the plug-in's side of the frame ring for the virtual
// camera's end-to-end tests. Opens the ring (the place ProgramData and
// VX_VCAM_RING_NAME pick), prints "open", then writes the known frames
// in turn at --fps until told otherwise on standard input, one command a
// line: "privacy on" (privacy flag and a black frame, no more frames),
// "privacy off" (frames again), "close" (closes the ring). Exits at the
// end of its input.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "plugin/ring/frame_ring_writer.h"
#include "tests/e2e/vcam_frames.h"

int main(int argc, char** argv) {
  std::uint32_t w = 1280, h = 720, fps = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::uint32_t v =
        static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    if (k == "--width")
      w = v;
    else if (k == "--height")
      h = v;
    else if (k == "--fps")
      fps = v;
  }
  plugin::ring::FrameRingWriter writer;
  if (!writer.OpenFrameRing()) {
    std::fputs("vcam_ring_writer: cannot open the ring\n", stderr);
    return 1;
  }
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t s = 0; s < vx_test::kVcamSeeds; ++s)
    frames.push_back(vx_test::VcamFrame(w, h, s));
  std::puts("open");
  std::fflush(stdout);

  bool writing = true;
  std::uint64_t n = 0;
  std::string line;
  auto next = std::chrono::steady_clock::now();
  while (true) {
    if (writing) {
      const auto& f = frames[n++ % frames.size()];
      writer.WriteRingFrame(w, h, w, 1, n, f.data(),
                            static_cast<std::uint32_t>(f.size()));
    }
    next += std::chrono::microseconds(1'000'000 / fps);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, wait.count()))) <= 0)
      continue;
    char buf[256];
    ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got <= 0) break;
    line.append(buf, static_cast<std::size_t>(got));
    for (std::size_t nl; (nl = line.find('\n')) != std::string::npos;) {
      std::string cmd = line.substr(0, nl);
      line.erase(0, nl + 1);
      if (cmd == "privacy on") {
        writer.SetRingPrivacy(true);
        std::vector<std::uint8_t> black(std::size_t{w} * h * 3 / 2, 0);
        writer.WriteRingFrame(w, h, w, 1, 0, black.data(),
                              static_cast<std::uint32_t>(black.size()));
        writing = false;
      } else if (cmd == "privacy off") {
        writer.SetRingPrivacy(false);
        writing = true;
      } else if (cmd == "close") {
        writer.CloseFrameRing();
        writing = false;
      }
      std::printf("%s\n", cmd.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
