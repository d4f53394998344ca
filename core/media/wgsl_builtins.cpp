/*
 * Works out the types of built-in calls and operators from two constant tables, one row per
 * overload or operator rule. For a call, match_builtin walks the rows of that name in table order
 * and try_overload tests one row: each argument is matched against a written pattern, the scalars
 * seen for each type variable are collected in a Bindings, one common scalar is chosen per
 * variable, and the result and parameter types are built from the same patterns. Operators skip
 * the patterns and use the operand widths plus a set of allowed scalars. Nothing here reports
 * errors or keeps state between calls; a failed match is nullopt and the caller words the message.
 */
#include "core/media/wgsl_builtins.h"

#include <algorithm>
#include <vector>

namespace core::media::wgsl {
namespace {

// The result is the whole effect of such a call, so dropping it is refused, but any shader stage
// and any control flow may use it.
constexpr std::uint8_t kPure = kMustUse;
// Adds two limits to the must-use rule: the call must be reached from fragment entry points only,
// and only under uniform control flow.
constexpr std::uint8_t kImplicitLod =
    kMustUse | kFragmentOnly | kUniformControlFlow;

// Wraps the parameter patterns so that a row can list one to four of them. The unused tail of the
// array holds empty views, so the count beside it has to match the number of patterns written.
#define P(...) \
  std::array<std::string_view, 4> { __VA_ARGS__ }
// Row order matters, because the first row that accepts the arguments wins. For `mix(vec3, vec3,
// f32)` the T, T, T row fails when the third argument has width 0 instead of 3, and the V, V, S
// row then accepts it. The scalar set limits only the variable S, also where it is reached through
// T or V; rows with the set 0 use none of the three.
const BuiltinOverload kBuiltins[] = {
    // Component-wise float functions.
    {"acos", P("T"), 1, "T", FLOATS, kPure},
    {"asin", P("T"), 1, "T", FLOATS, kPure},
    {"atan", P("T"), 1, "T", FLOATS, kPure},
    {"atan2", P("T", "T"), 2, "T", FLOATS, kPure},
    {"ceil", P("T"), 1, "T", FLOATS, kPure},
    {"cos", P("T"), 1, "T", FLOATS, kPure},
    {"cosh", P("T"), 1, "T", FLOATS, kPure},
    {"degrees", P("T"), 1, "T", FLOATS, kPure},
    {"exp", P("T"), 1, "T", FLOATS, kPure},
    {"exp2", P("T"), 1, "T", FLOATS, kPure},
    {"floor", P("T"), 1, "T", FLOATS, kPure},
    {"fma", P("T", "T", "T"), 3, "T", FLOATS, kPure},
    {"fract", P("T"), 1, "T", FLOATS, kPure},
    {"inverseSqrt", P("T"), 1, "T", FLOATS, kPure},
    {"log", P("T"), 1, "T", FLOATS, kPure},
    {"log2", P("T"), 1, "T", FLOATS, kPure},
    {"mix", P("T", "T", "T"), 3, "T", FLOATS, kPure},
    {"mix", P("V", "V", "S"), 3, "V", FLOATS, kPure},
    {"pow", P("T", "T"), 2, "T", FLOATS, kPure},
    {"radians", P("T"), 1, "T", FLOATS, kPure},
    {"round", P("T"), 1, "T", FLOATS, kPure},
    {"saturate", P("T"), 1, "T", FLOATS, kPure},
    {"sin", P("T"), 1, "T", FLOATS, kPure},
    {"sinh", P("T"), 1, "T", FLOATS, kPure},
    {"smoothstep", P("T", "T", "T"), 3, "T", FLOATS, kPure},
    {"sqrt", P("T"), 1, "T", FLOATS, kPure},
    {"step", P("T", "T"), 2, "T", FLOATS, kPure},
    {"tan", P("T"), 1, "T", FLOATS, kPure},
    {"tanh", P("T"), 1, "T", FLOATS, kPure},
    {"trunc", P("T"), 1, "T", FLOATS, kPure},
    // Component-wise numeric functions.
    {"abs", P("T"), 1, "T", NUMERIC, kPure},
    {"clamp", P("T", "T", "T"), 3, "T", NUMERIC, kPure},
    {"max", P("T", "T"), 2, "T", NUMERIC, kPure},
    {"min", P("T", "T"), 2, "T", NUMERIC, kPure},
    {"sign", P("T"), 1, "T", SIGNED, kPure},
    // Vector functions.
    {"cross", P("vec3<S>", "vec3<S>"), 2, "vec3<S>", FLOATS, kPure},
    {"distance", P("T", "T"), 2, "S", FLOATS, kPure},
    {"dot", P("V", "V"), 2, "S", NUMERIC, kPure},
    {"length", P("T"), 1, "S", FLOATS, kPure},
    {"normalize", P("V"), 1, "V", FLOATS, kPure},
    {"reflect", P("V", "V"), 2, "V", FLOATS, kPure},
    // Logical functions.
    {"all", P("vecN<bool>"), 1, "bool", 0, kPure},
    {"all", P("bool"), 1, "bool", 0, kPure},
    {"any", P("vecN<bool>"), 1, "bool", 0, kPure},
    {"any", P("bool"), 1, "bool", 0, kPure},
    {"select", P("T", "T", "bool"), 3, "T", ALL_SCALARS, kPure},
    {"select", P("V", "V", "vecN<bool>"), 3, "V", ALL_SCALARS, kPure},
    // Texture functions.
    {"textureDimensions", P("texture_1d<S>"), 1, "u32", SAMPLED, kPure},
    {"textureDimensions", P("texture_1d<S>", "I"), 2, "u32", SAMPLED, kPure},
    {"textureDimensions", P("texture_2d<S>"), 1, "vec2<u32>", SAMPLED, kPure},
    {"textureDimensions", P("texture_2d<S>", "I"), 2, "vec2<u32>", SAMPLED,
     kPure},
    {"textureDimensions", P("texture_2d_array<S>"), 1, "vec2<u32>", SAMPLED,
     kPure},
    {"textureDimensions", P("texture_2d_array<S>", "I"), 2, "vec2<u32>",
     SAMPLED, kPure},
    {"textureDimensions", P("texture_3d<S>"), 1, "vec3<u32>", SAMPLED, kPure},
    {"textureDimensions", P("texture_3d<S>", "I"), 2, "vec3<u32>", SAMPLED,
     kPure},
    {"textureDimensions", P("texture_cube<S>"), 1, "vec2<u32>", SAMPLED, kPure},
    {"textureDimensions", P("texture_cube<S>", "I"), 2, "vec2<u32>", SAMPLED,
     kPure},
    {"textureDimensions", P("texture_cube_array<S>"), 1, "vec2<u32>", SAMPLED,
     kPure},
    {"textureDimensions", P("texture_cube_array<S>", "I"), 2, "vec2<u32>",
     SAMPLED, kPure},
    {"textureDimensions", P("texture_multisampled_2d<S>"), 1, "vec2<u32>",
     SAMPLED, kPure},
    {"textureLoad", P("texture_1d<S>", "I", "J"), 3, "vec4<S>", SAMPLED, kPure},
    {"textureLoad", P("texture_2d<S>", "vec2<I>", "J"), 3, "vec4<S>", SAMPLED,
     kPure},
    {"textureLoad", P("texture_2d_array<S>", "vec2<I>", "J", "K"), 4, "vec4<S>",
     SAMPLED, kPure},
    {"textureLoad", P("texture_3d<S>", "vec3<I>", "J"), 3, "vec4<S>", SAMPLED,
     kPure},
    {"textureLoad", P("texture_multisampled_2d<S>", "vec2<I>", "J"), 3,
     "vec4<S>", SAMPLED, kPure},
    {"textureSample", P("texture_1d<f32>", "sampler", "f32"), 3, "vec4<f32>", 0,
     kImplicitLod},
    {"textureSample", P("texture_2d<f32>", "sampler", "vec2<f32>"), 3,
     "vec4<f32>", 0, kImplicitLod},
    {"textureSample", P("texture_2d_array<f32>", "sampler", "vec2<f32>", "I"),
     4, "vec4<f32>", 0, kImplicitLod},
    {"textureSample", P("texture_3d<f32>", "sampler", "vec3<f32>"), 3,
     "vec4<f32>", 0, kImplicitLod},
    {"textureSample", P("texture_cube<f32>", "sampler", "vec3<f32>"), 3,
     "vec4<f32>", 0, kImplicitLod},
    {"textureSample", P("texture_cube_array<f32>", "sampler", "vec3<f32>", "I"),
     4, "vec4<f32>", 0, kImplicitLod},
    {"textureSampleLevel", P("texture_2d<f32>", "sampler", "vec2<f32>", "f32"),
     4, "vec4<f32>", 0, kPure},
    {"textureSampleLevel", P("texture_3d<f32>", "sampler", "vec3<f32>", "f32"),
     4, "vec4<f32>", 0, kPure},
    {"textureSampleLevel",
     P("texture_cube<f32>", "sampler", "vec3<f32>", "f32"), 4, "vec4<f32>", 0,
     kPure},
};
#undef P

// Type variables of one resolution: N, and the scalars seen for S, I, J, K.
struct Bindings {
  // -1 means no width is bound yet. 0 is a real binding, made when T matched a scalar, so a later
  // vector for T is refused.
  int n = -1;
  // Slots follow var_index: 0 for S, then I, J and K. T and V also record their element type in
  // slot 0.
  std::vector<Scalar> seen[4];
  // Stays empty for a variable the row does not mention; element_of and build then fall back to
  // f32, which no pattern of that row reads.
  std::optional<Scalar> chosen[4];
};

// T and V are absent on purpose: match_pattern and build handle them as whole patterns before any
// element is looked up.
int var_index(std::string_view e) {
  if (e.size() != 1) return -1;
  switch (e[0]) {
    case 'S':
      return 0;
    case 'I':
      return 1;
    case 'J':
      return 2;
    case 'K':
      return 3;
    default:
      return -1;
  }
}

std::optional<Scalar> concrete_scalar(std::string_view e) {
  if (e == "f32") return Scalar::F32;
  if (e == "i32") return Scalar::I32;
  if (e == "u32") return Scalar::U32;
  if (e == "bool") return Scalar::Bool;
  return std::nullopt;
}

// The first width fixes N and later ones must equal it. With T bound by a vec3, a second T given a
// scalar compares 3 with 0 and fails.
bool bind_width(Bindings& b, int n) {
  if (b.n == -1) b.n = n;
  return b.n == n;
}

// Element of a pattern: a concrete scalar or a type variable. Textures take
// their sampled type exactly.
bool match_element(std::string_view e, Scalar s, Bindings& b, bool exact) {
  // An f32 parameter takes anything that converts to f32, such as an unsuffixed literal. A
  // texture's sampled type must be equal, since a texture cannot be converted.
  if (auto c = concrete_scalar(e)) return exact ? s == *c : converts(s, *c);
  // A variable accepts any scalar at this point. The choice waits until all arguments are seen,
  // because `max(1, x)` cannot be settled from the literal alone.
  const int v = var_index(e);
  if (v < 0) return false;
  b.seen[v].push_back(s);
  return true;
}

// Splits "name<elem>" into its parts.
void split(std::string_view p, std::string_view& head, std::string_view& elem) {
  // For "vec3<S>" the bracket is at 4, so the head is "vec3" and the element is 7 - 4 - 2 = 1
  // character, "S". Without a bracket the head is the whole pattern and the element is empty.
  const std::size_t lt = p.find('<');
  head = p.substr(0, lt);
  elem = lt == std::string_view::npos ? std::string_view{}
                                      : p.substr(lt + 1, p.size() - lt - 2);
}

// Matches one argument and adds what it learns to `b`. A failed match can leave `b` partly filled,
// so it must be thrown away afterwards, as try_overload does.
bool match_pattern(std::string_view p, const Type& t, Bindings& b) {
  if (p == "T") {
    if (!t.is_scalar_or_vector() || !bind_width(b, t.width)) return false;
    b.seen[0].push_back(t.scalar);
    return true;
  }
  if (p == "V") {
    if (!t.is_vector() || !bind_width(b, t.width)) return false;
    b.seen[0].push_back(t.scalar);
    return true;
  }
  if (p == "sampler") return t.kind == TypeKind::Sampler;
  std::string_view head, elem;
  split(p, head, elem);
  if (head.starts_with("vec")) {
    if (!t.is_vector()) return false;
    const char k = head[3];
    // The character after "vec" is N, which shares the bound width, or a digit: '3' - '0' gives 3,
    // which must equal the argument's width.
    if (k == 'N' ? !bind_width(b, t.width) : t.width != k - '0') return false;
    return match_element(elem, t.scalar, b, false);
  }
  if (head.starts_with("texture_")) {
    return t.kind == TypeKind::Texture && tex_dim_name(t.dim) == head &&
           match_element(elem, t.scalar, b, true);
  }
  // What remains is a bare scalar pattern such as "S", "I" or "f32", which never accepts a vector.
  return t.is_scalar() && match_element(p, t.scalar, b, false);
}

// `e` must be a concrete scalar name or one of S, I, J, K, because the result of var_index is used
// directly as an array index.
Scalar element_of(std::string_view e, const Bindings& b) {
  if (auto c = concrete_scalar(e)) return *c;
  return b.chosen[var_index(e)].value_or(Scalar::F32);
}

// Reverse of match_pattern: turns a pattern back into a type using the width and scalars already
// chosen. For `dot` on two vec3<f32>, the result pattern "S" gives f32, while the parameter
// pattern "V" gives vec3<f32>.
Type build(std::string_view p, const Bindings& b) {
  const int n = b.n < 0 ? 0 : b.n;
  const Scalar s = b.chosen[0].value_or(Scalar::F32);
  if (p == "T") return n == 0 ? Type::scalar_of(s) : Type::vector_of(s, n);
  if (p == "V") return Type::vector_of(s, n);
  if (p == "sampler") return Type{TypeKind::Sampler};
  std::string_view head, elem;
  split(p, head, elem);
  if (head.starts_with("vec")) {
    const char k = head[3];
    return Type::vector_of(element_of(elem, b), k == 'N' ? n : k - '0');
  }
  if (head.starts_with("texture_")) {
    Type t{TypeKind::Texture};
    // tex_dim_name maps only from dimension to text, so the dimension is found by trying each one.
    for (TexDim d : {TexDim::D1, TexDim::D2, TexDim::D2Array, TexDim::D3,
                     TexDim::Cube, TexDim::CubeArray, TexDim::Multisampled2D})
      if (tex_dim_name(d) == head) t.dim = d;
    t.scalar = element_of(elem, b);
    return t;
  }
  return Type::scalar_of(element_of(p, b));
}

std::optional<BuiltinMatch> try_overload(const BuiltinOverload& o,
                                         std::span<const Type> args) {
  // Compared first, so the loops below index `params` only within the row's own patterns.
  if (args.size() != o.arity) return std::nullopt;
  Bindings b;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!match_pattern(o.params[i], args[i], b)) return std::nullopt;
  for (int v = 0; v < 4; ++v) {
    if (b.seen[v].empty()) continue;
    // Only S follows the row's scalar set; I, J and K always end as i32 or u32, even when the
    // argument is an abstract literal.
    b.chosen[v] =
        common_scalar(b.seen[v], v == 0 ? o.allowed : CONCRETE_INTEGERS);
    if (!b.chosen[v]) return std::nullopt;
  }
  // The stored pointer refers to the static table, so it stays valid after the match is returned.
  BuiltinMatch m;
  m.overload = &o;
  m.result = build(o.result, b);
  for (std::size_t i = 0; i < args.size(); ++i)
    m.params[i] = build(o.params[i], b);
  return m;
}

enum class Shape : std::uint8_t {
  Same,        // both scalars, or vectors of one width
  Mixed,       // also a vector with a scalar, either side
  ScalarOnly,  // scalars only
};
// An operator may own several rows. `&` has one for integers and one for bool, and binary_result
// tries them in turn until the operands share an allowed scalar.
struct OpRule {
  BinOp op;
  ScalarSet scalars;
  Shape shape;
  bool bool_result;  // comparisons give bool of the operands' shape
};
// Shifts are not listed: their right operand is u32 whatever the left is.
constexpr OpRule kOpRules[] = {
    {BinOp::Add, NUMERIC, Shape::Mixed, false},
    {BinOp::Sub, NUMERIC, Shape::Mixed, false},
    {BinOp::Mul, NUMERIC, Shape::Mixed, false},
    {BinOp::Div, NUMERIC, Shape::Mixed, false},
    {BinOp::Mod, NUMERIC, Shape::Mixed, false},
    {BinOp::And, INTEGERS, Shape::Same, false},
    {BinOp::And, bit(Scalar::Bool), Shape::Same, false},
    {BinOp::Or, INTEGERS, Shape::Same, false},
    {BinOp::Or, bit(Scalar::Bool), Shape::Same, false},
    {BinOp::Xor, INTEGERS, Shape::Same, false},
    {BinOp::LogicalAnd, bit(Scalar::Bool), Shape::ScalarOnly, false},
    {BinOp::LogicalOr, bit(Scalar::Bool), Shape::ScalarOnly, false},
    {BinOp::Eq, ALL_SCALARS, Shape::Same, true},
    {BinOp::Ne, ALL_SCALARS, Shape::Same, true},
    {BinOp::Lt, NUMERIC, Shape::Same, true},
    {BinOp::Le, NUMERIC, Shape::Same, true},
    {BinOp::Gt, NUMERIC, Shape::Same, true},
    {BinOp::Ge, NUMERIC, Shape::Same, true},
};

}  // namespace

std::span<const BuiltinOverload> builtin_overloads() { return kBuiltins; }

// Lets a caller tell an unknown name from a known one called with wrong arguments, which
// match_builtin both answers with nullopt.
bool is_builtin_function(std::string_view name) {
  for (const BuiltinOverload& o : kBuiltins)
    if (o.name == name) return true;
  return false;
}

std::optional<BuiltinMatch> match_builtin(std::string_view name,
                                          std::span<const Type> args) {
  for (const BuiltinOverload& o : kBuiltins) {
    if (o.name != name) continue;
    if (auto m = try_overload(o, args)) return m;
  }
  return std::nullopt;
}

std::optional<Type> binary_result(BinOp op, const Type& l, const Type& r) {
  if (!l.is_scalar_or_vector() || !r.is_scalar_or_vector()) return std::nullopt;
  // Both operands need the same width, so a vector is shifted by a vector of counts. `1 << n` with
  // a u32 `n` gives i32, `1 << 2` stays abstract, and an i32 count is refused.
  if (op == BinOp::Shl || op == BinOp::Shr) {
    if (!(INTEGERS & bit(l.scalar)) || l.width != r.width ||
        !(r.scalar == Scalar::U32 || r.scalar == Scalar::AbstractInt))
      return std::nullopt;
    // A runtime (u32) shift count makes an abstract left operand i32.
    return r.scalar == Scalar::U32 ? concretize(l) : l;
  }
  for (const OpRule& rule : kOpRules) {
    if (rule.op != op) continue;
    // Scalars have width 0, so this holds for two scalars as well as for two vectors of one size.
    const bool same = l.width == r.width;
    if (rule.shape == Shape::Same && !same) continue;
    if (rule.shape == Shape::ScalarOnly && (l.width != 0 || r.width != 0))
      continue;
    // vec3 * f32 passes because one width is 0; vec3 * vec2 does not.
    if (rule.shape == Shape::Mixed && !same && l.width != 0 && r.width != 0)
      continue;
    const Scalar seen[] = {l.scalar, r.scalar};
    auto s = common_scalar(seen, rule.scalars);
    if (!s) continue;
    // With a scalar beside a vector the larger width is the vector's: max(3, 0) = 3.
    const int width = std::max(l.width, r.width);
    // The common scalar is still needed for comparisons, to prove the operands agree, but
    // `vec3<f32> < vec3<f32>` gives vec3<bool>.
    const Scalar out = rule.bool_result ? Scalar::Bool : *s;
    return width == 0 ? Type::scalar_of(out) : Type::vector_of(out, width);
  }
  return std::nullopt;
}

// The operand's type is returned unchanged, so a negated abstract literal remains abstract and can
// still take its type from its context.
std::optional<Type> unary_result(UnOp op, const Type& e) {
  if (!e.is_scalar_or_vector()) return std::nullopt;
  // The empty set makes an operator outside the switch reject every operand.
  ScalarSet allowed = 0;
  switch (op) {
    case UnOp::Neg:
      allowed = SIGNED;
      break;
    case UnOp::Not:
      allowed = bit(Scalar::Bool);
      break;
    case UnOp::Complement:
      allowed = INTEGERS;
      break;
  }
  if (!(allowed & bit(e.scalar))) return std::nullopt;
  return e;
}

// Gives the source spelling for diagnostics; "?" is reached only by a value outside the
// enumeration.
std::string_view op_text(BinOp op) {
  switch (op) {
    case BinOp::Add:
      return "+";
    case BinOp::Sub:
      return "-";
    case BinOp::Mul:
      return "*";
    case BinOp::Div:
      return "/";
    case BinOp::Mod:
      return "%";
    case BinOp::And:
      return "&";
    case BinOp::Or:
      return "|";
    case BinOp::Xor:
      return "^";
    case BinOp::Shl:
      return "<<";
    case BinOp::Shr:
      return ">>";
    case BinOp::LogicalAnd:
      return "&&";
    case BinOp::LogicalOr:
      return "||";
    case BinOp::Eq:
      return "==";
    case BinOp::Ne:
      return "!=";
    case BinOp::Lt:
      return "<";
    case BinOp::Le:
      return "<=";
    case BinOp::Gt:
      return ">";
    case BinOp::Ge:
      return ">=";
  }
  return "?";
}

std::string_view op_text(UnOp op) {
  switch (op) {
    case UnOp::Neg:
      return "-";
    case UnOp::Not:
      return "!";
    case UnOp::Complement:
      return "~";
  }
  return "?";
}

}  // namespace core::media::wgsl
