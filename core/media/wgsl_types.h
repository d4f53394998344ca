// Types of the WGSL subset and the conversion rules between them: scalars
// (with the abstract literal types), vectors, structs, samplers and sampled
// textures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace core::media::wgsl {

enum class Scalar : std::uint8_t {
  Bool,
  AbstractInt,
  AbstractFloat,
  I32,
  U32,
  F32
};

// A set of scalars, one bit per enumerator.
using ScalarSet = std::uint8_t;
constexpr ScalarSet bit(Scalar s) {
  return static_cast<ScalarSet>(1u << static_cast<unsigned>(s));
}
inline constexpr ScalarSet FLOATS =
    bit(Scalar::AbstractFloat) | bit(Scalar::F32);
inline constexpr ScalarSet INTEGERS =
    bit(Scalar::AbstractInt) | bit(Scalar::I32) | bit(Scalar::U32);
inline constexpr ScalarSet NUMERIC = FLOATS | INTEGERS;
inline constexpr ScalarSet SIGNED = bit(Scalar::AbstractInt) |
                                    bit(Scalar::AbstractFloat) |
                                    bit(Scalar::I32) | bit(Scalar::F32);
inline constexpr ScalarSet CONCRETE_INTEGERS =
    bit(Scalar::I32) | bit(Scalar::U32);
inline constexpr ScalarSet SAMPLED =
    bit(Scalar::F32) | bit(Scalar::I32) | bit(Scalar::U32);
inline constexpr ScalarSet ALL_SCALARS = NUMERIC | bit(Scalar::Bool);

enum class TypeKind : std::uint8_t {
  Void,
  Scalar,
  Vector,
  Struct,
  Sampler,
  SamplerComparison,
  Texture,
};
enum class TexDim : std::uint8_t {
  D1,
  D2,
  D2Array,
  D3,
  Cube,
  CubeArray,
  Multisampled2D,
};

struct Type {
  TypeKind kind = TypeKind::Void;
  Scalar scalar =
      Scalar::Bool;        // element of a vector; sampled type of a texture
  std::uint8_t width = 0;  // 2..4 for vectors, 0 otherwise
  TexDim dim = TexDim::D2;
  int struct_id = -1;
  bool operator==(const Type&) const = default;

  static Type scalar_of(Scalar s) {
    return {TypeKind::Scalar, s, 0, TexDim::D2, -1};
  }
  static Type vector_of(Scalar s, int n) {
    return {TypeKind::Vector, s, static_cast<std::uint8_t>(n), TexDim::D2, -1};
  }
  bool is_scalar() const { return kind == TypeKind::Scalar; }
  bool is_vector() const { return kind == TypeKind::Vector; }
  bool is_scalar_or_vector() const { return is_scalar() || is_vector(); }
  bool is_handle() const {
    return kind == TypeKind::Sampler || kind == TypeKind::SamplerComparison ||
           kind == TypeKind::Texture;
  }
  // Scalars, vectors and structs (of those) can be built, stored and copied.
  bool is_constructible() const {
    return is_scalar_or_vector() || kind == TypeKind::Struct;
  }
  bool is_abstract() const {
    return is_scalar_or_vector() &&
           (scalar == Scalar::AbstractInt || scalar == Scalar::AbstractFloat);
  }
  // Same shape with another element type.
  Type with_scalar(Scalar s) const {
    Type t = *this;
    t.scalar = s;
    return t;
  }
};

// Returns the name the language gives a scalar ("f32", "abstract-int").
std::string_view scalar_name(Scalar s);
std::string_view tex_dim_name(TexDim d);

// Returns the written form of `t`; structs are named from `struct_names`.
std::string type_name(const Type& t,
                      std::span<const std::string> struct_names = {});

// Whether a value of scalar `from` converts to `to` without a written
// conversion (abstract-int to any numeric type, abstract-float to f32).
bool converts(Scalar from, Scalar to);
// Whether a value of type `from` may be used where `to` is expected.
bool converts(const Type& from, const Type& to);

// Returns the scalar that every scalar of `observed` converts to, taken from
// `allowed` in the language's preference order (lowest conversion rank:
// abstract-int, i32, u32, abstract-float, f32), or nullopt when none fits.
std::optional<Scalar> common_scalar(std::span<const Scalar> observed,
                                    ScalarSet allowed);

// Returns `t` with abstract elements made concrete (i32, f32).
Type concretize(const Type& t);

// Host-shareable size and alignment of a scalar or vector in bytes.
std::uint32_t size_of(const Type& t);
std::uint32_t align_of(const Type& t);

}  // namespace core::media::wgsl
