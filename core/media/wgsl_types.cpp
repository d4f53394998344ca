/*
 * Names the types of the WGSL subset and decides which conversions happen without being written.
 * The scalar rule is the base: the type rule adds a check of shape on top, and the search for a
 * common scalar tries candidates against it. Abstract types left over at the end can then be given
 * concrete ones. The functions keep no state and work only from their arguments.
 */
#include "core/media/wgsl_types.h"

#include <fmt/format.h>

namespace core::media::wgsl {

std::string_view scalar_name(Scalar s) {
  switch (s) {
    case Scalar::Bool:
      return "bool";
    case Scalar::AbstractInt:
      return "abstract-int";
    case Scalar::AbstractFloat:
      return "abstract-float";
    case Scalar::I32:
      return "i32";
    case Scalar::U32:
      return "u32";
    case Scalar::F32:
      return "f32";
  }
  return "?";
}

std::string_view tex_dim_name(TexDim d) {
  switch (d) {
    case TexDim::D1:
      return "texture_1d";
    case TexDim::D2:
      return "texture_2d";
    case TexDim::D2Array:
      return "texture_2d_array";
    case TexDim::D3:
      return "texture_3d";
    case TexDim::Cube:
      return "texture_cube";
    case TexDim::CubeArray:
      return "texture_cube_array";
    case TexDim::Multisampled2D:
      return "texture_multisampled_2d";
  }
  return "?";
}

// A struct's name comes from struct_names by its id. An id outside the list, which includes any id
// when the default empty list is used, gives plain "struct".
std::string type_name(const Type& t,
                      std::span<const std::string> struct_names) {
  switch (t.kind) {
    case TypeKind::Void:
      return "void";
    case TypeKind::Scalar:
      return std::string(scalar_name(t.scalar));
    case TypeKind::Vector:
      return fmt::format("vec{}<{}>", t.width, scalar_name(t.scalar));
    case TypeKind::Struct:
      if (t.struct_id >= 0 &&
          static_cast<std::size_t>(t.struct_id) < struct_names.size())
        return struct_names[static_cast<std::size_t>(t.struct_id)];
      return "struct";
    case TypeKind::Sampler:
      return "sampler";
    case TypeKind::SamplerComparison:
      return "sampler_comparison";
    case TypeKind::Texture:
      return fmt::format("{}<{}>", tex_dim_name(t.dim), scalar_name(t.scalar));
  }
  return "?";
}

// Conversion runs one way, from abstract to concrete or from abstract-int to abstract-float.
// Concrete scalars convert only to themselves, so i32 to u32 or f32 is refused.
bool converts(Scalar from, Scalar to) {
  if (from == to) return true;
  if (from == Scalar::AbstractInt)
    return to == Scalar::I32 || to == Scalar::U32 ||
           to == Scalar::AbstractFloat || to == Scalar::F32;
  if (from == Scalar::AbstractFloat) return to == Scalar::F32;
  return false;
}

// Shape must match exactly: vec2<abstract-int> converts to vec2<f32>, but not to vec3<f32>, and a
// scalar never widens to a vector. Other kinds must be equal.
bool converts(const Type& from, const Type& to) {
  if (from == to) return true;
  if (!from.is_scalar_or_vector() || from.kind != to.kind ||
      from.width != to.width)
    return false;
  return converts(from.scalar, to.scalar);
}

std::optional<Scalar> common_scalar(std::span<const Scalar> observed,
                                    ScalarSet allowed) {
  // Lowest conversion rank first: abstract-int prefers i32 and u32 to the
  // float types.
  constexpr Scalar kPreference[] = {Scalar::AbstractInt, Scalar::I32,
                                    Scalar::U32,         Scalar::AbstractFloat,
                                    Scalar::F32,         Scalar::Bool};
  // The first candidate that fits wins, so the order of the list is the rule. For abstract-int and
  // f32 with NUMERIC allowed, the first four fail because f32 converts only to itself, and f32 is
  // returned. For i32 and u32 nothing fits. With nothing observed, the first allowed candidate is
  // returned.
  for (Scalar c : kPreference) {
    if (!(allowed & bit(c))) continue;
    bool all = true;
    for (Scalar s : observed) all = all && converts(s, c);
    if (all) return c;
  }
  return std::nullopt;
}

Type concretize(const Type& t) {
  if (!t.is_scalar_or_vector()) return t;
  if (t.scalar == Scalar::AbstractInt) return t.with_scalar(Scalar::I32);
  if (t.scalar == Scalar::AbstractFloat) return t.with_scalar(Scalar::F32);
  return t;
}

// Meant for scalars and vectors only, as other kinds would also get 4. A vec3 takes 12 bytes.
std::uint32_t size_of(const Type& t) {
  return t.is_vector() ? 4u * t.width : 4u;
}

// A vec3 is aligned to 16 though its size is 12, so alignment cannot be derived from size_of.
std::uint32_t align_of(const Type& t) {
  if (!t.is_vector()) return 4;
  return t.width == 2 ? 8 : 16;
}

}  // namespace core::media::wgsl
