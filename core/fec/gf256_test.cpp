#include "core/fec/gf256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace core::fec {
namespace {

// Carry-less multiply reduced by 0x11D, bit by bit: independent of the tables.
std::uint8_t slow_mul(std::uint8_t a, std::uint8_t b) {
  unsigned acc = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (b & (1u << bit)) acc ^= unsigned{a} << bit;
  for (int bit = 14; bit >= 8; --bit)
    if (acc & (1u << bit)) acc ^= 0x11Du << (bit - 8);
  return static_cast<std::uint8_t>(acc);
}

TEST(Gf256Test, TablesFollowTheGenerator) {
  const GfTables& t = gf_tables();
  std::vector<int> seen(256, 0);
  for (int i = 0; i < 255; ++i) {
    ++seen[t.exp[i]];
    EXPECT_EQ(t.log[t.exp[i]], i);
    EXPECT_EQ(t.exp[i + 1], slow_mul(t.exp[i], 2)) << i;
  }
  for (int i = 255; i < 512; ++i) EXPECT_EQ(t.exp[i], t.exp[i - 255]) << i;
  EXPECT_EQ(seen[0], 0);
  for (int v = 1; v < 256; ++v) EXPECT_EQ(seen[v], 1) << v;
  EXPECT_EQ(t.exp[8], 0x1D);
}

TEST(Gf256Test, ProductsAndInversesMatchBitwiseArithmetic) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b)
      ASSERT_EQ(gf_mul(a, b), slow_mul(a, b)) << a << " * " << b;
    if (a != 0) {
      EXPECT_EQ(slow_mul(a, gf_inv(a)), 1) << a;
    }
  }
  EXPECT_EQ(gf_inv(2), 0x8E);
  EXPECT_EQ(gf_inv(3), 0xF4);
}

// Random sources and the bitwise reference's products of them.
struct DotCase {
  std::vector<std::vector<std::uint8_t>> src, want;
  std::vector<const std::uint8_t*> sp;
};
template <class Byte>
DotCase dot_case(const std::vector<std::uint8_t>& coeffs, std::size_t n_src,
                 std::size_t n_out, std::size_t len, Byte&& byte) {
  DotCase d;
  d.src.assign(n_src, std::vector<std::uint8_t>(len));
  for (auto& s : d.src)
    for (auto& v : s) v = byte();
  d.want.assign(n_out, std::vector<std::uint8_t>(len, 0));
  for (std::size_t o = 0; o < n_out; ++o)
    for (std::size_t k = 0; k < n_src; ++k)
      for (std::size_t i = 0; i < len; ++i)
        d.want[o][i] ^= slow_mul(coeffs[o * n_src + k], d.src[k][i]);
  for (auto& s : d.src) d.sp.push_back(s.data());
  return d;
}

// Every kernel the CPU offers gives the bytes of the bitwise reference, for
// lengths around each register width and step and for odd source/output
// counts, with its coefficients laid out per call and laid out beforehand.
TEST(Gf256Test, EveryKernelAgreesWithTheReference) {
  std::mt19937 rng(20261215);
  auto byte = [&] { return static_cast<std::uint8_t>(rng() & 0xFF); };
  const std::size_t lens[] = {0,   1,   15,  16,  17,  31,   32,  33,  63,
                              64,  65,  127, 128, 129, 191,  255, 256, 257,
                              383, 447, 511, 512, 575, 1119, 1120};
  // Output counts 1..13 cover every group size and the uneven splits;
  // 97 x 8 splits a group's sources into runs, one of odd length.
  const std::size_t counts[][2] = {
      {1, 1}, {2, 1}, {5, 2}, {3, 5},  {7, 6},  {10, 4},  {17, 13}, {40, 9},
      {9, 7}, {4, 3}, {6, 8}, {2, 11}, {97, 8}, {11, 10}, {5, 12}};
  ASSERT_EQ(gf_available_kernels().front(), GfKernel::Scalar);
  for (std::size_t len : lens) {
    for (const auto& c : counts) {
      const std::size_t n_src = c[0], n_out = c[1];
      std::vector<std::uint8_t> coeffs(n_src * n_out);
      for (auto& v : coeffs) v = byte();
      coeffs[0] = 0;  // a zero and a one among the coefficients
      if (coeffs.size() > 1) coeffs[1] = 1;
      const auto [src, want, sp] = dot_case(coeffs, n_src, n_out, len, byte);
      for (GfKernel kernel : gf_available_kernels()) {
        SCOPED_TRACE(testing::Message()
                     << "kernel " << static_cast<int>(kernel) << " len " << len
                     << " src " << n_src << " out " << n_out);
        // Stale bytes in the outputs must not leak into the result.
        std::vector<std::vector<std::uint8_t>> got(
            n_out, std::vector<std::uint8_t>(len, 0xA5));
        std::vector<std::uint8_t*> dp;
        for (auto& g : got) dp.push_back(g.data());
        gf_dot_rows(kernel, coeffs.data(), n_src, sp.data(), n_out, dp.data(),
                    len);
        EXPECT_EQ(got, want);
        for (auto& g : got) std::fill(g.begin(), g.end(), 0x5A);
        gf_dot_rows(GfRows(kernel, coeffs, n_src, n_out), sp.data(), dp.data(),
                    len);
        EXPECT_EQ(got, want) << "laid out beforehand";
      }
    }
  }
}

// A matrix too large to keep laid out is laid out per call and still gives
// the reference's bytes, on every kernel.
TEST(Gf256Test, LargeLaidOutRowsAgreeWithTheReference) {
  std::mt19937 rng(7);
  auto byte = [&] { return static_cast<std::uint8_t>(rng() & 0xFF); };
  const std::size_t n_src = 200, n_out = 54, len = 129;
  ASSERT_GT(n_src * n_out * 8, GfRows::MAX_LAID_OUT);
  std::vector<std::uint8_t> coeffs(n_src * n_out);
  for (auto& v : coeffs) v = byte();
  const auto [src, want, sp] = dot_case(coeffs, n_src, n_out, len, byte);
  for (GfKernel kernel : gf_available_kernels()) {
    std::vector<std::vector<std::uint8_t>> got(
        n_out, std::vector<std::uint8_t>(len, 0xA5));
    std::vector<std::uint8_t*> dp;
    for (auto& g : got) dp.push_back(g.data());
    const GfRows rows(kernel, coeffs, n_src, n_out);
    EXPECT_EQ(rows.outputs(), n_out);
    gf_dot_rows(rows, sp.data(), dp.data(), len);
    EXPECT_EQ(got, want) << "kernel " << static_cast<int>(kernel);
  }
}

std::vector<std::uint8_t> product(const std::vector<std::uint8_t>& a,
                                  const std::vector<std::uint8_t>& b,
                                  std::size_t n) {
  std::vector<std::uint8_t> p(n * n, 0);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c)
      for (std::size_t k = 0; k < n; ++k)
        p[r * n + c] ^= slow_mul(a[r * n + k], b[k * n + c]);
  return p;
}

TEST(Gf256Test, InvertsRegularMatricesIncludingThoseNeedingARowSwap) {
  std::mt19937 rng(7);
  const std::vector<std::vector<std::uint8_t>> fixed = {
      {0x01},
      {0x00, 0x01, 0x01, 0x00},  // zero on the diagonal: pivot swap
      {0x00, 0x00, 0x02, 0x00, 0x03, 0x00, 0x05, 0x00, 0x00},
  };
  std::vector<std::vector<std::uint8_t>> cases = fixed;
  for (std::size_t n : {4u, 16u, 60u}) {
    std::vector<std::uint8_t> m(n * n);
    for (auto& v : m) v = static_cast<std::uint8_t>(rng());
    cases.push_back(m);
  }
  for (const auto& m : cases) {
    std::size_t n = 1;
    while (n * n < m.size()) ++n;
    auto inv = m;
    if (!gf_invert_matrix(inv, n)) {
      ADD_FAILURE() << "random matrix of size " << n << " came out singular";
      continue;
    }
    std::vector<std::uint8_t> identity(n * n, 0);
    for (std::size_t i = 0; i < n; ++i) identity[i * n + i] = 1;
    EXPECT_EQ(product(m, inv, n), identity) << "size " << n;
  }
}

TEST(Gf256Test, RefusesSingularMatrices) {
  const std::vector<std::vector<std::uint8_t>> singular = {
      {0x00},
      {0x03, 0x05, 0x03, 0x05},  // equal rows
      {0x02, 0x04, 0x01, 0x02},  // row 0 = 2 x row 1
      {0x01, 0x00, 0x07, 0x09, 0x00, 0x04, 0x02, 0x00, 0x08},  // zero column
  };
  for (const auto& m : singular) {
    std::size_t n = 1;
    while (n * n < m.size()) ++n;
    auto copy = m;
    EXPECT_FALSE(gf_invert_matrix(copy, n)) << "size " << n;
  }
}

}  // namespace
}  // namespace core::fec
