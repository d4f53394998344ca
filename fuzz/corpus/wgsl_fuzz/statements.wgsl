struct S { a: f32, b: vec2<f32> }
fn f(n: i32) -> S { var i = n; if i > 3 { return S(); } else if i < 0 { let i = 5; _ = i; } else { i -= 2; } var s = S(1.0, vec2(2.0)); s.b.y = f32(i); s.b = s.b.yx * select(1.0, 2.0, i == 0); return s; }
