/*
 * Checks the WGSL parser from the outside: each test hands source text to parse_module and looks
 * at the module or the error that comes back. Expression shapes are compared as text, with one
 * helper wrapping an expression in a tiny function and another printing the parsed tree in prefix
 * form. Declarations are checked field by field, and refused sources by exact message, line and
 * column. The last test feeds very deep input and expects an ordinary error rather than a crash.
 */
#include "core/media/wgsl_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace core::media::wgsl {
namespace {

// Writes an expression tree in prefix form, e.g. "(& (<< i 1u) 2u)".
std::string sexpr(const Expr& e) {
  switch (e.kind) {
    case ExprKind::IntLit:
      // The suffix is a single character, with zero meaning none: value 2 with suffix 'u' prints
      // "2u", without it "2".
      return std::to_string(e.int_value) +
             (e.suffix ? std::string(1, e.suffix) : "");
    // Float literals all print alike, so these trees show where a float stands but not its value:
    // 1.0 and 2.0 give the same text.
    case ExprKind::FloatLit:
      return "float";
    case ExprKind::BoolLit:
      return e.bool_value ? "true" : "false";
    case ExprKind::Ident:
      return e.name;
    case ExprKind::Unary:
      // Only Neg and Not are tested, so a further unary operator would print as "~" until it gets
      // its own branch here.
      return "(" +
             std::string(e.un_op == UnOp::Neg   ? "-"
                         : e.un_op == UnOp::Not ? "!"
                                                : "~") +
             " " + sexpr(*e.kids[0]) + ")";
    case ExprKind::Member:
      return "(. " + sexpr(*e.kids[0]) + " " + e.name + ")";
    case ExprKind::Index:
      return "([] " + sexpr(*e.kids[0]) + " " + sexpr(*e.kids[1]) + ")";
    case ExprKind::Call: {
      std::string s = "(call " + e.name;
      // Prints just the outer name of each template argument. A nested one such as vec2<vec2<f32>>
      // would lose its inner f32.
      for (const TypeExpr& a : e.callee.args) s += "<" + a.name + ">";
      for (const ExprPtr& k : e.kids) s += " " + sexpr(*k);
      return s + ")";
    }
    case ExprKind::Binary: {
      // Indexed by the numeric value of bin_op, so the strings must stay in the enumerators'
      // order. An operator added to the enum but not here would shift the names or read past the
      // end of the array.
      static const char* const kOps[] = {"+",  "-",  "*",  "/",  "%",  "&",
                                         "|",  "^",  "<<", ">>", "&&", "||",
                                         "==", "!=", "<",  "<=", ">",  ">="};
      return std::string("(") + kOps[static_cast<int>(e.bin_op)] + " " +
             sexpr(*e.kids[0]) + " " + sexpr(*e.kids[1]) + ")";
    }
  }
  return "?";
}

// Parses `fn f() { _ = EXPR; }` and returns the tree of EXPR.
std::string tree(std::string_view expr) {
  // A parse failure comes back as text starting with "error", which lets a case table expect a
  // refusal in the same column as a tree. On success, the first statement of the first function is
  // the assignment, and its expr is the right-hand side.
  auto m = parse_module("fn f() { _ = " + std::string(expr) + "; }");
  if (!m) return "error: " + m.error().message;
  return sexpr(*m->functions.at(0).body.at(0)->expr);
}

TEST(WgslParserTest, FollowsTheExpressionGrammar) {
  // The pairs pin down grouping. In "a + b * c - d" the product binds first and the rest groups
  // from the left, giving (- (+ a (* b c)) d). In "-a.b[2].x" the postfix steps bind tighter than
  // the minus, so the negation ends up outermost.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a + b * c - d", "(- (+ a (* b c)) d)"},
      {"(i << 1u) & 2u", "(& (<< i 1u) 2u)"},
      {"a & b & c", "(& (& a b) c)"},
      {"x < y + 1 && !z || false", "error"},  // && and || need parentheses
      {"x < y + 1 && !z", "(&& (< x (+ y 1)) (! z))"},
      {"-a.b[2].x", "(- (. ([] (. a b) 2) x))"},
      {"vec4<f32>(v, 1.0)", "(call vec4<f32> v float)"},
      {"vec3(1)", "(call vec3 1)"},
      {"a >> 2u", "(>> a 2u)"},
      {"~a % 3", "(% (~ a) 3)"},
  };
  for (const auto& [src, want] : cases) {
    SCOPED_TRACE(src);
    const std::string got = tree(src);
    // The word "error" in the table is only a marker: any message is accepted, since exact wording
    // is checked by the table of rejected sources.
    if (want == "error")
      EXPECT_TRUE(got.starts_with("error")) << got;
    else
      EXPECT_EQ(got, want);
  }
}

TEST(WgslParserTest, ReadsDeclarationsWithAttributes) {
  // The source also exercises trailing commas, after the last struct member and after the only
  // parameter. Neither may add an empty entry, hence the counts of two members and one parameter
  // below.
  auto m = parse_module(R"(
    struct Out { @builtin(position) pos: vec4<f32>, @location(0) @interpolate(flat) id: u32, }
    @group(1) @binding(2) var<uniform> u: Out;
    @vertex fn main(@builtin(vertex_index) i: u32,) -> Out { var o: Out; return o; }
    fn g() -> @location(0) vec2<vec2<f32>> { }
  )");
  // The ASSERT forms leave the test at once, so a failed parse or a short list is never
  // dereferenced or indexed by the lines after it.
  ASSERT_TRUE(m.has_value()) << m.error().message;
  ASSERT_EQ(m->structs.size(), 1u);
  EXPECT_EQ(m->structs[0].members.size(), 2u);
  EXPECT_EQ(m->structs[0].members[1].attrs.size(), 2u);
  // An attribute argument is read through ident when it is a name, as here, and through value when
  // it is a number, as for @binding(2) below. Attributes keep their written order, so @interpolate
  // is entry 1 after @location.
  EXPECT_EQ(m->structs[0].members[1].attrs[1].args[0].ident, "flat");
  ASSERT_EQ(m->globals.size(), 1u);
  EXPECT_EQ(m->globals[0].address_space, "uniform");
  EXPECT_EQ(m->globals[0].attrs[1].args[0].value, 2u);
  ASSERT_EQ(m->functions.size(), 2u);
  EXPECT_EQ(m->functions[0].attrs[0].name, "vertex");
  EXPECT_EQ(m->functions[0].params.size(), 1u);
  // `>>` closes two template lists.
  ASSERT_TRUE(m->functions[1].return_type.has_value());
  // For vec2<vec2<f32>> the first at(0) reaches the inner vec2 and the second its f32, so a parser
  // that took `>>` as a shift would fail here.
  EXPECT_EQ(m->functions[1].return_type->args.at(0).args.at(0).name, "f32");
}

// One source that must be refused, with the whole expected message and its position. Lines and
// columns count from 1.
struct RejectCase {
  std::string_view src;
  std::uint32_t line, col;
  std::string_view message;
};
// The column is usually that of the token that cannot be accepted: in "fn f() { _ = a & b | c; }"
// the '|' is the 20th character. Some errors point to where the construct starts instead, such as
// column 10 for the statement "x + 1;". Input that ends early is reported one past its last
// character, so the eight characters of "fn f() {" give column 9.
const RejectCase kRejected[] = {
    {"fn f() { for (var i = 0; i < 4; i++) {} }", 1, 10,
     "unsupported: 'for' loops"},
    {"fn f() { while true {} }", 1, 10, "unsupported: 'while' loops"},
    {"fn f() { loop { break; } }", 1, 10, "unsupported: 'loop' statements"},
    {"fn f() { switch 1 { default {} } }", 1, 10,
     "unsupported: 'switch' statements"},
    {"fn f() { discard; }", 1, 10, "unsupported: 'discard' statements"},
    {"fn f() { const c = 1; }", 1, 10, "unsupported: 'const' declarations"},
    {"const c = 1;", 1, 1, "unsupported: 'const' declarations"},
    {"override o: f32;", 1, 1, "unsupported: 'override' declarations"},
    {"alias A = f32;", 1, 1, "unsupported: type aliases"},
    {"enable f16;", 1, 1, "unsupported: 'enable' directives"},
    {"var<private> a: array<f32, 4>;", 1, 17, "unsupported: type 'array'"},
    {"var<private> m: mat4x4<f32>;", 1, 17, "unsupported: type 'mat4x4'"},
    {"var<storage, read> b: f32;", 1, 14, "unsupported: access modes"},
    {"fn f() { var a = 1; let p = &a; }", 1, 29, "unsupported: pointers"},
    {"fn f() { _ = bitcast<u32>(1.0); }", 1, 14, "unsupported: bitcast"},
    {"@location(1 + 1) var x: f32;", 1, 13,
     "expected ')' after attribute arguments, found '+'"},
    {"fn f() { _ = a & b | c; }", 1, 20,
     "mixing '|' with the operators before it needs parentheses"},
    {"fn f() { _ = a & b == c; }", 1, 20,
     "mixing '==' with the operators before it needs parentheses"},
    {"fn f() { _ = a < b < c; }", 1, 20,
     "mixing '<' with the operators before it needs parentheses"},
    {"fn f() { _ = a << b << c; }", 1, 21,
     "mixing '<<' with the operators before it needs parentheses"},
    {"fn f() { _ = a || b && c; }", 1, 21,
     "mixing '&&' with the operators before it needs parentheses"},
    {"fn f() { let x = 1 }", 1, 20,
     "expected ';' after the declaration, found '}'"},
    {"fn f() { let x; }", 1, 15,
     "expected '=' ('let' needs an initializer), found ';'"},
    {"fn f() { x + 1; }", 1, 10,
     "expected an assignment, increment or function call"},
    {"fn f() { if true return; }", 1, 18,
     "expected '{' after the condition, found 'return'"},
    {"fn f() {", 1, 9, "expected '}', found end of source"},
    {"fn f() -> f32;", 1, 14,
     "expected '{' to open the function body, found ';'"},
    {"fn class() {}", 1, 4, "'class' is a reserved word"},
    {"fn f() { let __x = 1; }", 1, 14,
     "names must not start with two underscores"},
    {"let x = 1;", 1, 1,
     "'let' declarations are only allowed inside functions"},
    {"@vertex struct S { a: f32 }", 1, 1,
     "attributes are not allowed on structs"},
    {"fn f() { _ = vec3<f32>; }", 1, 14, "type 'vec3' used as a value"},
    {"struct S { a: f32 b: f32 }", 1, 19,
     "expected '}' to close the struct body, found 'b'"},
    {"fn f() { _ = (1; }", 1, 16,
     "expected ')' to close the parenthesis, found ';'"},
    {"1", 1, 1, "expected a declaration, found '1'"},
};

TEST(WgslParserTest, RejectsWithPositionedDiagnostics) {
  for (const RejectCase& c : kRejected) {
    SCOPED_TRACE(c.src);
    auto m = parse_module(c.src);
    // If a source is wrongly accepted there is no error to read, so the test stops here and later
    // rows are not run. A wrong message or position only marks the row as failed and the loop goes
    // on.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message, c.message);
    EXPECT_EQ(m.error().loc.line, c.line);
    EXPECT_EQ(m.error().loc.col, c.col);
  }
}

TEST(WgslParserTest, BoundsNestingInsteadOfExhaustingTheStack) {
  // Repeats the opening text n times, then the middle, then the closing text n times: "(", "1",
  // ")" with n = 2 gives "((1))". An empty closing text suits prefix operators.
  auto nested = [](std::string open, std::string mid, std::string close,
                   int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += mid;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  // One input for each way the grammar can nest here: parentheses, unary operators, blocks, if
  // statements and template lists. A recursive path without a depth check would use up the stack
  // instead of returning the shared message.
  const std::string deep[] = {
      "fn f() { _ = " + nested("(", "1", ")", 5000) + "; }",
      "fn f() { _ = " + nested("!", "true", "", 5000) + "; }",
      "fn f() " + nested("{", "", "}", 5000),
      "fn f() { " + nested("if true {", "", "}", 5000) + " }",
      "var<private> v: " + nested("vec2<", "f32", ">", 5000) + ";",
  };
  for (const std::string& src : deep) {
    auto m = parse_module(src);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message, "source is nested too deeply");
  }
  // A long flat chain builds a deep tree without recursing in the parser.
  std::string chain = "fn f() { _ = 1";
  // Addition groups to the left, so each new term puts the whole chain so far one level lower, and
  // 5000 terms make a tree about 5000 levels deep. That limit is separate from the one on source
  // nesting and has its own message.
  for (int i = 0; i < 5000; ++i) chain += " + 1";
  auto m = parse_module(chain + "; }");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "expression is nested too deeply");
  // Just inside the limits parses.
  EXPECT_TRUE(
      parse_module("fn f() { _ = " + nested("(", "1", ")", 60) + "; }"));
}

}  // namespace
}  // namespace core::media::wgsl
