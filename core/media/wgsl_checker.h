// Validator of the WGSL subset: resolves names and types over a parsed
// module and applies the language's rules (declarations and scopes,
// expression and call typing, assignments, returns, resource bindings,
// entry-point attributes and inputs/outputs, struct layout, recursion, and
// the uniformity of implicit-derivative texture sampling).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/expected.h"
#include "core/media/wgsl_ast.h"
#include "core/media/wgsl_diagnostic.h"

namespace core::media::wgsl {

enum class Stage : std::uint8_t { Vertex, Fragment, Compute };

// Host-shareable layout of one struct, as the uniform address space sees it.
struct MemberLayout {
  std::string name;
  std::string type;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};
struct StructLayout {
  std::string name;
  std::vector<MemberLayout> members;
  std::uint32_t size = 0;
  std::uint32_t align = 0;
};

struct ResourceBinding {
  std::string name;
  std::uint32_t group = 0;
  std::uint32_t binding = 0;
  std::string type;           // e.g. "texture_2d<f32>"
  std::string address_space;  // "uniform", or empty for textures and samplers
};

struct EntryPoint {
  std::string name;
  Stage stage = Stage::Vertex;
};

// What validation learnt about a valid module.
struct ModuleInfo {
  std::vector<StructLayout> structs;  // in declaration order
  std::vector<ResourceBinding> resources;
  std::vector<EntryPoint> entry_points;
};

// Validates `m` with every check enabled. Returns the first error found as a
// diagnostic at the offending source position.
[[nodiscard]] Expected<ModuleInfo, Diagnostic> check_module(const Module& m);

}  // namespace core::media::wgsl
