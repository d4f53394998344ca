@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var s: sampler;
fn helper(k: f32) -> vec4<f32> { if k > 0.0 { return textureSample(t, s, vec2<f32>(k)); } return vec4<f32>(); }
@fragment fn main(@location(0) uv: vec2<f32>) -> @location(0) vec4<f32> { var k = 1.0; if uv.y > 0.0 { k = 2.0; } return helper(k) + textureLoad(t, vec2<i32>(1, 2), 0); }
