var<private> a = vec4(1, 2.5, 0x1F, 3e-2);
var<private> b: u32 = 4294967295u;
fn f(x: i32) -> i32 { /* nested /* comment */ */ return (x % 3) + (~x & 0xff) + -2147483648; }
