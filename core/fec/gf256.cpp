#include "core/fec/gf256.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VX_FEC_X86 1
#endif

namespace core::fec {

namespace {

// Products of one coefficient with every low nibble and with every high
// nibble: c * x = lo[x & 15] ^ hi[x >> 4], one byte shuffle per half.
struct NibbleTable {
  std::uint8_t lo[16];
  std::uint8_t hi[16];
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
        const auto lo =
            gf_mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(v));
        const auto hi = gf_mul(static_cast<std::uint8_t>(c),
                               static_cast<std::uint8_t>(v << 4));
        n[c].lo[v] = lo;
        n[c].hi[v] = hi;
      }
    }
    return n;
  }();
  return tables;
}

// Sets dst[i] to c * src[i] for i in [from, len), or adds the product to it
// when `accumulate`. `src` may be `dst`.
void scalar_mul_row(const NibbleTable& t, const std::uint8_t* src,
                    std::uint8_t* dst, std::size_t from, std::size_t len,
                    bool accumulate) {
  for (std::size_t i = from; i < len; ++i) {
    const std::uint8_t p = t.lo[src[i] & 0x0F] ^ t.hi[src[i] >> 4];
    dst[i] = accumulate ? static_cast<std::uint8_t>(dst[i] ^ p) : p;
  }
}

// The scalar kernel over bytes [from, len); the SSSE3 and AVX2 kernels use
// it for the tail that does not fill a whole register.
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

#if VX_FEC_X86
// Outputs computed together per pass. Each keeps its accumulators in
// registers, so a source block is loaded once per group, not once per output;
// four outputs over two registers' width use 15 of the 16 vector registers.
constexpr std::size_t MAX_GROUP = 4;
// With 32 registers, AVX-512 keeps eight outputs' accumulators.
constexpr std::size_t MAX_WIDE_GROUP = 8;
// Without product tables to hold, six outputs over two registers' width fit
// the 16 AVX2 registers.
constexpr std::size_t MAX_GFNI256_GROUP = 6;
// SSSE3 takes up to twelve outputs a pass, one block a step past four. Its
// two shuffles and two XORs per product fill the vector ALUs, so what counts
// is the work per source (load, nibbles, loop) spread over more outputs:
// twelve accumulators, the mask, both nibbles and one table row use all 16
// registers.
constexpr std::size_t MAX_SSSE3_GROUP = 12;
// Up to this many outputs, one block a step takes the sources in pairs.
constexpr std::size_t MAX_SSSE3_PAIRED = 8;
// Sources of one pass go in runs whose tables take at most this many bytes,
// so that they stay in the L1 cache while the run's source lines stream
// through it; each run after the first adds to the outputs.
constexpr std::size_t SSSE3_RUN_TABLES = 20 * 1024;

// The 16-byte low and high product rows of the coefficients of outputs
// [o, o + g), sources [first, first + count), source by source: the order the
// vector loops read them, so they walk one small buffer instead of looking up
// a table per coefficient.
void gather_nibbles(const std::uint8_t* coeffs, std::size_t n_src,
                    std::size_t o, std::size_t g, std::size_t first,
                    std::size_t count, std::uint8_t* out) {
  const auto& tables = nibble_tables();
  for (std::size_t k = first; k < first + count; ++k) {
    for (std::size_t i = 0; i < g; ++i, out += 32) {
      const NibbleTable& t = tables[coeffs[(o + i) * n_src + k]];
      std::memcpy(out, t.lo, 16);
      std::memcpy(out + 16, t.hi, 16);
    }
  }
}

// Multiplying by a constant c is linear over GF(2): bit i of c * x is the
// parity of x AND row i, where row i holds bit i of c * 2^j in bit j. The
// affine instruction takes the eight rows as one 64-bit word, row i in byte
// 7 - i. Any field polynomial works this way; the instruction's own
// multiply (GF2P8MULB) is fixed to 0x11B, not our 0x11D.
const std::array<std::uint64_t, 256>& affine_matrices() {
  static const std::array<std::uint64_t, 256> matrices = [] {
    std::array<std::uint64_t, 256> m{};
    for (unsigned c = 0; c < 256; ++c) {
      for (unsigned j = 0; j < 8; ++j) {
        const unsigned column = gf_mul(static_cast<std::uint8_t>(c),
                                       static_cast<std::uint8_t>(1u << j));
        for (unsigned i = 0; i < 8; ++i)
          if ((column >> i) & 1) m[c] |= std::uint64_t{1} << (8 * (7 - i) + j);
      }
    }
    return m;
  }();
  return matrices;
}

// The matrices of the coefficients of outputs [o, o + g), sources
// [first, first + count), source by source, 8 bytes each.
void gather_matrices(const std::uint8_t* coeffs, std::size_t n_src,
                     std::size_t o, std::size_t g, std::size_t first,
                     std::size_t count, std::uint8_t* out) {
  const auto& matrices = affine_matrices();
  for (std::size_t k = first; k < first + count; ++k)
    for (std::size_t i = 0; i < g; ++i, out += 8)
      std::memcpy(out, &matrices[coeffs[(o + i) * n_src + k]], 8);
}

std::uint64_t load_matrix(const std::uint8_t* p) {
  std::uint64_t m;
  std::memcpy(&m, p, 8);
  return m;
}

// One 16-byte product row in both lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i avx2_row(
    const std::uint8_t* p) {
  return _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("ssse3"), always_inline)) inline __m128i ssse3_row(
    const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Two 32-byte blocks per step, then one, up to `end` (a multiple of 32).
template <std::size_t G>
__attribute__((target("avx2"))) void avx2_group(const std::uint8_t* tab,
                                                std::size_t n_src,
                                                const std::uint8_t* const* src,
                                                std::uint8_t* const* dst,
                                                std::size_t end) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  std::size_t off = 0;
  for (; off + 64 <= end; off += 64) {
    __m256i a0[G], a1[G];
#pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g) a0[g] = a1[g] = _mm256_setzero_si256();
    const std::uint8_t* t = tab;
    for (std::size_t k = 0; k < n_src; ++k) {
      const auto* s = reinterpret_cast<const __m256i*>(src[k] + off);
      const __m256i x0 = _mm256_loadu_si256(s);
      const __m256i x1 = _mm256_loadu_si256(s + 1);
      const __m256i l0 = _mm256_and_si256(x0, mask);
      const __m256i l1 = _mm256_and_si256(x1, mask);
      const __m256i h0 = _mm256_and_si256(_mm256_srli_epi64(x0, 4), mask);
      const __m256i h1 = _mm256_and_si256(_mm256_srli_epi64(x1, 4), mask);
#pragma GCC unroll 4
      for (std::size_t g = 0; g < G; ++g, t += 32) {
        const __m256i tl = avx2_row(t);
        const __m256i th = avx2_row(t + 16);
        a0[g] = _mm256_xor_si256(a0[g], _mm256_shuffle_epi8(tl, l0));
        a1[g] = _mm256_xor_si256(a1[g], _mm256_shuffle_epi8(tl, l1));
        a0[g] = _mm256_xor_si256(a0[g], _mm256_shuffle_epi8(th, h0));
        a1[g] = _mm256_xor_si256(a1[g], _mm256_shuffle_epi8(th, h1));
      }
    }
#pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g) {
      auto* d = reinterpret_cast<__m256i*>(dst[g] + off);
      _mm256_storeu_si256(d, a0[g]);
      _mm256_storeu_si256(d + 1, a1[g]);
    }
  }
  if (off < end) {
    __m256i a0[G];
#pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g) a0[g] = _mm256_setzero_si256();
    const std::uint8_t* t = tab;
    for (std::size_t k = 0; k < n_src; ++k) {
      const __m256i x0 =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[k] + off));
      const __m256i l0 = _mm256_and_si256(x0, mask);
      const __m256i h0 = _mm256_and_si256(_mm256_srli_epi64(x0, 4), mask);
#pragma GCC unroll 4
      for (std::size_t g = 0; g < G; ++g, t += 32) {
        a0[g] = _mm256_xor_si256(a0[g], _mm256_shuffle_epi8(avx2_row(t), l0));
        a0[g] =
            _mm256_xor_si256(a0[g], _mm256_shuffle_epi8(avx2_row(t + 16), h0));
      }
    }
#pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[g] + off), a0[g]);
  }
}

// The SSSE3 kernel's step at `off` for G outputs: V 16-byte blocks (1 or
// 2), every source's products added to what the outputs hold when ADD, else
// stored over it. Two blocks share each table load, which pays while
// 2 * G accumulators leave registers for both blocks' nibbles. One block
// takes the sources in pairs while registers hold both sources' nibbles,
// adding both products at once: half the loop and accumulator work per
// product. Single sources add each shuffle to the accumulator straight away,
// with no XOR of the two halves first to wait on.
template <std::size_t G, std::size_t V, bool ADD>
__attribute__((target("ssse3"), always_inline)) inline void ssse3_step(
    const std::uint8_t* tab, std::size_t n_src, const std::uint8_t* const* src,
    std::uint8_t* const* dst, std::size_t off) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  auto load = [off](const std::uint8_t* p, std::size_t v) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + off) + v);
  };
  __m128i a[V][G];
#pragma GCC unroll 12
  for (std::size_t g = 0; g < G; ++g)
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v)
      a[v][g] = ADD ? load(dst[g], v) : _mm_setzero_si128();
  const std::uint8_t* t = tab;
  std::size_t k = 0;
  if constexpr (V == 1 && G <= MAX_SSSE3_PAIRED) {
    for (; k + 2 <= n_src; k += 2, t += 64 * G) {
      const __m128i x = load(src[k], 0);
      const __m128i y = load(src[k + 1], 0);
      const __m128i lx = _mm_and_si128(x, mask);
      const __m128i hx = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
      const __m128i ly = _mm_and_si128(y, mask);
      const __m128i hy = _mm_and_si128(_mm_srli_epi64(y, 4), mask);
      const std::uint8_t* u = t + 32 * G;  // the next source's tables
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) {
        const __m128i px =
            _mm_xor_si128(_mm_shuffle_epi8(ssse3_row(t + 32 * g), lx),
                          _mm_shuffle_epi8(ssse3_row(t + 32 * g + 16), hx));
        const __m128i py =
            _mm_xor_si128(_mm_shuffle_epi8(ssse3_row(u + 32 * g), ly),
                          _mm_shuffle_epi8(ssse3_row(u + 32 * g + 16), hy));
        a[0][g] = _mm_xor_si128(a[0][g], _mm_xor_si128(px, py));
      }
    }
  }
  for (; k < n_src; ++k) {
    __m128i l[V], h[V];
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v) {
      const __m128i x = load(src[k], v);
      l[v] = _mm_and_si128(x, mask);
      h[v] = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
    }
#pragma GCC unroll 12
    for (std::size_t g = 0; g < G; ++g, t += 32) {
      const __m128i tl = ssse3_row(t);
      const __m128i th = ssse3_row(t + 16);
#pragma GCC unroll 2
      for (std::size_t v = 0; v < V; ++v) {
        a[v][g] = _mm_xor_si128(a[v][g], _mm_shuffle_epi8(tl, l[v]));
        a[v][g] = _mm_xor_si128(a[v][g], _mm_shuffle_epi8(th, h[v]));
      }
    }
  }
#pragma GCC unroll 12
  for (std::size_t g = 0; g < G; ++g)
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[g] + off) + v, a[v][g]);
}

// Steps of two blocks while the accumulators fit, else of one, up to `end`
// (a multiple of 16).
template <std::size_t G, bool ADD>
__attribute__((target("ssse3"))) void ssse3_group(
    const std::uint8_t* tab, std::size_t n_src, const std::uint8_t* const* src,
    std::uint8_t* const* dst, std::size_t end) {
  constexpr std::size_t V = G <= MAX_GROUP ? 2 : 1;
  std::size_t off = 0;
  for (; off + 16 * V <= end; off += 16 * V)
    ssse3_step<G, V, ADD>(tab, n_src, src, dst, off);
  if (off < end) ssse3_step<G, 1, ADD>(tab, n_src, src, dst, off);
}

// Byte masks of the 64-byte blocks of one step at `off`, and the blocks'
// addresses: a block past the end reads and writes nothing and keeps the
// address of the first, inside the buffer.
template <std::size_t V>
struct Blocks {
  __mmask64 mask[V];
  std::size_t at[V];
  Blocks(std::size_t off, std::size_t len) {
    for (std::size_t v = 0; v < V; ++v) {
      const std::size_t from = off + 64 * v;
      const std::size_t n = from < len ? len - from : 0;
      mask[v] = n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
      at[v] = n != 0 ? from : off;
    }
  }
};

template <std::size_t V, bool MASKED>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i
avx512_load(const Blocks<V>& b, std::size_t v, const std::uint8_t* p) {
  if constexpr (MASKED)
    return _mm512_maskz_loadu_epi8(b.mask[v], p + b.at[v]);
  else
    return _mm512_loadu_si512(p + b.at[v]);
}

template <std::size_t V, bool MASKED>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void
avx512_store(const Blocks<V>& b, std::size_t v, std::uint8_t* p, __m512i x) {
  if constexpr (MASKED)
    _mm512_mask_storeu_epi8(p + b.at[v], b.mask[v], x);
  else
    _mm512_storeu_si512(p + b.at[v], x);
}

constexpr int XOR3 = 0x96;  // ternary-logic truth table of a ^ b ^ c

template <std::size_t G>
struct Avx512Step {
  const std::uint8_t* tab;
  std::size_t n_src;
  const std::uint8_t* const* src;
  std::uint8_t* const* dst;

  template <std::size_t V, bool MASKED>
  __attribute__((target("avx512f,avx512bw"), always_inline)) inline void run(
      const Blocks<V>& b) const {
    const __m512i mask = _mm512_set1_epi8(0x0F);
    // The zero-masking forms with a full mask: GCC 12 warns about the
    // unmasked ones' undefined pass-through operand.
    constexpr __mmask8 ALL_QWORDS = 0xFF;
    constexpr __mmask16 ALL_DWORDS = 0xFFFF;
    __m512i a[V][G];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v)
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) a[v][g] = _mm512_setzero_si512();
    const std::uint8_t* t = tab;
    for (std::size_t k = 0; k < n_src; ++k) {
      __m512i l[V], h[V];
#pragma GCC unroll 8
      for (std::size_t v = 0; v < V; ++v) {
        const __m512i x = avx512_load<V, MASKED>(b, v, src[k]);
        l[v] = _mm512_and_si512(x, mask);
        h[v] =
            _mm512_and_si512(_mm512_maskz_srli_epi64(ALL_QWORDS, x, 4), mask);
      }
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g, t += 32) {
        const __m512i tl = _mm512_maskz_broadcast_i32x4(
            ALL_DWORDS, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
        const __m512i th = _mm512_maskz_broadcast_i32x4(
            ALL_DWORDS,
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16)));
#pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v)
          a[v][g] =
              _mm512_ternarylogic_epi64(a[v][g], _mm512_shuffle_epi8(tl, l[v]),
                                        _mm512_shuffle_epi8(th, h[v]), XOR3);
      }
    }
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v)
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g)
        avx512_store<V, MASKED>(b, v, dst[g], a[v][g]);
  }
};

// Whole steps of V blocks, unmasked, then the rest in masked steps of two:
// nothing is left for the scalar loop. Few outputs leave registers for more
// blocks per step, so each coefficient's table is loaded for more bytes.
template <std::size_t G>
__attribute__((target("avx512f,avx512bw"))) void avx512_group(
    const std::uint8_t* tab, std::size_t n_src, const std::uint8_t* const* src,
    std::uint8_t* const* dst, std::size_t len) {
  constexpr std::size_t V = G <= 3 ? 4 : 2;
  const Avx512Step<G> step{tab, n_src, src, dst};
  std::size_t off = 0;
  for (; off + 64 * V <= len; off += 64 * V)
    step.template run<V, false>(Blocks<V>(off, len));
  for (; off < len; off += 128) step.template run<2, true>(Blocks<2>(off, len));
}

// As Avx512Step, with one affine transform per source and output. Sources
// go in pairs so one three-way XOR adds both products to an accumulator.
template <std::size_t G>
struct Gfni512Step {
  const std::uint8_t* tab;
  std::size_t n_src;
  const std::uint8_t* const* src;
  std::uint8_t* const* dst;

  template <std::size_t V, bool MASKED>
  __attribute__((target("avx512f,avx512bw,gfni"), always_inline)) inline void
  run(const Blocks<V>& b) const {
    __m512i a[V][G];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v)
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) a[v][g] = _mm512_setzero_si512();
    const std::uint8_t* t = tab;
    std::size_t k = 0;
    for (; k + 2 <= n_src; k += 2, t += 16 * G) {
      __m512i x[V], y[V];
#pragma GCC unroll 8
      for (std::size_t v = 0; v < V; ++v) {
        x[v] = avx512_load<V, MASKED>(b, v, src[k]);
        y[v] = avx512_load<V, MASKED>(b, v, src[k + 1]);
      }
      const std::uint8_t* u = t + 8 * G;  // the next source's matrices
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) {
        const __m512i ax =
            _mm512_set1_epi64(static_cast<long long>(load_matrix(t + 8 * g)));
        const __m512i ay =
            _mm512_set1_epi64(static_cast<long long>(load_matrix(u + 8 * g)));
#pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v)
          a[v][g] = _mm512_ternarylogic_epi64(
              a[v][g], _mm512_gf2p8affine_epi64_epi8(x[v], ax, 0),
              _mm512_gf2p8affine_epi64_epi8(y[v], ay, 0), XOR3);
      }
    }
    if (k < n_src) {
      __m512i x[V];
#pragma GCC unroll 8
      for (std::size_t v = 0; v < V; ++v)
        x[v] = avx512_load<V, MASKED>(b, v, src[k]);
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) {
        const __m512i ax =
            _mm512_set1_epi64(static_cast<long long>(load_matrix(t + 8 * g)));
#pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v)
          a[v][g] = _mm512_xor_si512(
              a[v][g], _mm512_gf2p8affine_epi64_epi8(x[v], ax, 0));
      }
    }
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v)
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g)
        avx512_store<V, MASKED>(b, v, dst[g], a[v][g]);
  }
};

// As avx512_group.
template <std::size_t G>
__attribute__((target("avx512f,avx512bw,gfni"))) void gfni512_group(
    const std::uint8_t* tab, std::size_t n_src, const std::uint8_t* const* src,
    std::uint8_t* const* dst, std::size_t len) {
  constexpr std::size_t V = G <= 4 ? 4 : 2;
  const Gfni512Step<G> step{tab, n_src, src, dst};
  std::size_t off = 0;
  for (; off + 64 * V <= len; off += 64 * V)
    step.template run<V, false>(Blocks<V>(off, len));
  if (off == len) return;
  if (off == 0) {
    for (; off < len; off += 128)
      step.template run<2, true>(Blocks<2>(off, len));
    return;
  }
  // The rest in one unmasked step that ends at `len`, redoing bytes already
  // written with the same values (no output overlaps a source): masked steps
  // cost about as much as a whole one, a good part of a decode at short
  // shards. Steps of two blocks, not one: built by clang 14, a one-block
  // step gave wrong bytes that GCC's did not.
  if (len - off > 128)
    step.template run<V, false>(Blocks<V>(len - 64 * V, len));
  else
    step.template run<2, false>(Blocks<2>(len - 128, len));
}

// As avx2_group, with one affine transform per source and output; needs no
// AVX-512.
template <std::size_t G>
__attribute__((target("avx2,gfni"))) void gfni256_group(
    const std::uint8_t* tab, std::size_t n_src, const std::uint8_t* const* src,
    std::uint8_t* const* dst, std::size_t end) {
  std::size_t off = 0;
  for (; off + 64 <= end; off += 64) {
    __m256i a0[G], a1[G];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) a0[g] = a1[g] = _mm256_setzero_si256();
    const std::uint8_t* t = tab;
    for (std::size_t k = 0; k < n_src; ++k) {
      const auto* s = reinterpret_cast<const __m256i*>(src[k] + off);
      const __m256i x0 = _mm256_loadu_si256(s);
      const __m256i x1 = _mm256_loadu_si256(s + 1);
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g, t += 8) {
        const __m256i a =
            _mm256_set1_epi64x(static_cast<long long>(load_matrix(t)));
        a0[g] =
            _mm256_xor_si256(a0[g], _mm256_gf2p8affine_epi64_epi8(x0, a, 0));
        a1[g] =
            _mm256_xor_si256(a1[g], _mm256_gf2p8affine_epi64_epi8(x1, a, 0));
      }
    }
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      auto* d = reinterpret_cast<__m256i*>(dst[g] + off);
      _mm256_storeu_si256(d, a0[g]);
      _mm256_storeu_si256(d + 1, a1[g]);
    }
  }
  if (off < end) {
    __m256i a0[G];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) a0[g] = _mm256_setzero_si256();
    const std::uint8_t* t = tab;
    for (std::size_t k = 0; k < n_src; ++k) {
      const __m256i x0 =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[k] + off));
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g, t += 8) {
        const __m256i a =
            _mm256_set1_epi64x(static_cast<long long>(load_matrix(t)));
        a0[g] =
            _mm256_xor_si256(a0[g], _mm256_gf2p8affine_epi64_epi8(x0, a, 0));
      }
    }
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[g] + off), a0[g]);
  }
}

using GroupFn = void (*)(const std::uint8_t*, std::size_t,
                         const std::uint8_t* const*, std::uint8_t* const*,
                         std::size_t);

constexpr GroupFn AVX512_GROUPS[MAX_WIDE_GROUP + 1] = {
    nullptr,         avx512_group<1>, avx512_group<2>,
    avx512_group<3>, avx512_group<4>, avx512_group<5>,
    avx512_group<6>, avx512_group<7>, avx512_group<8>};
constexpr GroupFn AVX2_GROUPS[MAX_WIDE_GROUP + 1] = {
    nullptr, avx2_group<1>, avx2_group<2>, avx2_group<3>, avx2_group<4>};
// Entry n runs groups of n outputs, storing or (Add) adding to them.
template <bool Add, std::size_t... N>
constexpr std::array<GroupFn, sizeof...(N) + 1> ssse3_groups(
    std::index_sequence<N...>) {
  return {nullptr, ssse3_group<N + 1, Add>...};
}
constexpr auto SSSE3_GROUPS =
    ssse3_groups<false>(std::make_index_sequence<MAX_SSSE3_GROUP>());
constexpr auto SSSE3_ADD_GROUPS =
    ssse3_groups<true>(std::make_index_sequence<MAX_SSSE3_GROUP>());
constexpr GroupFn GFNI512_GROUPS[MAX_WIDE_GROUP + 1] = {
    nullptr,          gfni512_group<1>, gfni512_group<2>,
    gfni512_group<3>, gfni512_group<4>, gfni512_group<5>,
    gfni512_group<6>, gfni512_group<7>, gfni512_group<8>};
constexpr GroupFn GFNI256_GROUPS[MAX_WIDE_GROUP + 1] = {
    nullptr,          gfni256_group<1>, gfni256_group<2>, gfni256_group<3>,
    gfni256_group<4>, gfni256_group<5>, gfni256_group<6>};
using GatherFn = void (*)(const std::uint8_t*, std::size_t, std::size_t,
                          std::size_t, std::size_t, std::size_t, std::uint8_t*);

// How a vector kernel runs: whole `width`-byte blocks through `groups`
// (`width` 1: every byte), the rest through the scalar loop. Outputs are
// split into groups of near-equal size, at most `max_group` each; `gather`
// lays out each group's coefficients the way its kernel reads them, `bytes`
// per coefficient. With `add_groups` (the same kernels adding to the
// outputs), a group's sources go in runs of at most `run_tables` bytes of
// coefficients. `legacy_sse`: the kernels use the non-VEX encodings.
struct VectorKernel {
  const GroupFn* groups;
  std::size_t max_group;
  std::size_t width;
  GatherFn gather;
  std::size_t bytes;
  const GroupFn* add_groups = nullptr;
  std::size_t run_tables = 0;
  bool legacy_sse = false;
};

const VectorKernel* vector_kernel(GfKernel kernel) {
  static constexpr VectorKernel SSSE3{
      SSSE3_GROUPS.data(),     MAX_SSSE3_GROUP,  16,  gather_nibbles, 32,
      SSSE3_ADD_GROUPS.data(), SSSE3_RUN_TABLES, true};
  static constexpr VectorKernel AVX2{AVX2_GROUPS, MAX_GROUP, 32, gather_nibbles,
                                     32};
  static constexpr VectorKernel AVX512{AVX512_GROUPS, MAX_WIDE_GROUP, 1,
                                       gather_nibbles, 32};
  static constexpr VectorKernel GFNI256{GFNI256_GROUPS, MAX_GFNI256_GROUP, 32,
                                        gather_matrices, 8};
  static constexpr VectorKernel GFNI512{GFNI512_GROUPS, MAX_WIDE_GROUP, 1,
                                        gather_matrices, 8};
  switch (kernel) {
    case GfKernel::Scalar:
      return nullptr;
    case GfKernel::Ssse3:
      return &SSSE3;
    case GfKernel::Avx2:
      return &AVX2;
    case GfKernel::Avx512:
      return &AVX512;
    case GfKernel::GfniAvx2:
      return &GFNI256;
    case GfKernel::GfniAvx512:
      return &GFNI512;
  }
  return nullptr;
}

// The groups' sizes in order; calls fn(first output, size) for each.
template <typename Fn>
void for_each_group(std::size_t max_group, std::size_t n_out, Fn fn) {
  const std::size_t n_groups = (n_out + max_group - 1) / max_group;
  for (std::size_t i = 0, o = 0; i < n_groups; ++i) {
    const std::size_t g = (n_out - o) / (n_groups - i);
    fn(o, g);
    o += g;
  }
}

// The runs of near-equal size of a group of `g` outputs over `n_src`
// sources; calls fn(kernel, first source, sources) for each, at least once.
template <typename Fn>
void for_each_run(const VectorKernel& k, std::size_t g, std::size_t n_src,
                  Fn fn) {
  if (!k.add_groups) {
    fn(k.groups[g], std::size_t{0}, n_src);
    return;
  }
  const std::size_t per =
      std::max<std::size_t>(1, k.run_tables / (g * k.bytes));
  const std::size_t n_runs = std::max<std::size_t>(1, (n_src + per - 1) / per);
  for (std::size_t i = 0, s = 0; i < n_runs; ++i) {
    const std::size_t c = (n_src - s) / (n_runs - i);
    fn((i == 0 ? k.groups : k.add_groups)[g], s, c);
    s += c;
  }
}

// Legacy SSE code run after AVX code that left the upper halves of the
// vector registers in use pays on Intel for keeping them: every instruction
// then waits on its register's last writer, which takes away most of the
// SSSE3 kernel's overlap, as after the peer's AVX-512 code in a benchmark.
// VZEROUPPER first makes its speed independent of what ran before.
__attribute__((target("avx"))) void zero_upper_halves() { _mm256_zeroupper(); }

void enter_legacy_sse() {
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) zero_upper_halves();
}

// Whole blocks through the group kernels, laying each group's coefficients
// out here, the rest through the scalar loop.
void vector_dot_rows(const VectorKernel& k, const std::uint8_t* coeffs,
                     std::size_t n_src, const std::uint8_t* const* src,
                     std::size_t n_out, std::uint8_t* const* dst,
                     std::size_t len) {
  const std::size_t end = len & ~(k.width - 1);  // widths are powers of two
  if (end != 0 && n_out != 0) {
    if (k.legacy_sse) enter_legacy_sse();
    // Each run's coefficients are laid out just before it: SSSE3's groups
    // take more outputs than this holds over all sources, its runs fit.
    alignas(32) std::uint8_t tab[MAX_WIDE_GROUP * 255 * 32];
    static_assert(SSSE3_RUN_TABLES <= sizeof(tab));
    for_each_group(k.max_group, n_out, [&](std::size_t o, std::size_t g) {
      for_each_run(k, g, n_src, [&](GroupFn fn, std::size_t s, std::size_t c) {
        k.gather(coeffs, n_src, o, g, s, c, tab);
        fn(tab, c, src + s, dst + o, end);
      });
    });
  }
  if (end < len) scalar_dot_rows(coeffs, n_src, src, n_out, dst, end, len);
}
#endif  // VX_FEC_X86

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
  static const std::vector<GfKernel> kernels = [] {
    std::vector<GfKernel> k{GfKernel::Scalar};
#if VX_FEC_X86
    if (__builtin_cpu_supports("ssse3")) k.push_back(GfKernel::Ssse3);
    if (__builtin_cpu_supports("avx2")) k.push_back(GfKernel::Avx2);
    const bool avx512 =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    const bool gfni = __builtin_cpu_supports("gfni");
    if (avx512) k.push_back(GfKernel::Avx512);
    if (gfni && __builtin_cpu_supports("avx2")) k.push_back(GfKernel::GfniAvx2);
    if (gfni && avx512) k.push_back(GfKernel::GfniAvx512);
#endif
    return k;
  }();
  return kernels;
}

GfKernel gf_best_kernel() { return gf_available_kernels().back(); }

void gf_dot_rows(GfKernel kernel, const std::uint8_t* coeffs, std::size_t n_src,
                 const std::uint8_t* const* src, std::size_t n_out,
                 std::uint8_t* const* dst, std::size_t len) {
#if VX_FEC_X86
  if (const VectorKernel* k = vector_kernel(kernel)) {
    vector_dot_rows(*k, coeffs, n_src, src, n_out, dst, len);
    return;
  }
#else
  (void)kernel;  // only the scalar kernel is offered off x86
#endif
  scalar_dot_rows(coeffs, n_src, src, n_out, dst, 0, len);
}

GfRows::GfRows(GfKernel kernel, std::span<const std::uint8_t> coeffs,
               std::size_t n_src, std::size_t n_out)
    : kernel_(kernel),
      n_src_(n_src),
      n_out_(n_out),
      coeffs_(coeffs.begin(), coeffs.begin() + n_src * n_out) {
#if VX_FEC_X86
  const VectorKernel* k = vector_kernel(kernel);
  if (!k || n_src * n_out * k->bytes > MAX_LAID_OUT) return;
  width_ = k->width;
  legacy_sse_ = k->legacy_sse;
  tables_.resize(n_src * n_out * k->bytes);
  std::size_t at = 0;
  for_each_group(k->max_group, n_out, [&](std::size_t o, std::size_t g) {
    k->gather(coeffs_.data(), n_src, o, g, 0, n_src, tables_.data() + at);
    for_each_run(*k, g, n_src, [&](GroupFn fn, std::size_t s, std::size_t c) {
      passes_.push_back(Pass{fn, at + s * g * k->bytes, s, c, o});
    });
    at += n_src * g * k->bytes;
  });
#endif
}

void gf_dot_rows(const GfRows& rows, const std::uint8_t* const* src,
                 std::uint8_t* const* dst, std::size_t len) {
#if VX_FEC_X86
  if (!rows.passes_.empty()) {
    const std::size_t end = len & ~(rows.width_ - 1);
    if (end != 0) {
      if (rows.legacy_sse_) enter_legacy_sse();
      const std::uint8_t* tab = rows.tables_.data();
      for (const GfRows::Pass& p : rows.passes_)
        p.fn(tab + p.tables, p.count, src + p.first, dst + p.output, end);
    }
    if (end < len)
      scalar_dot_rows(rows.coeffs_.data(), rows.n_src_, src, rows.n_out_, dst,
                      end, len);
    return;
  }
  if (const VectorKernel* k = vector_kernel(rows.kernel_)) {
    vector_dot_rows(*k, rows.coeffs_.data(), rows.n_src_, src, rows.n_out_, dst,
                    len);
    return;
  }
#endif
  scalar_dot_rows(rows.coeffs_.data(), rows.n_src_, src, rows.n_out_, dst, 0,
                  len);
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
