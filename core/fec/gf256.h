// Arithmetic in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1 (0x11D), generator 2,
// and the bulk kernels the erasure code runs on whole shards.
// Process-wide immutable tables, built on first use; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace core::fec {

// exp[i] = 2^i for i in 0..254, repeated from 255 up so that
// exp[log a + log b] needs no reduction; log[exp[i]] = i, log[0] unused.
struct GfTables {
  std::uint8_t exp[512];
  std::uint8_t log[256];
};

// Returns the tables, built once.
const GfTables& gf_tables();

// Returns a * b.
std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b);

// Returns the inverse of `a`; `a` must not be 0.
std::uint8_t gf_inv(std::uint8_t a);

// The bulk kernels. Every kernel gives the same bytes; they differ in speed.
// Ssse3, Avx2 and Avx512 multiply by byte shuffles of product tables;
// GfniAvx2 and GfniAvx512 by one affine bit-matrix transform per byte
// (GF2P8AFFINEQB) on 256-bit and 512-bit vectors.
enum class GfKernel { Scalar, Ssse3, Avx2, Avx512, GfniAvx2, GfniAvx512 };

// Returns the kernels this CPU can run, Scalar first, slower before faster.
const std::vector<GfKernel>& gf_available_kernels();

// Returns the fastest kernel this CPU can run.
GfKernel gf_best_kernel();

// Sets dst[o][i] = sum over k of coeffs[o * n_src + k] * src[k][i] for every
// output o < n_out and byte i < len. Each src and dst points at `len` bytes;
// no dst may overlap a src or another dst. `kernel` must be available.
void gf_dot_rows(GfKernel kernel, const std::uint8_t* coeffs, std::size_t n_src,
                 const std::uint8_t* const* src, std::size_t n_out,
                 std::uint8_t* const* dst, std::size_t len);

// The coefficients of gf_dot_rows laid out once for one kernel, for
// products that repeat them: a small matrix is otherwise laid out again on
// every call, which at short shards costs a good part of the product.
// Large ones are still laid out per call, where the product outweighs it,
// so that what this keeps stays small. Immutable; safe from any thread.
class GfRows {
 public:
  // Takes the `n_out` x `n_src` row-major `coeffs` (at least that many);
  // `kernel` must be available.
  GfRows(GfKernel kernel, std::span<const std::uint8_t> coeffs,
         std::size_t n_src, std::size_t n_out);

  std::size_t sources() const { return n_src_; }
  std::size_t outputs() const { return n_out_; }
  std::span<const std::uint8_t> coeffs() const { return coeffs_; }

  // The most bytes of laid-out coefficients one GfRows keeps.
  static constexpr std::size_t MAX_LAID_OUT = 64 * 1024;

 private:
  friend void gf_dot_rows(const GfRows& rows, const std::uint8_t* const* src,
                          std::uint8_t* const* dst, std::size_t len);

  // One kernel call: `count` sources from `first` into the outputs from
  // `output`, with the coefficients at `tables` in tables_.
  struct Pass {
    void (*fn)(const std::uint8_t*, std::size_t, const std::uint8_t* const*,
               std::uint8_t* const*, std::size_t);
    std::size_t tables;
    std::size_t first;
    std::size_t count;
    std::size_t output;
  };

  GfKernel kernel_;
  std::size_t n_src_;
  std::size_t n_out_;
  std::vector<std::uint8_t> coeffs_;
  std::vector<std::uint8_t> tables_;
  std::vector<Pass> passes_;  // in order; none: laid out per call
  std::size_t width_ = 1;     // bytes the kernel calls take a block
  bool legacy_sse_ = false;
};

// As gf_dot_rows above with the kernel and coefficients of `rows`.
void gf_dot_rows(const GfRows& rows, const std::uint8_t* const* src,
                 std::uint8_t* const* dst, std::size_t len);

// Inverts the `n` x `n` row-major matrix `m` in place by Gauss-Jordan
// elimination (pivot: first non-zero entry at or below the diagonal).
// Returns false, leaving `m` unspecified, when the matrix is singular.
[[nodiscard]] bool gf_invert_matrix(std::span<std::uint8_t> m, std::size_t n);

}  // namespace core::fec
