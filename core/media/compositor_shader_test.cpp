/*
 * Checks the built-in compositor shader three ways: its text passes validation, the parsed module
 * has the expected uniform layout, bindings and entry points, and its declarations appear in a
 * fixed order. The failure tests take a copy of the shader with one edit made by with_replaced,
 * pass it to validate_shader_source and compare the kind or text of the error. They depend on the
 * exact wording and spacing of the shader, so changing a shader line quoted here means changing
 * its test too.
 */
#include "core/media/compositor_shader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/media/wgsl_checker.h"
#include "core/media/wgsl_parser.h"

namespace core::media {
namespace {

// Replaces the first match only. A missing `from` is recorded as a failure without stopping the
// test, and the shader comes back unedited; the guard is needed because std::string::replace
// throws when given npos.
std::string with_replaced(std::string_view from, std::string_view to) {
  std::string s(COMPOSITOR_SHADER_SOURCE);
  const std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(CompositorShaderTest, BuiltInSourcePassesTheCheck) {
  auto r = validate_compositor_shader();
  EXPECT_TRUE(r.has_value()) << r.error().text;
}

TEST(CompositorShaderTest, DeclaresTheUniformRecordBindingsAndEntryPoints) {
  auto module = wgsl::parse_module(COMPOSITOR_SHADER_SOURCE);
  ASSERT_TRUE(module.has_value());
  auto info = wgsl::check_module(*module);
  ASSERT_TRUE(info.has_value());

  const wgsl::StructLayout& fx = info->structs.at(0);
  EXPECT_EQ(fx.name, "StudioFxUniforms");
  // Order and types fix the layout: each field is a 4-byte scalar, so mirror_x, at index 10, must
  // sit at offset 40.
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"exposure_ev", "f32"},
      {"contrast", "f32"},
      {"saturation", "f32"},
      {"temperature", "f32"},
      {"tint", "f32"},
      {"bokeh_strength", "f32"},
      {"zoom", "f32"},
      {"lut_intensity", "f32"},
      {"pan_x", "f32"},
      {"pan_y", "f32"},
      {"mirror_x", "u32"},
      {"mirror_y", "u32"},
      {"privacy_shutter", "u32"},
      {"has_lut", "u32"},
      {"has_matte", "u32"},
      {"_pad", "u32"},
  };
  // This has to be fatal: the loop runs over the shader's members and indexes `fields`, so a
  // longer struct would read past the table.
  ASSERT_EQ(fx.members.size(), std::size(fields));
  for (std::size_t i = 0; i < fx.members.size(); ++i) {
    SCOPED_TRACE(fields[i].first);
    EXPECT_EQ(fx.members[i].name, fields[i].first);
    EXPECT_EQ(fx.members[i].type, fields[i].second);
    EXPECT_EQ(fx.members[i].offset, 4 * i);  // no padding between fields
  }
  // The fifteen fields before _pad end at byte 60, and _pad fills the last four.
  EXPECT_EQ(fx.size, 64u);

  struct Binding {
    std::string_view name, type, space;
  };
  // The position in this table is also the expected binding number: lut_3d is the fourth row and
  // must be at @binding(3).
  const Binding bindings[] = {
      {"fx", "StudioFxUniforms", "uniform"},  {"linear_sampler", "sampler", ""},
      {"input_frame", "texture_2d<f32>", ""}, {"lut_3d", "texture_3d<f32>", ""},
      {"ai_matte", "texture_2d<f32>", ""},
  };
  ASSERT_EQ(info->resources.size(), std::size(bindings));
  for (std::size_t i = 0; i < info->resources.size(); ++i) {
    const wgsl::ResourceBinding& r = info->resources[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.name, bindings[i].name);
    EXPECT_EQ(r.group, 0u);
    EXPECT_EQ(r.binding, i);
    EXPECT_EQ(r.type, bindings[i].type);
    EXPECT_EQ(r.address_space, bindings[i].space);
  }

  const wgsl::StructLayout& vs_out = info->structs.at(1);
  EXPECT_EQ(vs_out.name, "VsOut");
  ASSERT_EQ(vs_out.members.size(), 2u);
  EXPECT_EQ(vs_out.members[0].name, "clip_pos");
  EXPECT_EQ(vs_out.members[0].type, "vec4<f32>");
  EXPECT_EQ(vs_out.members[1].name, "uv");
  EXPECT_EQ(vs_out.members[1].type, "vec2<f32>");

  ASSERT_EQ(info->entry_points.size(), 2u);
  EXPECT_EQ(info->entry_points[0].name, "vs_fullscreen");
  EXPECT_EQ(info->entry_points[0].stage, wgsl::Stage::Vertex);
  EXPECT_EQ(info->entry_points[1].name, "fs_studio_compose");
  EXPECT_EQ(info->entry_points[1].stage, wgsl::Stage::Fragment);
}

TEST(CompositorShaderTest, OpensWithACommentThenDeclaresInOrder) {
  const std::string_view src = COMPOSITOR_SHADER_SOURCE;
  EXPECT_TRUE(src.starts_with("//"));
  // The items include `struct`, `var` or `fn` because find returns the first match, and a bare
  // name could match an earlier use instead of the declaration.
  const std::string_view order[] = {
      "struct StudioFxUniforms",
      "var<uniform> fx",
      "var linear_sampler",
      "var input_frame",
      "var lut_3d",
      "var ai_matte",
      "struct VsOut",
      "fn vs_fullscreen",
      "fn fs_studio_compose",
      "fn apply_color_grade",
      "fn sample_bokeh_background",
  };
  // Starting at 0 works because the source opens with a comment, so even the first item lies above
  // position 0.
  std::size_t last = 0;
  for (std::string_view item : order) {
    SCOPED_TRACE(item);
    const std::size_t at = src.find(item);
    // npos is the largest size_t, so without this fatal check a missing item would pass the order
    // comparison below.
    ASSERT_NE(at, std::string_view::npos);
    EXPECT_GT(at, last);
    last = at;
  }
}

TEST(CompositorShaderTest,
     UndeclaredIdentifierFailsValidationAgainstTheSource) {
  // `one` is a well-formed name that nothing declares, so the text still parses and the error has
  // to come from validation.
  const std::string src = with_replaced("let inv = 1.0 / max(fx.zoom, 1.0);",
                                        "let inv = 1.0 / max(fx.zoom, one);");
  auto r = validate_shader_source(src);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CompositorShaderError::Kind::Validation);
  // Line and column of `one`, then the line itself and a caret under it.
  std::size_t line = 1, line_start = 0;
  const std::size_t at = src.find("one);");
  for (std::size_t i = 0; i < at; ++i)
    if (src[i] == '\n') ++line, line_start = i + 1;
  const std::size_t col = at - line_start + 1;
  const std::string text =
      src.substr(line_start, src.find('\n', at) - line_start);
  EXPECT_EQ(r.error().text, "wgsl:" + std::to_string(line) + ":" +
                                std::to_string(col) +
                                ": unresolved identifier 'one'\n" + text +
                                "\n" + std::string(col - 1, ' ') + "^");
}

TEST(CompositorShaderTest, SyntaxErrorFailsAsParse) {
  // Without the semicolon the parser reads on to the next token, the `if` of the following
  // statement, and names it in the message.
  auto r = validate_shader_source(
      with_replaced("var rgb = sharp;", "var rgb = sharp"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CompositorShaderError::Kind::Parse);
  EXPECT_NE(
      r.error().text.find(": expected ';' after the declaration, found 'if'"),
      std::string::npos)
      << r.error().text;
  EXPECT_TRUE(r.error().text.starts_with("wgsl:"));
}

TEST(CompositorShaderTest, BrokenVariantsOfTheShaderFail) {
  // Each edit breaks one rule that the shader relies on.
  struct Edit {
    std::string_view from, to, message;
  };
  // Most edits still parse and break a typing, binding or flow rule. For example, fx.has_lut is
  // the same for the whole draw while frag.uv.x differs between fragments, so branching on it
  // makes the control flow non-uniform.
  const Edit edits[] = {
      {"@binding(4) var ai_matte", "@binding(3) var ai_matte",
       "@group(0) @binding(3) of 'ai_matte' is already used by 'lut_3d'"},
      {"return sum / 9.0;", "return sum / 9u;",
       "no matching overload for operator '/' (vec3<f32>, u32)"},
      {"uv = clamp(uv, vec2<f32>(0.0), vec2<f32>(1.0));",
       "uv = clamp(uv, 0.0, 1.0);",
       "no matching overload for 'clamp(vec2<f32>, abstract-float, "
       "abstract-float)'"},
      {"@builtin(position) clip_pos", "@location(1) clip_pos",
       "vertex entry point 'vs_fullscreen' must return the 'position' builtin"},
      {"if (fx.has_lut != 0u", "if (frag.uv.x != 0.0",
       "'textureSample' must only be called from uniform control flow"},
      {"return clamp(c, vec3<f32>(0.0), vec3<f32>(1.0));\n}", "}",
       "missing return at the end of function 'apply_color_grade'"},
      {"let x = f32((i << 1u) & 2u);", "let x = f32(i << 1u & 2u);",
       "mixing '&' with the operators before it needs parentheses"},
      {"_pad: u32,", "_pad: u32, extra: bool,",
       "type 'StudioFxUniforms' cannot be used in the uniform address space: "
       "it "
       "holds a bool"},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.to);
    auto r = validate_shader_source(with_replaced(e.from, e.to));
    ASSERT_FALSE(r.has_value());
    const std::string first_line =
        r.error().text.substr(0, r.error().text.find('\n'));
    EXPECT_TRUE(first_line.starts_with("wgsl:")) << first_line;
    // Only the end is compared, because the line and column in front of the message move whenever
    // the shader is edited.
    EXPECT_TRUE(first_line.ends_with(e.message)) << first_line;
  }
}

}  // namespace
}  // namespace core::media
