/*
 * Exercises the WGSL subset checker by running small shader sources through the parser and then
 * check_module, and comparing the outcome with exact text. The check helper folds both stages into
 * one string, so accepted sources compare equal to "ok" and rejected ones to a position and
 * message. Two flat lists cover acceptance and rejection, while separate tests cover the
 * uniformity analysis, the fragment-only rule for implicit derivatives, the reported layouts and
 * bindings, and very long declaration chains. The layout test bypasses the helper because it needs
 * the returned ModuleInfo, which the helper discards. Positions are part of the expectations, so
 * editing a source before its error means recounting the column.
 */
#include "core/media/wgsl_checker.h"

#include <gtest/gtest.h>

#include <string>

#include "core/media/wgsl_parser.h"

namespace core::media::wgsl {
namespace {

// Returns "ok", or "LINE:COL: message" of the first error.
std::string check(std::string_view src) {
  // The view only has to stay valid for the duration of this call, since the result is a separate
  // std::string. Callers may therefore pass a temporary string built in the same expression.
  auto m = parse_module(src);
  // A parser failure is reported without a position and with its own prefix. Since every rejection
  // row expects text starting with "1:", a source that the parser refuses cannot satisfy it by
  // accident, which proves that the rejections come from the checker.
  if (!m) return "parse " + m.error().message;
  // Dereferencing is valid only because the failed parse has already returned above.
  auto info = check_module(*m);
  // One error at most comes back, so a source with two mistakes would show just the one the
  // checker meets first. Each test source should therefore break a single rule, or the wanted
  // message depends on the order of the checks.
  if (!info)
    return std::to_string(info.error().loc.line) + ":" +
           std::to_string(info.error().loc.col) + ": " + info.error().message;
  return "ok";
}

// Resources shared by the texture cases.
constexpr std::string_view kTex =
    "@group(0) @binding(0) var t: texture_2d<f32>;\n"
    "@group(0) @binding(1) var s: sampler;\n";

// Guards against a checker that is too strict, as the rejection table guards against one that is
// too lax. Several cases are near neighbours of rejected rows: a nested block may declare another
// 'i', whereas a second 'a' in the same scope is a redeclaration.
TEST(WgslCheckerTest, AcceptsTheSubset) {
  const std::string_view cases[] = {
      // Abstract literals take the type they meet.
      "fn f(x: f32, u: u32) -> f32 { let a = 2 * x + 1; let b: u32 = u + 3; "
      "let c = 1 + 2.5; return a + c + f32(b); }",
      // Vector forms, aliases, swizzles, splats and component mixes.
      "fn f(v: vec3f) -> vec4<f32> { var w = vec4(v, 1.0); w.x = v.z; "
      "w += vec4<f32>(v.xy, v.zz) * 2.0; let s = vec2<f32>(1.0).yx; "
      "return w * s.x + vec4f(0.5); }",
      // Built-in overloads: vector-scalar mix, select, dot, conversions.
      "fn f(a: vec3<f32>, k: f32) -> vec3<f32> { let m = mix(a, a * 2.0, k); "
      "let d = dot(a, m); let b = select(a, m, d > 0.0); "
      "return clamp(b, vec3(0.0), vec3(1.0)) + vec3<f32>(vec3<u32>(1u, 2u, "
      "3u)); }",
      // Declarations after their use, struct constructors and zero values.
      "fn f() -> S { return S(g(), vec2<f32>()); } fn g() -> f32 { return 1.0; "
      "} "
      "struct S { a: f32, b: vec2<f32> }",
      // Statements: else-if chains, increments, phony assignment, shadowing.
      "fn f(n: i32) -> i32 { var i = n; i++; i -= 2; if i > 3 { return 1; } "
      "else if i < 0 { let i = 5; _ = i; } else { return 2; } return i; }",
      // An if with both branches returning ends the function.
      "fn f(b: bool) -> f32 { if b { return 1.0; } else { return 0.0; } }",
      // Module-scope private variables and constant initializers.
      "var<private> counter: u32 = 4u; var<private> scale = vec2(1.0, 2.0); "
      "fn f() -> vec2<f32> { counter = counter + 1u; return scale; }",
      // Compute entry with its builtins.
      "@compute @workgroup_size(8, 8) fn main(@builtin(global_invocation_id) "
      "id: vec3<u32>, @builtin(local_invocation_index) li: u32) { _ = id.x + "
      "li; }",
      // Fragment with struct input, integer flat input and two outputs.
      "struct In { @builtin(position) p: vec4<f32>, @location(1) "
      "@interpolate(flat) "
      "k: u32 } struct Out { @location(0) c: vec4<f32>, @builtin(frag_depth) "
      "d: f32 } "
      "@fragment fn fs(i: In) -> Out { return Out(i.p, f32(i.k)); }",
      // Uniform layout: a struct member padded to 16 bytes by its own size.
      "struct I { a: vec4<f32> } struct S { i: I, x: f32 } "
      "@group(0) @binding(0) var<uniform> u: S; fn f() -> f32 { return u.x; }",
      // Bit operations and shifts with their operand rules.
      "fn f(x: u32, y: i32) -> u32 { let a = ((x << 3u) | (x >> 1u)) ^ 7u; "
      "let b = ~y & 0xff; return a + u32(b) + (1u << 31u); }",
  };
  for (std::string_view c : cases) {
    // All cases share one assertion line, so the trace is what identifies the source that failed.
    SCOPED_TRACE(c);
    // A non-fatal expectation lets the remaining cases run after a failure, and the mismatch
    // prints the checker's message in place of "ok".
    EXPECT_EQ(check(c), "ok");
  }
}

// Pairs one invalid module with the complete diagnostic it must produce. Both members are views of
// string literals, which live for the whole program, so the table owns no text.
struct RejectCase {
  std::string_view src;
  // Columns count from 1. In the first row "fn f() -> f32 { return " takes 23 characters, so the
  // unresolved 'y' is at 1:24. A binary operator's type error points at the start of its left
  // operand, and a missing return points at the function's closing brace.
  std::string_view want;  // "LINE:COL: message"
};
// The literal arithmetic rows depend on which type does the sum. For "2147483647 + 1" both
// operands are abstract, so the sum 2147483648 is formed first and only its conversion to i32
// fails; with the i suffixes the addition itself overflows and the message names '+'. The value
// 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so printing it
// exactly shows that integers do not pass through floating point. The last row is rejected
// although b and !b cover both values, because the chain has no final else.
const RejectCase kRejected[] = {
    // Names and scopes.
    {"fn f() -> f32 { return y; }", "1:24: unresolved identifier 'y'"},
    {"fn f() -> f32 { { let y = 1.0; } return y; }",
     "1:41: unresolved identifier 'y'"},
    {"fn f() { let a = 1; var a = 2; }", "1:21: redeclaration of 'a'"},
    {"fn f(a: f32) { let a = 1.0; }", "1:16: redeclaration of 'a'"},
    {"fn f() { let a = a; }", "1:18: unresolved identifier 'a'"},
    {"struct f { a: f32 } fn f() {}", "1:21: redeclaration of 'f'"},
    {"fn f() { _ = g(); }", "1:14: unresolved function 'g'"},
    {"fn f() -> thing { }", "1:11: unresolved type 'thing'"},
    {"fn g() {} fn f() { _ = g; }",
     "1:24: function 'g' cannot be used as a value"},
    {"fn f(max: f32) -> f32 { return max(1.0, 2.0); }",
     "1:32: 'max' is not a function"},
    // Types of operators, assignments, initializers and returns.
    {"fn f(a: vec2<f32>, b: vec3<f32>) { _ = a + b; }",
     "1:40: no matching overload for operator '+' (vec2<f32>, vec3<f32>)"},
    {"fn f(a: f32, b: u32) { _ = a * b; }",
     "1:28: no matching overload for operator '*' (f32, u32)"},
    {"fn f(a: f32) { _ = a & 1.0; }",
     "1:20: no matching overload for operator '&' (f32, abstract-float)"},
    {"fn f(a: bool, b: f32) { _ = a && b; }",
     "1:29: no matching overload for operator '&&' (bool, f32)"},
    {"fn f(a: u32) { _ = -a; }",
     "1:20: no matching overload for operator '-' (u32)"},
    {"fn f(a: f32) { _ = a << 1u; }",
     "1:20: no matching overload for operator '<<' (f32, u32)"},
    {"fn f() { var x: f32 = 1u; }",
     "1:23: cannot initialize 'x' of type 'f32' with 'u32'"},
    {"fn f() { var x = 1.0; x = 2; x = 2u; }",
     "1:34: cannot assign 'u32' to 'f32'"},
    {"fn f() { var v = vec3<f32>(); v += vec2<f32>(); }",
     "1:31: no matching overload for operator '+=' (vec3<f32>, vec2<f32>)"},
    {"fn f() { var x = 1.0; x *= vec2(1.0); }",
     "1:23: cannot assign 'vec2<f32>' to 'f32'"},
    {"fn f() -> f32 { return 1u; }",
     "1:24: cannot return 'u32' from 'f', which returns 'f32'"},
    {"fn f() { return 1.0; }",
     "1:17: function 'f' has no return type but returns a value"},
    {"fn f() -> f32 { return; }",
     "1:17: missing return value: 'f' returns 'f32'"},
    {"fn f(b: u32) { if b { } }",
     "1:19: if condition must be 'bool', found 'u32'"},
    {"fn f() { let x: i32 = 3000000000; }",
     "1:23: value 3000000000 cannot be represented as 'i32'"},
    {"fn f() { let x: u32 = -1; }",
     "1:23: value -1 cannot be represented as 'u32'"},
    {"fn f() { let x = 5000000000; }",
     "1:18: value 5000000000 cannot be represented as 'i32'"},
    {"fn f(x: i32) { _ = x / 0; }", "1:24: integer division by zero"},
    // Arithmetic on literals is evaluated, and must fit its type.
    {"fn f() { let x: i32 = 2147483647 + 1; }",
     "1:23: value 2147483648 cannot be represented as 'i32'"},
    {"fn f() { let x = 2147483647i + 1i; }",
     "1:18: the result of '+' cannot be represented as 'i32'"},
    {"fn f() { let x = 0u - 1u; }", "1:18: the result of '-' cannot be represented as 'u32'"},
    {"fn f() { let x = 3e38f * 2.0; }", "1:18: the result of '*' cannot be represented as 'f32'"},
    {"fn f() { let x = 9223372036854775807 + 1; }",
     "1:18: the result of '+' cannot be represented as 'abstract-int'"},
    {"fn f() { let x: i32 = 9007199254740993; }",
     "1:23: value 9007199254740993 cannot be represented as 'i32'"},
    {"fn f() { let x: f32 = -4e38; }",
     "1:23: value -4e+38 cannot be represented as 'f32'"},
    {"fn f(v: vec2<f32>) { _ = v[9223372036854775807]; }",
     "1:28: index 9223372036854775807 is out of bounds for 'vec2<f32>'"},
    {"fn f(x: u32) { _ = x << 32u; }",
     "1:25: shift count 32 is not less than the bit width 32"},
    // Assignment targets.
    {"fn f() { let x = 1.0; x = 2.0; }", "1:23: cannot assign to let 'x'"},
    {"fn f(p: vec2<f32>) { p.x = 2.0; }",
     "1:22: cannot assign to function parameter 'p'"},
    {"struct U { a: f32 } @group(0) @binding(0) var<uniform> u: U; fn f() { "
     "u.a = 1.0; }",
     "1:71: cannot assign to 'u': the uniform address space is read-only"},
    {"fn f() { var v = vec3<f32>(); v.xy = vec2<f32>(); }",
     "1:31: cannot assign to a swizzle of more than one component"},
    {"fn g() -> f32 { return 1.0; } fn f() { g() = 2.0; }",
     "1:40: cannot assign to a value that is not a variable"},
    {"fn f() { var b = 1.0; b++; }",
     "1:23: '++' needs an i32 or u32 variable, found 'f32'"},
    // Members, swizzles and indexing.
    {"struct S { a: f32 } fn f(s: S) { _ = s.b; }",
     "1:40: struct 'S' has no member 'b'"},
    {"fn f(v: vec3<f32>) { _ = v.xw; }",
     "1:28: swizzle '.xw' is out of range for 'vec3<f32>'"},
    {"fn f(v: vec3<f32>) { _ = v.xg; }", "1:28: invalid vector swizzle 'xg'"},
    {"fn f(v: vec4<f32>) { _ = v.xyzwx; }",
     "1:28: invalid vector swizzle 'xyzwx'"},
    {"fn f(x: f32) { _ = x.x; }", "1:22: type 'f32' has no member 'x'"},
    {"fn f(v: vec2<f32>) { _ = v[2]; }",
     "1:28: index 2 is out of bounds for 'vec2<f32>'"},
    {"fn f(v: vec2<f32>) { _ = v[0.0]; }",
     "1:28: index must be of type i32 or u32, found 'abstract-float'"},
    // Calls of built-ins and user functions.
    {"fn f() { _ = clamp(1.0, 0.0); }",
     "1:14: no overload of 'clamp' takes 2 arguments"},
    {"fn f(v: vec3<f32>) { _ = clamp(v, 0.0, 1.0); }",
     "1:26: no matching overload for 'clamp(vec3<f32>, abstract-float, "
     "abstract-float)'"},
    {"fn f(n: u32) { _ = sqrt(n); }",
     "1:20: no matching overload for 'sqrt(u32)'"},
    {"fn f(v: vec3<f32>) { _ = dot(v, 1.0); }",
     "1:26: no matching overload for 'dot(vec3<f32>, abstract-float)'"},
    {"fn f(x: f32) { _ = dpdx(x); }", "1:20: unsupported: built-in function 'dpdx'"},
    {"@fragment fn f(@builtin(primitive_index) p: u32) {}",
     "1:25: unsupported: builtin 'primitive_index'"},
    {"fn f() { max(1.0, 2.0); }", "1:10: the result of 'max' must be used"},
    {"fn f() { vec2<f32>(1.0); }", "1:10: the result of 'vec2' must be used"},
    {"fn g(a: f32) {} fn f() { g(); }", "1:26: 'g' expects 1 argument, got 0"},
    {"fn g(a: f32) {} fn f() { g(1u); }",
     "1:28: argument 1 of 'g' must be 'f32', found 'u32'"},
    {"fn g() {} fn f() { let x = g(); }", "1:28: 'g' does not return a value"},
    {"fn f() -> f32 { return f(); }",
     "1:1: recursion is not allowed: 'f' calls itself, directly or through "
     "other functions"},
    {"fn a() { b(); } fn b() { c(); } fn c() { a(); }",
     "1:1: recursion is not allowed: 'a' calls itself, directly or through "
     "other functions"},
    {"@fragment fn m() {} fn f() { m(); }",
     "1:30: entry point 'm' cannot be called"},
    // Constructors.
    {"fn f() { _ = vec3<f32>(1.0, 2.0); }",
     "1:14: 'vec3<f32>' needs 3 components, got 2"},
    {"fn f() { _ = vec2<f32>(1u); }",
     "1:14: cannot construct 'vec2<f32>' from 'u32'"},
    {"fn f() { _ = f32(vec2<f32>()); }",
     "1:14: cannot construct 'f32' from 'vec2<f32>'"},
    {"fn f() { _ = vec2(1.0, true); }",
     "1:14: 'vec2' arguments have no common element type"},
    {"struct S { a: f32, b: u32 } fn f() { _ = S(1.0); }",
     "1:42: 'S' has 2 members, got 1 argument"},
    {"struct S { a: f32, b: u32 } fn f() { _ = S(1.0, 2.0); }",
     "1:49: member 'b' of 'S' must be 'u32', found 'abstract-float'"},
    {"fn f() { _ = sampler(); }", "1:14: type 'sampler' cannot be constructed"},
    // Types.
    {"var<private> v: vec3<vec2<f32>>;",
     "1:22: vector element type must be a scalar, found 'vec2<f32>'"},
    {"var<private> v: vec3;",
     "1:17: 'vec3' needs one template argument, the element type"},
    {"var<private> v: f32<u32>;",
     "1:17: type 'f32' takes no template arguments"},
    {"@group(0) @binding(0) var t: texture_2d<bool>;",
     "1:41: texture sampled type must be f32, i32 or u32, found 'bool'"},
    {"struct S { a: f32, a: u32 }", "1:20: redeclaration of member 'a'"},
    {"struct S { }", "1:1: struct 'S' has no members"},
    {"struct A { b: B } struct B { a: A }", "1:1: struct 'A' contains itself"},
    {"struct S { t: sampler }",
     "1:15: type 'sampler' cannot be a struct member"},
    {"fn f() { let s = 1; let t: S = s; } var<private> S: f32;",
     "1:28: 'S' is not a type"},
    // Module-scope variables and bindings.
    {"@group(0) @binding(0) var a: sampler; @group(0) @binding(0) var b: "
     "texture_2d<f32>;",
     "1:49: @group(0) @binding(0) of 'b' is already used by 'a'"},
    {"@binding(0) var a: sampler;",
     "1:13: resource variable 'a' needs @group and @binding attributes"},
    {"@group(0) @binding(0) var<private> a: f32;",
     "1:1: @group and @binding are only allowed on resource variables"},
    {"var a: f32;", "1:1: module-scope 'var' 'a' needs an address space"},
    {"var<function> a: f32;",
     "1:5: module-scope variables cannot be in the function address space"},
    {"var<storage> a: f32;", "1:5: unsupported: address space 'storage'"},
    {"var<workgroup> a: f32;", "1:5: unsupported: address space 'workgroup'"},
    {"var<bogus> a: f32;", "1:5: unknown address space 'bogus'"},
    {"@group(0) @binding(0) var<uniform> s: sampler;",
     "1:27: variables of type 'sampler' must not have an address space"},
    {"@group(0) @binding(0) var<uniform> b: bool;",
     "1:39: type 'bool' cannot be used in the uniform address space"},
    {"struct S { a: f32, b: bool } @group(0) @binding(0) var<uniform> u: S;",
     "1:68: type 'S' cannot be used in the uniform address space: it holds a "
     "bool"},
    {"struct I { a: f32 } struct S { x: f32, i: I } @group(0) @binding(0) "
     "var<uniform> u: S;",
     "1:40: member 'i' of struct type must be at an offset that is a multiple "
     "of 16 in "
     "the uniform address space (it is at 4)"},
    {"struct I { a: f32 } struct S { i: I, x: f32 } @group(0) @binding(0) var<uniform> u: S;",
     "1:38: member 'x' must be at an offset of at least 16 in the uniform address space, "
     "after the struct before it (it is at 4)"},
    {"struct U { a: f32 } @group(0) @binding(0) var<uniform> u: U = U(1.0);",
     "1:63: resource variable 'u' cannot have an initializer"},
    {"var<private> a: f32 = 1.0; var<private> b: f32 = a;",
     "1:50: the initializer of a module-scope variable must be a constant "
     "expression"},
    {"fn f() { var<private> x: f32; }",
     "1:14: variables inside functions must be in the function address space, "
     "not 'private'"},
    {"fn f() { let t = s; } @group(0) @binding(0) var s: sampler;",
     "1:18: 'let' cannot hold a value of type 'sampler'"},
    // Attributes and entry points.
    {"@group(0) @group(1) @binding(0) var s: sampler;",
     "1:11: duplicate attribute '@group'"},
    {"@size(16) var<private> a: f32;", "1:1: unsupported: attribute '@size'"},
    {"@colour fn f() {}", "1:1: unknown attribute '@colour'"},
    {"@location(0) fn f() {}",
     "1:1: attribute '@location' is not allowed here"},
    {"@vertex @fragment fn f() {}",
     "1:9: a function can have only one shader stage attribute"},
    {"@vertex() fn f() {}", "1:1: attribute '@vertex' takes no arguments"},
    {"@group(x) @binding(0) var s: sampler;",
     "1:8: unsupported: attribute '@group' argument other than an integer "
     "literal"},
    {"fn f(@location(0) x: f32) {}",
     "1:6: attributes on parameters are only allowed on entry points"},
    {"fn f() -> @location(0) f32 { return 1.0; }",
     "1:11: attributes on return types are only allowed on entry points"},
    {"@compute fn f() {}",
     "1:1: compute entry point 'f' needs a @workgroup_size attribute"},
    {"@compute @workgroup_size(0) fn f() {}",
     "1:26: workgroup size must be at least 1"},
    {"@fragment @workgroup_size(1) fn f() {}",
     "1:11: @workgroup_size is only allowed on compute entry points"},
    {"@vertex fn f() -> @location(0) vec4<f32> { return vec4<f32>(); }",
     "1:9: vertex entry point 'f' must return the 'position' builtin"},
    {"@vertex fn f(x: u32) -> @builtin(position) vec4<f32> { return "
     "vec4<f32>(); }",
     "1:14: entry point parameter 'x' needs a @location or @builtin attribute"},
    {"@fragment fn f() -> vec4<f32> { return vec4<f32>(); }",
     "1:21: entry point return value needs a @location or @builtin attribute"},
    {"@vertex fn f(@builtin(vertex_index) i: f32) -> @builtin(position) "
     "vec4<f32> "
     "{ return vec4<f32>(); }",
     "1:37: builtin 'vertex_index' must be of type 'u32', found 'f32'"},
    {"@fragment fn f(@builtin(vertex_index) i: u32) {}",
     "1:25: builtin 'vertex_index' cannot be a fragment shader input"},
    {"@fragment fn f(@builtin(colour) i: u32) {}",
     "1:25: unknown builtin 'colour'"},
    {"@fragment fn f(@location(0) a: f32, @location(0) b: f32) {}",
     "1:37: @location(0) is used twice"},
    {"@fragment fn f(@builtin(position) a: vec4<f32>, @builtin(position) b: "
     "vec4<f32>) {}",
     "1:58: builtin 'position' is used twice"},
    {"@fragment fn f(@location(0) n: u32) {}",
     "1:29: integer @location values must be '@interpolate(flat)'"},
    {"@fragment fn f(@location(0) b: bool) {}",
     "1:29: @location values must be numeric scalars or vectors, found 'bool'"},
    {"@fragment fn f(@location(0) @interpolate(smooth) a: f32) {}",
     "1:42: unknown interpolation type 'smooth'"},
    {"@vertex fn f(@location(0) @interpolate(flat) a: f32) -> "
     "@builtin(position) vec4<f32> "
     "{ return vec4<f32>(); }",
     "1:27: @interpolate is only allowed on vertex outputs and fragment "
     "inputs"},
    {"struct I { o: O } struct O { @location(0) a: f32 } @fragment fn f(i: I) "
     "{}",
     "1:12: nested structs are not allowed in entry point inputs and outputs"},
    {"struct I { @location(0) a: f32, b: f32 } @fragment fn f(i: I) {}",
     "1:33: entry point member 'b' of 'I' needs a @location or @builtin "
     "attribute"},
    {"@compute @workgroup_size(1) fn f() -> @location(0) f32 { return 1.0; }",
     "1:52: compute entry points cannot return a value"},
    // Missing returns.
    {"fn f() -> f32 { let x = 1.0; }",
     "1:30: missing return at the end of function 'f'"},
    {"fn f(b: bool) -> f32 { if b { return 1.0; } }",
     "1:45: missing return at the end of function 'f'"},
    {"fn f(b: bool) -> f32 { if b { return 1.0; } else if !b { return 0.0; } }",
     "1:72: missing return at the end of function 'f'"},
};

// Compares the whole diagnostic, not just the fact of failure, so a source rejected for the wrong
// reason or at the wrong place still fails. Rewording a checker message means updating its rows
// here.
TEST(WgslCheckerTest, RejectsWhatTheLanguageForbids) {
  for (const RejectCase& c : kRejected) {
    SCOPED_TRACE(c.src);
    // An invalid source that slips through shows up as "ok" against the wanted diagnostic.
    EXPECT_EQ(check(c.src), c.want);
  }
}

// Implicit derivatives are computed from neighbouring fragment invocations, so these must all
// reach the sampling call together. The input 'uv' differs between fragments and is the source of
// non-uniformity in every rejected case; literals are uniform.
TEST(WgslCheckerTest, SamplingWithImplicitDerivativesNeedsUniformControlFlow) {
  // Differs from the rejection rows in holding only statements, because the resources, the helper
  // and the entry point around them are the same for every case.
  struct Case {
    // Must return a vec4<f32> on every path, since the surrounding entry point declares that
    // result and a missing return would be reported instead.
    std::string_view body;  // of a fragment entry with input `uv`
    std::string_view want;
  };
  // The two 'k' cases show that the analysis follows stores, not declarations. Overwriting uv.x
  // with 1.0 makes k uniform again, but storing 2.0 under a test of uv.y leaves k varying, because
  // which constant it holds depends on the branch taken. The helper cases show two separate
  // demands on a call: helper(1.0) fails inside a varying branch despite its uniform argument, and
  // helper(uv.x) fails in uniform flow because k steers the branch around the sample.
  // textureSampleLevel takes an explicit level, so it is accepted in either kind of flow.
  const Case cases[] = {
      {"return textureSample(t, s, uv);", "ok"},
      {"if uv.x > 0.5 { return textureSample(t, s, uv); } return vec4<f32>();",
       "6:24: 'textureSample' must only be called from uniform control flow"},
      // An early return under a varying condition taints what follows.
      {"if uv.x > 0.5 { return vec4<f32>(); } return textureSample(t, s, uv);",
       "6:46: 'textureSample' must only be called from uniform control flow"},
      // The right side of && runs only when the left side allows it.
      {"var c = vec4<f32>(); if uv.x > 0.5 && textureSample(t, s, uv).x > 0.0 "
       "{ c.x = 1.0; } return c;",
       "6:39: 'textureSample' must only be called from uniform control flow"},
      // A variable carries the uniformity of its last store.
      {"var k = uv.x; k = 1.0; if k > 0.5 { return textureSample(t, s, uv); } "
       "return vec4<f32>();",
       "ok"},
      {"var k = 1.0; if uv.y > 0.0 { k = 2.0; } if k > 0.5 { return "
       "textureSample(t, s, uv); } return vec4<f32>();",
       "6:61: 'textureSample' must only be called from uniform control flow"},
      // Helpers: the requirement follows the call, and the parameters that
      // steer the helper's control flow must be uniform at the call.
      {"if uv.x > 0.5 { return helper(1.0); } return vec4<f32>();",
       "6:24: 'helper' must only be called from uniform control flow"},
      {"return helper(uv.x);",
       "6:8: 'helper' must only be called from uniform control flow"},
      {"return helper(2.0) + textureSampleLevel(t, s, uv, 0.0);", "ok"},
      {"if uv.x > 0.5 { return textureSampleLevel(t, s, uv, 0.0); } return "
       "vec4<f32>();",
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string src = std::string(kTex) +
                            "fn helper(k: f32) -> vec4<f32> { if k > 0.0 { "
                            "return textureSample(t, s, "
                            "vec2<f32>(k)); } return vec4<f32>(); }\n"
                            "@fragment fn main(@location(0) uv: vec2<f32>) -> "
                            "@location(0) vec4<f32> {\n" +
                            std::string("\n") + std::string(c.body) + "\n}";
    EXPECT_EQ(check(src), c.want);
  }
}

// Checks that the stage restriction is followed through calls: 'vs' contains no sampling of its
// own and reaches it only through 'helper'. Control flow is uniform throughout, so the stage is
// the only thing to object to.
TEST(WgslCheckerTest, ImplicitDerivativesOnlyInFragmentStage) {
  const std::string src =
      std::string(kTex) +
      "fn helper() -> vec4<f32> { return textureSample(t, s, vec2<f32>()); }\n"
      "@vertex fn vs() -> @builtin(position) vec4<f32> { return helper(); }";
  // The message names the built-in found in the helper, but the position belongs to the entry
  // point: "@vertex " is 8 characters, so 4:9 is its 'fn' keyword.
  EXPECT_EQ(check(src),
            "4:9: 'textureSample' is only allowed in fragment shaders, but the "
            "vertex "
            "entry point 'vs' uses it");
}

// Checks what a successful validation reports, using a struct whose members force different kinds
// of padding.
TEST(WgslCheckerTest, ReportsLayoutsBindingsAndEntryPoints) {
  // The member order is deliberate input to the offsets below, so reordering or retyping a member
  // changes them. The binding with the higher group number is declared first, which lets the test
  // tell declaration order from sorting by group.
  auto m = parse_module(
      "struct Inner { v: vec3<f32>, s: f32 }\n"
      "struct Block { a: f32, b: vec2<f32>, c: vec3<f32>, d: u32, e: Inner, f: "
      "vec4<u32> }\n"
      "@group(1) @binding(3) var<uniform> blk: Block;\n"
      "@group(0) @binding(0) var tex: texture_3d<f32>;\n"
      "@compute @workgroup_size(1) fn main() { _ = blk.a; }");
  // These checks are fatal because the next step dereferences the result, which holds no value
  // after a failure. The size checks further down are fatal for the same reason, as they guard the
  // indexing that follows.
  ASSERT_TRUE(m.has_value());
  auto info = check_module(*m);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  ASSERT_EQ(info->structs.size(), 2u);
  // A vec3<f32> is aligned to 16 but is only 12 bytes long, so the f32 after it fits at offset 12
  // and Inner ends at exactly 16 with no tail padding.
  EXPECT_EQ(info->structs[0].size, 16u);
  EXPECT_EQ(info->structs[0].members[1].offset, 12u);
  const StructLayout& b = info->structs[1];
  std::vector<std::uint32_t> offsets;
  for (const MemberLayout& mem : b.members) offsets.push_back(mem.offset);
  // Each offset is the end of the previous member rounded up to the new member's alignment. Member
  // a ends at 4, so b with alignment 8 goes to 8 and ends at 16; c starts at 16 and ends at 28; d
  // fits straight after it at 28 and ends at 32; e, aligned to 16 like its vec3, starts at 32 and
  // ends at 48, where f follows.
  EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 8, 16, 28, 32, 48}));
  // The last member starts at 48 and is 16 bytes long, which gives 64. That is already a multiple
  // of the struct's alignment of 16, so no padding is added at the end.
  EXPECT_EQ(b.size, 64u);
  EXPECT_EQ(b.align, 16u);
  // A nested struct is reported by its declared name and is not flattened into its members.
  EXPECT_EQ(b.members[4].type, "Inner");
  ASSERT_EQ(info->resources.size(), 2u);
  // 'blk' comes first although it is in group 1 and 'tex' is in group 0, so the resources are not
  // sorted by group or binding number.
  EXPECT_EQ(info->resources[0].name, "blk");
  EXPECT_EQ(info->resources[0].group, 1u);
  EXPECT_EQ(info->resources[0].binding, 3u);
  EXPECT_EQ(info->resources[0].address_space, "uniform");
  // The type is written out in full, template argument included.
  EXPECT_EQ(info->resources[1].type, "texture_3d<f32>");
  ASSERT_EQ(info->entry_points.size(), 1u);
  EXPECT_EQ(info->entry_points[0].stage, Stage::Compute);
}

// A pass that made one nested native call per link would go 3000 levels deep here and could
// exhaust the stack, which ends the whole test program and not just this case.
TEST(WgslCheckerTest, DeepStructChainsAndCallChainsDoNotRecurse) {
  // Thousands of declarations in one chain are ordered without recursion.
  std::string structs, fns;
  const int n = 3000;
  // Each link refers to the one declared after it: S0 holds S1 and g0 calls g1, up to S2999, which
  // holds an f32, and g2999, which returns 1.0. No declaration can be resolved from those before
  // it, so the checker must reach the far end of the chain before it can finish the first link.
  // The plain last link also keeps the chain from closing into a cycle, which would be rejected as
  // self-containment or recursion.
  for (int i = 0; i < n; ++i) {
    structs += "struct S" + std::to_string(i) + " { a: " +
               (i + 1 < n ? "S" + std::to_string(i + 1) : std::string("f32")) +
               " }\n";
    fns +=
        "fn g" + std::to_string(i) + "() -> f32 { return " +
        (i + 1 < n ? "g" + std::to_string(i + 1) + "()" : std::string("1.0")) +
        "; }\n";
  }
  // Both chains go into one module, so a single call covers struct ordering and function ordering.
  // The S and g prefixes keep the names apart, since structs and functions share the module scope.
  EXPECT_EQ(check(structs + fns), "ok");
}

}  // namespace
}  // namespace core::media::wgsl
