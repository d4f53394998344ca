// The WGSL subset's built-in functions (one row per overload) and operator
// rules, with overload resolution over the scalar and vector forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/media/wgsl_ast.h"
#include "core/media/wgsl_types.h"

namespace core::media::wgsl {

// Properties of a built-in that restrict where it may be called.
enum BuiltinFlag : std::uint8_t {
  kMustUse = 1,             // its result must not be dropped
  kFragmentOnly = 2,        // only reachable from fragment entry points
  kUniformControlFlow = 4,  // only called from uniform control flow
};

// One overload. Parameter and result patterns are written types, where
//   T  is S or vecN<S>,  V is vecN<S> (N from 2 to 4),  S is a scalar from
//   `allowed`,  I, J, K are i32 or u32,  vecN<..> shares N with T and V,
//   and texture_2d<S> takes its sampled type into S.
struct BuiltinOverload {
  std::string_view name;
  std::array<std::string_view, 4> params;
  std::uint8_t arity;
  std::string_view result;
  ScalarSet allowed;
  std::uint8_t flags;
};

// Returns every overload of every built-in function, grouped by name.
std::span<const BuiltinOverload> builtin_overloads();

// Whether `name` is a built-in function of the subset.
bool is_builtin_function(std::string_view name);

struct BuiltinMatch {
  const BuiltinOverload* overload = nullptr;
  Type result;
  // The parameter types after resolution, for checking literal arguments.
  std::array<Type, 4> params{};
};

// Returns the first overload of `name` that accepts `args` (abstract
// arguments converted the cheapest way), or nullopt.
std::optional<BuiltinMatch> match_builtin(std::string_view name,
                                          std::span<const Type> args);

// Returns the result type of `l op r` or `op e` by the operator rules, or
// nullopt when no rule accepts the operand types.
std::optional<Type> binary_result(BinOp op, const Type& l, const Type& r);
std::optional<Type> unary_result(UnOp op, const Type& e);

std::string_view op_text(BinOp op);
std::string_view op_text(UnOp op);

}  // namespace core::media::wgsl
