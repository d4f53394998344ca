@compute @workgroup_size(8, 8) fn main(@builtin(global_invocation_id) id: vec3<u32>) { var i = id.x; i++; i <<= 1u; _ = i; }
