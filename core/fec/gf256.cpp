#include "core/fec/gf256.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace core::fec {

namespace {

// Products of one coefficient with every low nibble and every high nibble,
// each 16-byte row stored twice so a 256-bit shuffle can load it whole.
struct alignas(64) NibbleTable {
  std::uint8_t lo[32];
  std::uint8_t hi[32];
};

GfTables build_tables() {
  GfTables t{};
  unsigned x = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<std::uint8_t>(x);
    t.log[x] = static_cast<std::uint8_t>(i);
    const bool carry = x >= 128;
    x <<= 1;
    if (carry) x ^= 0x11D;
  }
  for (int i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
  return t;
}

const std::array<NibbleTable, 256>& nibble_tables() {
  static const std::array<NibbleTable, 256> tables = [] {
    std::array<NibbleTable, 256> n{};
    for (unsigned c = 0; c < 256; ++c) {
      for (unsigned v = 0; v < 16; ++v) {
        const auto lo = gf_mul(static_cast<std::uint8_t>(c),
                               static_cast<std::uint8_t>(v));
        const auto hi = gf_mul(static_cast<std::uint8_t>(c),
                               static_cast<std::uint8_t>(v << 4));
        n[c].lo[v] = n[c].lo[v + 16] = lo;
        n[c].hi[v] = n[c].hi[v + 16] = hi;
      }
    }
    return n;
  }();
  return tables;
}

// dst[i] (=|^=) c * src[i] for i in [from, len).
void scalar_mul_row(const NibbleTable& t, const std::uint8_t* src,
                    std::uint8_t* dst, std::size_t from, std::size_t len,
                    bool accumulate) {
  for (std::size_t i = from; i < len; ++i) {
    const std::uint8_t p = t.lo[src[i] & 0x0F] ^ t.hi[src[i] >> 4];
    dst[i] = accumulate ? static_cast<std::uint8_t>(dst[i] ^ p) : p;
  }
}

// The scalar kernel over bytes [from, len); the vector kernels use it for
// the tail that does not fill a whole register.
void scalar_dot_rows(const std::uint8_t* coeffs, std::size_t n_src,
                     const std::uint8_t* const* src, std::size_t n_out,
                     std::uint8_t* const* dst, std::size_t from,
                     std::size_t len) {
  const auto& tables = nibble_tables();
  for (std::size_t o = 0; o < n_out; ++o) {
    if (n_src == 0) {
      std::fill(dst[o] + from, dst[o] + len, std::uint8_t{0});
      continue;
    }
    for (std::size_t k = 0; k < n_src; ++k)
      scalar_mul_row(tables[coeffs[o * n_src + k]], src[k], dst[o], from, len,
                     k != 0);
  }
}

}  // namespace

const GfTables& gf_tables() {
  static const GfTables tables = build_tables();
  return tables;
}

std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  const GfTables& t = gf_tables();
  return t.exp[t.log[a] + t.log[b]];
}

std::uint8_t gf_inv(std::uint8_t a) {
  const GfTables& t = gf_tables();
  return t.exp[255 - t.log[a]];
}

const std::vector<GfKernel>& gf_available_kernels() {
  static const std::vector<GfKernel> kernels{GfKernel::Scalar};
  return kernels;
}

GfKernel gf_best_kernel() { return gf_available_kernels().back(); }

void gf_dot_rows(GfKernel kernel, const std::uint8_t* coeffs,
                 std::size_t n_src, const std::uint8_t* const* src,
                 std::size_t n_out, std::uint8_t* const* dst,
                 std::size_t len) {
  switch (kernel) {
    case GfKernel::Scalar:
    case GfKernel::Ssse3:
    case GfKernel::Avx2:
      scalar_dot_rows(coeffs, n_src, src, n_out, dst, 0, len);
      return;
  }
}

bool gf_invert_matrix(std::span<std::uint8_t> m, std::size_t n) {
  // Gauss-Jordan on [m | I]: every step applies the same row operation to
  // both halves, so the right half ends as the inverse.
  std::vector<std::uint8_t> inv(n * n, 0);
  for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1;
  const auto& tables = nibble_tables();
  auto row = [n](std::span<std::uint8_t> a, std::size_t r) {
    return a.data() + r * n;
  };
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    while (p < n && m[p * n + c] == 0) ++p;
    if (p == n) return false;
    if (p != c) {
      std::swap_ranges(row(m, p), row(m, p) + n, row(m, c));
      std::swap_ranges(row(inv, p), row(inv, p) + n, row(inv, c));
    }
    const NibbleTable& scale = tables[gf_inv(m[c * n + c])];
    scalar_mul_row(scale, row(m, c), row(m, c), 0, n, false);
    scalar_mul_row(scale, row(inv, c), row(inv, c), 0, n, false);
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint8_t e = m[r * n + c];
      if (r == c || e == 0) continue;
      scalar_mul_row(tables[e], row(m, c), row(m, r), 0, n, true);
      scalar_mul_row(tables[e], row(inv, c), row(inv, r), 0, n, true);
    }
  }
  std::copy(inv.begin(), inv.end(), m.begin());
  return true;
}

}  // namespace core::fec
