// Vantorelix Studio compositor: one pass over a camera frame applying the
// privacy slate, mirror, digital zoom and pan, matte-based background blur,
// colour grade and 3D look-up table.

struct StudioFxUniforms {
  exposure_ev: f32,
  contrast: f32,
  saturation: f32,
  temperature: f32,
  tint: f32,
  bokeh_strength: f32,
  zoom: f32,
  lut_intensity: f32,
  pan_x: f32,
  pan_y: f32,
  mirror_x: u32,
  mirror_y: u32,
  privacy_shutter: u32,
  has_lut: u32,
  has_matte: u32,
  _pad: u32,
};

@group(0) @binding(0) var<uniform> fx: StudioFxUniforms;
@group(0) @binding(1) var linear_sampler: sampler;
@group(0) @binding(2) var input_frame: texture_2d<f32>;
@group(0) @binding(3) var lut_3d: texture_3d<f32>;
@group(0) @binding(4) var ai_matte: texture_2d<f32>;

struct VsOut {
  @builtin(position) clip_pos: vec4<f32>,
  @location(0) uv: vec2<f32>,
};

// Three vertices, no vertex buffer: one triangle that covers the target.
@vertex
fn vs_fullscreen(@builtin(vertex_index) i: u32) -> VsOut {
  let x = f32((i << 1u) & 2u);
  let y = f32(i & 2u);
  var out: VsOut;
  out.clip_pos = vec4<f32>(2.0 * x - 1.0, 1.0 - 2.0 * y, 0.0, 1.0);
  out.uv = vec2<f32>(x, y);
  return out;
}

@fragment
fn fs_studio_compose(frag: VsOut) -> @location(0) vec4<f32> {
  if (fx.privacy_shutter != 0u) {
    return vec4<f32>(0.043, 0.055, 0.078, 1.0);  // #0B0E14
  }

  var uv = frag.uv;
  if (fx.mirror_x != 0u) {
    uv.x = 1.0 - uv.x;
  }
  if (fx.mirror_y != 0u) {
    uv.y = 1.0 - uv.y;
  }

  // Zoom about the centre, then pan.
  let inv = 1.0 / max(fx.zoom, 1.0);
  uv = (uv - 0.5) * inv + 0.5 + vec2<f32>(fx.pan_x, fx.pan_y);
  uv = clamp(uv, vec2<f32>(0.0), vec2<f32>(1.0));

  let sharp = textureSample(input_frame, linear_sampler, uv).rgb;
  var rgb = sharp;
  if (fx.has_matte != 0u && fx.bokeh_strength > 0.01) {
    let alpha = clamp(textureSample(ai_matte, linear_sampler, uv).r, 0.0, 1.0);
    let background = sample_bokeh_background(uv, fx.bokeh_strength);
    rgb = background * (1.0 - alpha) + sharp * alpha;
  }

  rgb = apply_color_grade(rgb);

  if (fx.has_lut != 0u && fx.lut_intensity > 0.001) {
    let lut = textureSample(lut_3d, linear_sampler, rgb).rgb;
    let k = clamp(fx.lut_intensity, 0.0, 1.0);
    rgb = rgb * (1.0 - k) + lut * k;
  }

  return vec4<f32>(rgb, 1.0);
}

fn apply_color_grade(color: vec3<f32>) -> vec3<f32> {
  var c = color * exp2(clamp(fx.exposure_ev, -4.0, 4.0));
  c = c * vec3<f32>(1.0 + 0.18 * fx.temperature,
                    1.0 + 0.12 * fx.tint,
                    1.0 - 0.18 * fx.temperature);
  c = (c - 0.5) * clamp(fx.contrast, 0.2, 2.5) + 0.5;
  // Saturation keeps the Rec. 709 luminance.
  let luma = dot(c, vec3<f32>(0.2126, 0.7152, 0.0722));
  c = luma + (c - luma) * clamp(fx.saturation, 0.0, 2.5);
  return clamp(c, vec3<f32>(0.0), vec3<f32>(1.0));
}

// Nine taps: the centre, four on the axes and four on the diagonals.
fn sample_bokeh_background(uv: vec2<f32>, radius: f32) -> vec3<f32> {
  let r = radius * 0.012;
  let d = 0.7 * r;
  var sum = textureSample(input_frame, linear_sampler, uv).rgb;
  sum += textureSample(input_frame, linear_sampler, uv + vec2<f32>(r, 0.0)).rgb;
  sum += textureSample(input_frame, linear_sampler, uv + vec2<f32>(-r, 0.0)).rgb;
  sum += textureSample(input_frame, linear_sampler, uv + vec2<f32>(0.0, r)).rgb;
  sum += textureSample(input_frame, linear_sampler, uv + vec2<f32>(0.0, -r)).rgb;
  sum += textureSample(input_frame, linear_sampler, uv + vec2<f32>(d, d)).rgb;
  sum += textureSample(input_frame, linear_sampler, uv + vec2<f32>(-d, d)).rgb;
  sum += textureSample(input_frame, linear_sampler, uv + vec2<f32>(d, -d)).rgb;
  sum += textureSample(input_frame, linear_sampler, uv + vec2<f32>(-d, -d)).rgb;
  return sum / 9.0;
}
