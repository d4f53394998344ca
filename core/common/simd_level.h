// The instruction sets that bulk pixel loops come in, and the ones this CPU
// runs. Decided once on first use; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace core {

// Every level's loops give the same bytes as the scalar reference; they
// differ only in speed.
enum class SimdLevel {
  Scalar,
  Sse2,
  Avx2,
  Avx512,  // F, BW and VBMI (byte permutes)
};

// Returns the levels this CPU can run, Scalar first, fastest last.
inline const std::vector<SimdLevel>& available_simd_levels() {
  static const std::vector<SimdLevel> levels = [] {
    std::vector<SimdLevel> l{SimdLevel::Scalar};
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("sse2")) l.push_back(SimdLevel::Sse2);
    if (__builtin_cpu_supports("avx2")) l.push_back(SimdLevel::Avx2);
    if (__builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi"))
      l.push_back(SimdLevel::Avx512);
#endif
    return l;
  }();
  return levels;
}

// Returns the fastest level this CPU can run.
inline SimdLevel best_simd_level() { return available_simd_levels().back(); }

inline std::string_view to_text(SimdLevel level) {
  switch (level) {
    case SimdLevel::Scalar:
      return "scalar";
    case SimdLevel::Sse2:
      return "sse2";
    case SimdLevel::Avx2:
      return "avx2";
    case SimdLevel::Avx512:
      return "avx512";
  }
  return "?";
}

}  // namespace core
