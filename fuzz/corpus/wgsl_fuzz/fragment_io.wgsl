struct In { @builtin(position) p: vec4<f32>, @location(1) @interpolate(flat) k: u32 }
struct Out { @location(0) c: vec4<f32>, @builtin(frag_depth) d: f32 }
@fragment fn fs(i: In) -> Out { return Out(i.p, f32(i.k)); }
