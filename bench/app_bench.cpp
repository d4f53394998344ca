// computeSha256Hex of a 100 MiB package beside `openssl dgst -sha256` of the
// same bytes, both on one pinned CPU, best of five runs each.
#include <unistd.h>

#include <QByteArray>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app/update/desktop_update_service.h"
#include "bench/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main() {
  const int cpu = bench::pin_to_one_cpu();
  constexpr std::size_t kBytes = 100u << 20;
  QByteArray package(static_cast<qsizetype>(kBytes), Qt::Uninitialized);
  std::mt19937_64 rng(7);
  for (qsizetype i = 0; i + 8 <= package.size(); i += 8) {
    const auto v = rng();
    std::memcpy(package.data() + i, &v, 8);
  }
  const auto file = std::filesystem::temp_directory_path() / ("vx-app-bench-" + std::to_string(getpid()));
  std::ofstream(file, std::ios::binary).write(package.constData(), package.size());

  double ours = 1e9, peer = 1e9;
  QString our_digest;
  std::string peer_digest;
  for (int run = 0; run < 5; ++run) {
    auto t = Clock::now();
    our_digest = app::update::computeSha256Hex(package);
    ours = std::min(ours, seconds_since(t));

    t = Clock::now();
    const std::string cmd = "openssl dgst -sha256 -r '" + file.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[256] = {};
    if (p == nullptr || std::fgets(line, sizeof line, p) == nullptr) {
      std::fprintf(stderr, "openssl did not run\n");
      return 1;
    }
    pclose(p);
    peer = std::min(peer, seconds_since(t));
    peer_digest.assign(line, 64);
  }
  std::filesystem::remove(file);
  const double mib = double(kBytes) / (1 << 20);
  std::printf("cpu %d\n", cpu);
  std::printf("%-34s %9.1f MiB/s\n", "computeSha256Hex (nettle)", mib / ours);
  std::printf("%-34s %9.1f MiB/s\n", "openssl dgst -sha256 (process)", mib / peer);
  std::printf("%-34s %9.2fx (target >= 0.9x)\n", "throughput ratio ours / openssl", peer / ours);
  std::printf("digests %s\n", our_digest.toStdString() == peer_digest ? "agree" : "DIFFER");
  return our_digest.toStdString() == peer_digest ? 0 : 1;
}
