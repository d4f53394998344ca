// The studio compositor's WGSL source, carried by the core, and the check
// that proves this copy well formed. Nothing in the core renders with it.
#pragma once

#include <string>
#include <string_view>

#include "core/common/expected.h"

namespace core::media {

// The compositor program: a full-screen-triangle vertex stage and a fragment
// stage that applies the studio effects to one camera frame, reading
// `StudioFxUniforms` at @group(0) @binding(0).
extern const std::string_view COMPOSITOR_SHADER_SOURCE;

// Why a shader source failed its check; `text` is the front end's
// diagnostic rendered against the source ("wgsl:LINE:COL: message", then
// the source line and a caret).
struct CompositorShaderError {
  enum class Kind {
    Parse,       // tokenizing or parsing failed
    Validation,  // the module parsed but breaks a rule of the language
  };
  Kind kind;
  std::string text;

  static CompositorShaderError parse(std::string text) {
    return {Kind::Parse, std::move(text)};
  }
  static CompositorShaderError validation(std::string text) {
    return {Kind::Validation, std::move(text)};
  }
  bool operator==(const CompositorShaderError&) const = default;
};

// Parses and validates COMPOSITOR_SHADER_SOURCE with every check enabled;
// the module is freed before returning. Runs on the caller's thread.
[[nodiscard]] Expected<void, CompositorShaderError>
validate_compositor_shader();

// The same check for any WGSL text.
[[nodiscard]] Expected<void, CompositorShaderError> validate_shader_source(
    std::string_view source);

}  // namespace core::media
