/*
 * Builds the syntax tree by recursive descent over the token list from tokenize(). parse_module()
 * runs the lexer to the end, then Parser::module() picks a method by the first word of each
 * declaration, and the methods consume tokens through one shared index that moves forward and
 * never back. Declarations lead to block() and statement(), and these to expression(), whose
 * operands come from unary(). A grammar error throws ParseFailure from whatever depth it is found
 * at, and parse_module() turns that into the returned Diagnostic. Nest bounds the recursion and
 * sealed() the height of expression trees.
 */
#include "core/media/wgsl_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/media/wgsl_lexer.h"

namespace core::media::wgsl {
namespace {

// Carries the diagnostic from fail() up to parse_module(); it does not leave this file.
struct ParseFailure {
  Diagnostic d;
};

// Words that start grammar outside the subset, with what to call them.
struct Unsupported {
  std::string_view word;
  std::string_view what;
};
// Matched against the first word of a statement, before the word could reach the expression parser
// and be reported as merely reserved.
constexpr Unsupported kUnsupportedStatements[] = {
    {"for", "'for' loops"},
    {"while", "'while' loops"},
    {"loop", "'loop' statements"},
    {"switch", "'switch' statements"},
    {"break", "'break' statements"},
    {"continue", "'continue' statements"},
    {"continuing", "'continuing' blocks"},
    {"discard", "'discard' statements"},
    {"const", "'const' declarations"},
    {"const_assert", "'const_assert'"},
};
// Matched at module level after any attributes, so the unsupported message wins over complaints
// about what precedes or follows the word.
constexpr Unsupported kUnsupportedGlobals[] = {
    {"const", "'const' declarations"},
    {"override", "'override' declarations"},
    {"alias", "type aliases"},
    {"enable", "'enable' directives"},
    {"requires", "'requires' directives"},
    {"diagnostic", "'diagnostic' directives"},
    {"const_assert", "'const_assert'"},
};

// Identifiers the language keeps for itself (keywords and reserved words).
constexpr std::string_view kReserved[] = {
    "alias",
    "break",
    "case",
    "const",
    "const_assert",
    "continue",
    "continuing",
    "default",
    "diagnostic",
    "discard",
    "else",
    "enable",
    "false",
    "fn",
    "for",
    "if",
    "let",
    "loop",
    "override",
    "requires",
    "return",
    "struct",
    "switch",
    "true",
    "var",
    "while",
    "NULL",
    "Self",
    "abstract",
    "active",
    "alignas",
    "alignof",
    "as",
    "asm",
    "asm_fragment",
    "async",
    "attribute",
    "auto",
    "await",
    "become",
    "cast",
    "catch",
    "class",
    "co_await",
    "co_return",
    "co_yield",
    "coherent",
    "column_major",
    "common",
    "compile",
    "compile_fragment",
    "concept",
    "const_cast",
    "consteval",
    "constexpr",
    "constinit",
    "crate",
    "debugger",
    "decltype",
    "delete",
    "demote",
    "demote_to_helper",
    "do",
    "dynamic_cast",
    "enum",
    "explicit",
    "export",
    "extends",
    "extern",
    "external",
    "fallthrough",
    "filter",
    "final",
    "finally",
    "friend",
    "from",
    "fxgroup",
    "get",
    "goto",
    "groupshared",
    "highp",
    "impl",
    "implements",
    "import",
    "inline",
    "instanceof",
    "interface",
    "layout",
    "lowp",
    "macro",
    "macro_rules",
    "match",
    "mediump",
    "meta",
    "mod",
    "module",
    "move",
    "mut",
    "mutable",
    "namespace",
    "new",
    "nil",
    "noexcept",
    "noinline",
    "nointerpolation",
    "non_coherent",
    "noncoherent",
    "noperspective",
    "null",
    "nullptr",
    "of",
    "operator",
    "package",
    "packoffset",
    "partition",
    "pass",
    "patch",
    "pixelfragment",
    "precise",
    "precision",
    "premerge",
    "priv",
    "protected",
    "pub",
    "public",
    "readonly",
    "ref",
    "regardless",
    "register",
    "reinterpret_cast",
    "require",
    "resource",
    "restrict",
    "self",
    "set",
    "shared",
    "sizeof",
    "smooth",
    "snorm",
    "static",
    "static_assert",
    "static_cast",
    "std",
    "subroutine",
    "super",
    "target",
    "template",
    "this",
    "thread_local",
    "throw",
    "trait",
    "try",
    "type",
    "typedef",
    "typeid",
    "typename",
    "typeof",
    "union",
    "unless",
    "unorm",
    "unsafe",
    "unsized",
    "use",
    "using",
    "varying",
    "virtual",
    "volatile",
    "wgsl",
    "where",
    "with",
    "writeonly",
    "yield",
};

bool is_reserved(std::string_view w) {
  // The table is grouped by meaning and not sorted, while binary_search needs sorted input. The
  // sorted copy is built once, on the first call, so words can be added to the table in any order.
  static const std::vector<std::string_view> sorted = [] {
    std::vector<std::string_view> v(std::begin(kReserved), std::end(kReserved));
    std::sort(v.begin(), v.end());
    return v;
  }();
  return std::binary_search(sorted.begin(), sorted.end(), w);
}

// Type generators whose `<` opens a template list inside expressions.
bool is_template_generator(std::string_view n) {
  return n == "vec2" || n == "vec3" || n == "vec4" || n == "array" ||
         n == "ptr" || n == "atomic" || n.starts_with("mat") ||
         n.starts_with("texture_");
}

bool is_unsupported_type(std::string_view n) {
  if (n == "array" || n == "ptr" || n == "atomic" || n == "f16" ||
      n == "binding_array" || n == "texture_external" ||
      n.starts_with("texture_storage_") || n.starts_with("texture_depth_"))
    return true;
  // Matches the shape of `mat2x2`, six characters with the `x` at index 4. The next line does the
  // same for seven characters, as in `mat2x2f`.
  if (n.size() == 6 && n.starts_with("mat") && n[4] == 'x') return true;
  if (n.size() == 7 && n.starts_with("mat") && n[4] == 'x') return true;
  return false;
}

// Parses one token list, once. Keywords arrive from the lexer as Ident tokens, so the methods
// recognize them by comparing text. A method that parses a keyword construct is mostly entered
// with that keyword still unread and consumes it itself.
class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

  // Structs, globals and functions go into separate lists, so their source order is kept within a
  // kind but not between kinds.
  Module module() {
    Module m;
    while (!at(Tok::Eof)) {
      if (accept(Tok::Semicolon)) continue;
      // Attributes come before the keyword, so they are read before the kind of declaration is
      // known and then handed to the method that stores them.
      std::vector<Attribute> attrs = attributes();
      const Token& k = peek();
      if (k.kind != Tok::Ident)
        fail(k.loc, fmt::format("expected a declaration, found {}", what(k)));
      for (const Unsupported& u : kUnsupportedGlobals)
        if (k.text == u.word)
          fail(k.loc, fmt::format("unsupported: {}", u.what));
      if (k.text == "struct") {
        if (!attrs.empty())
          fail(attrs.front().loc, "attributes are not allowed on structs");
        m.structs.push_back(struct_decl());
      } else if (k.text == "var") {
        m.globals.push_back(global_var(std::move(attrs)));
      } else if (k.text == "fn") {
        m.functions.push_back(function(std::move(attrs)));
      } else if (k.text == "let") {
        fail(k.loc, "'let' declarations are only allowed inside functions");
      } else {
        fail(k.loc, fmt::format("expected a declaration, found {}", what(k)));
      }
    }
    return m;
  }

 private:
  // Being noreturn, it lets callers go on as if the check had passed and end a branch without a
  // return value. It is static so that sealed(), check_name() and other static helpers can use it.
  [[noreturn]] static void fail(SourceLoc at, std::string msg) {
    throw ParseFailure{Diagnostic{at, std::move(msg)}};
  }

  // Bounds recursion: every recursive production holds one.
  class Nest {
   public:
    Nest(Parser& p, SourceLoc at) : p_(p) {
      // The count is raised before the test, so 64 live Nest objects are accepted and the 65th
      // fails.
      if (++p_.nesting_ > MAX_NESTING) fail(at, "source is nested too deeply");
    }
    ~Nest() { --p_.nesting_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& p_;
  };

  const Token& peek(std::size_t ahead = 0) const {
    // Looking past the end yields the last token, which is Eof, so lookahead needs no bounds check
    // by the caller.
    return t_[std::min(i_ + ahead, t_.size() - 1)];
  }
  bool at(Tok k) const { return peek().kind == k; }
  bool at_word(std::string_view w) const {
    return peek().kind == Tok::Ident && peek().text == w;
  }
  const Token& next() {
    const Token& t = t_[i_];
    // Eof is not stepped over: at the end, repeated calls return the same Eof token. The returned
    // reference stays valid after the step, since the token list does not change size while
    // parsing.
    if (i_ + 1 < t_.size()) ++i_;
    return t;
  }
  bool accept(Tok k) {
    if (!at(k)) return false;
    next();
    return true;
  }
  static std::string what(const Token& t) {
    if (t.kind == Tok::Eof) return "end of source";
    return fmt::format("'{}'", t.text);
  }
  const Token& expect(Tok k, std::string_view context = {}) {
    // `context` is put between what was expected and what was found: `x.(` gives "expected an
    // identifier after '.', found '('".
    if (!at(k)) {
      std::string msg = fmt::format("expected '{}'", tok_name(k));
      if (k == Tok::Ident) msg = "expected an identifier";
      if (!context.empty()) msg += fmt::format(" {}", context);
      fail(peek().loc, fmt::format("{}, found {}", msg, what(peek())));
    }
    return next();
  }
  // A `>` that closes a template list; splits `>>` and `>=`.
  void expect_template_close() {
    Token& t = t_[i_];
    if (t.kind == Tok::Gt) {
      next();
      return;
    }
    if (t.kind == Tok::Shr || t.kind == Tok::Ge || t.kind == Tok::ShrEq) {
      // The lexer takes the longest match, so a closing `>` may arrive glued to what follows. One
      // `>` is cut off in place and the index stays put, leaving the rest for the caller. In
      // `a<b<c>>` the inner list turns `>>` into `>`, which the outer list then consumes; in `let
      // v: vec2<f32>= x;` the rest is the `=` of the declaration.
      t.kind = t.kind == Tok::Shr  ? Tok::Gt
               : t.kind == Tok::Ge ? Tok::Assign
                                   : Tok::Ge;
      // Text, column and offset move with the cut, so that a later error or node names the
      // remaining part and its true position.
      t.text.remove_prefix(1);
      ++t.loc.col;
      ++t.loc.offset;
      return;
    }
    fail(t.loc, fmt::format("expected '>' to close the template list, found {}",
                            what(t)));
  }

  // Returns a declared name, rejecting keywords and reserved words.
  std::string decl_name() {
    const Token& t = expect(Tok::Ident);
    check_name(t);
    return std::string(t.text);
  }
  static void check_name(const Token& t) {
    if (is_reserved(t.text))
      fail(t.loc, fmt::format("'{}' is a reserved word", t.text));
    // A lone `_` is accepted in one place, as the target of `_ = expr`, which statement() handles
    // without calling this check.
    if (t.text == "_") fail(t.loc, "'_' is not a valid name");
    if (t.text.starts_with("__"))
      fail(t.loc, "names must not start with two underscores");
  }

  // Returns an empty list when there is no `@`. Names and arguments are recorded as written,
  // without a check that the attribute exists or suits its place.
  std::vector<Attribute> attributes() {
    std::vector<Attribute> out;
    while (at(Tok::At)) {
      Attribute a;
      a.loc = next().loc;
      a.name = std::string(expect(Tok::Ident, "after '@'").text);
      if (accept(Tok::LParen)) {
        // Keeps `@a` and `@a()` apart, since both end with an empty argument list.
        a.has_parens = true;
        while (!at(Tok::RParen)) {
          const Token& v = peek();
          AttrArg arg;
          arg.loc = v.loc;
          if (v.kind == Tok::IntLit) {
            arg.is_int = true;
            arg.value = v.int_value;
            arg.suffix = v.suffix;
          } else if (v.kind == Tok::Ident) {
            arg.ident = std::string(v.text);
          } else {
            fail(v.loc,
                 "unsupported: attribute arguments other than identifiers "
                 "and integer literals");
          }
          next();
          a.args.push_back(std::move(arg));
          // A comma leads back to the loop test, which accepts a closing `)` there, so a trailing
          // comma is allowed. Without a comma the loop ends, and the expect() below reports
          // anything but `)`. Struct members, parameters and call arguments work the same way.
          if (!accept(Tok::Comma)) break;
        }
        expect(Tok::RParen, "after attribute arguments");
      }
      out.push_back(std::move(a));
    }
    return out;
  }

  TypeExpr type() {
    const Token& n = expect(Tok::Ident, "naming a type");
    // Template arguments are types themselves, so `a<b<c>>` holds three of these at its deepest
    // point.
    Nest nest(*this, n.loc);
    TypeExpr ty;
    ty.loc = n.loc;
    ty.name = std::string(n.text);
    // Checked before the template list is read, so the error is about the type's name and not
    // about something inside its brackets.
    if (is_unsupported_type(ty.name))
      fail(n.loc, fmt::format("unsupported: type '{}'", ty.name));
    if (accept(Tok::Lt)) {
      do {
        // For an inner list the closer can still be the first half of `>>`, as in `a<b<c,>>`.
        if (at(Tok::Gt) || at(Tok::Shr)) break;  // trailing comma
        ty.args.push_back(type());
      } while (accept(Tok::Comma));
      expect_template_close();
    }
    return ty;
  }

  StructDecl struct_decl() {
    StructDecl s;
    s.loc = next().loc;
    s.name = decl_name();
    expect(Tok::LBrace, "to open the struct body");
    while (!at(Tok::RBrace)) {
      StructMember m;
      m.attrs = attributes();
      // Taken after the attributes, so the position is that of the member's name.
      m.loc = peek().loc;
      m.name = decl_name();
      expect(Tok::Colon, "after the member name");
      m.type = type();
      s.members.push_back(std::move(m));
      if (!accept(Tok::Comma)) break;
    }
    expect(Tok::RBrace, "to close the struct body");
    return s;
  }

  // `<space>` after `var`, with access modes reported as unsupported.
  void address_space(std::string& space, SourceLoc& loc) {
    if (!accept(Tok::Lt)) return;
    const Token& s = expect(Tok::Ident, "naming an address space");
    space = std::string(s.text);
    loc = s.loc;
    // A comma directly before `>` is let through as a trailing comma; anything else after it would
    // be an access mode.
    if (accept(Tok::Comma) && !at(Tok::Gt))
      fail(peek().loc, "unsupported: access modes");
    expect_template_close();
  }

  GlobalVar global_var(std::vector<Attribute> attrs) {
    GlobalVar g;
    g.attrs = std::move(attrs);
    g.loc = next().loc;
    address_space(g.address_space, g.address_space_loc);
    g.name = decl_name();
    // Type and initializer are each optional to the parser: `var x;` is accepted with neither.
    if (accept(Tok::Colon)) g.type = type();
    if (accept(Tok::Assign)) g.init = expression();
    expect(Tok::Semicolon, "after the variable declaration");
    return g;
  }

  FunctionDecl function(std::vector<Attribute> attrs) {
    FunctionDecl f;
    f.attrs = std::move(attrs);
    f.loc = next().loc;
    f.name = decl_name();
    expect(Tok::LParen, "to open the parameter list");
    while (!at(Tok::RParen)) {
      Param p;
      p.attrs = attributes();
      p.loc = peek().loc;
      p.name = decl_name();
      expect(Tok::Colon, "after the parameter name");
      p.type = type();
      f.params.push_back(std::move(p));
      if (!accept(Tok::Comma)) break;
    }
    expect(Tok::RParen, "to close the parameter list");
    if (accept(Tok::Arrow)) {
      f.return_attrs = attributes();
      f.return_type = type();
    }
    // block() would refuse a missing brace too, but this check can say which brace was expected.
    if (!at(Tok::LBrace))
      fail(peek().loc, fmt::format("expected '{{' to open the function body, "
                                   "found {}",
                                   what(peek())));
    f.body = block(f.body_end);
    return f;
  }

  // Returns the statements between the braces and stores the position of the closing `}` in `end`.
  std::vector<StmtPtr> block(SourceLoc& end) {
    Nest nest(*this, peek().loc);
    expect(Tok::LBrace);
    std::vector<StmtPtr> body;
    while (!at(Tok::RBrace)) {
      // Without this test, statement() would run into Eof and complain about a missing expression
      // instead of the missing brace.
      if (at(Tok::Eof)) fail(peek().loc, "expected '}', found end of source");
      // Empty statements are dropped here and leave no node in the tree.
      if (accept(Tok::Semicolon)) continue;
      body.push_back(statement());
    }
    end = next().loc;
    return body;
  }

  // Chooses by the first token. What no keyword claims is read as an operand, and the token after
  // that operand decides between assignment, compound assignment, increment, decrement and call.
  StmtPtr statement() {
    auto s = std::make_unique<Stmt>();
    s->loc = peek().loc;
    if (at(Tok::LBrace)) {
      s->kind = StmtKind::Block;
      s->body = block(s->end_loc);
      return s;
    }
    if (at(Tok::At)) fail(peek().loc, "unsupported: statement attributes");
    for (const Unsupported& u : kUnsupportedStatements)
      if (at_word(u.word))
        fail(peek().loc, fmt::format("unsupported: {}", u.what));
    if (at_word("let")) {
      next();
      s->kind = StmtKind::Let;
      s->name = decl_name();
      if (accept(Tok::Colon)) s->type = type();
      expect(Tok::Assign, "('let' needs an initializer)");
      s->expr = expression();
      expect(Tok::Semicolon, "after the declaration");
      return s;
    }
    if (at_word("var")) {
      next();
      s->kind = StmtKind::Var;
      address_space(s->address_space, s->address_space_loc);
      s->name = decl_name();
      if (accept(Tok::Colon)) s->type = type();
      if (accept(Tok::Assign)) s->expr = expression();
      expect(Tok::Semicolon, "after the declaration");
      return s;
    }
    if (at_word("if")) return if_statement();
    if (at_word("return")) {
      next();
      s->kind = StmtKind::Return;
      if (!at(Tok::Semicolon)) s->expr = expression();
      expect(Tok::Semicolon, "after the return statement");
      return s;
    }
    // The lookahead keeps other uses of `_` out of this branch. No `lhs` is set, so code that
    // walks Assign statements must expect one without a target.
    if (at_word("_") && peek(1).kind == Tok::Assign) {
      next();
      next();
      s->kind = StmtKind::Assign;
      s->expr = expression();
      expect(Tok::Semicolon, "after the assignment");
      return s;
    }
    // Reads one operand and not a full expression, so in `a + b = c` the parse stops at `+` and
    // fails below. Whether the operand can be written to is not decided here: `1 = x` parses as an
    // assignment.
    ExprPtr target = unary();
    const Tok k = peek().kind;
    if (k == Tok::Assign) {
      next();
      s->kind = StmtKind::Assign;
      s->lhs = std::move(target);
      s->expr = expression();
    } else if (auto op = compound_op(k)) {
      next();
      s->kind = StmtKind::Compound;
      s->op = *op;
      s->lhs = std::move(target);
      s->expr = expression();
    } else if (k == Tok::PlusPlus || k == Tok::MinusMinus) {
      next();
      s->kind = k == Tok::PlusPlus ? StmtKind::Increment : StmtKind::Decrement;
      s->lhs = std::move(target);
    } else if (target->kind == ExprKind::Call && k == Tok::Semicolon) {
      s->kind = StmtKind::Call;
      s->expr = std::move(target);
    } else {
      fail(s->loc, "expected an assignment, increment or function call");
    }
    expect(Tok::Semicolon, "after the statement");
    return s;
  }

  // Maps a compound token to its plain operator, `+=` to Add for example. The empty result tells
  // statement() to try the next form.
  static std::optional<BinOp> compound_op(Tok k) {
    switch (k) {
      case Tok::PlusEq:
        return BinOp::Add;
      case Tok::MinusEq:
        return BinOp::Sub;
      case Tok::StarEq:
        return BinOp::Mul;
      case Tok::SlashEq:
        return BinOp::Div;
      case Tok::PercentEq:
        return BinOp::Mod;
      case Tok::AmpEq:
        return BinOp::And;
      case Tok::PipeEq:
        return BinOp::Or;
      case Tok::CaretEq:
        return BinOp::Xor;
      case Tok::ShlEq:
        return BinOp::Shl;
      case Tok::ShrEq:
        return BinOp::Shr;
      default:
        return std::nullopt;
    }
  }

  StmtPtr if_statement() {
    Nest nest(*this, peek().loc);
    auto s = std::make_unique<Stmt>();
    s->kind = StmtKind::If;
    s->loc = next().loc;
    // The condition needs no parentheses, because `{` cannot continue an expression and so ends
    // it: `if a < b {` and `if (a < b) {` give the same tree.
    s->expr = expression();
    if (!at(Tok::LBrace))
      fail(peek().loc,
           fmt::format("expected '{{' after the condition, found {}",
                       what(peek())));
    // `end_loc` is the closing brace of the first branch, even when an else follows.
    s->body = block(s->end_loc);
    if (at_word("else")) {
      next();
      // From here `else_body` gets exactly one statement: a nested If for `else if`, otherwise a
      // Block, which may be empty.
      s->has_else = true;
      if (at_word("if")) {
        // The outer Nest is still held during this call, so a chain of `else if` counts one level
        // per link towards MAX_NESTING although the text looks flat.
        s->else_body.push_back(if_statement());
      } else {
        auto b = std::make_unique<Stmt>();
        b->kind = StmtKind::Block;
        b->loc = peek().loc;
        if (!at(Tok::LBrace))
          fail(peek().loc, fmt::format("expected '{{' or 'if' after 'else', "
                                       "found {}",
                                       what(peek())));
        b->body = block(b->end_loc);
        s->else_body.push_back(std::move(b));
      }
    }
    return s;
  }

  // Expressions follow the language's grammar, which has no precedence
  // between bitwise operators and the others: mixing them, or `&&` with
  // `||`, needs parentheses.
  ExprPtr expression() {
    // The grammar is chosen by the operator after the first operand, so that operand is parsed up
    // front and passed down; the parser cannot go back to read it again.
    ExprPtr lhs = unary();
    if (is_bitwise(peek().kind)) {
      const Tok op = peek().kind;
      // The operator is fixed by its first use. `a & b & c` becomes ((a & b) & c), while `a & b |
      // c` leaves the loop at `|` and is refused by reject_mixing().
      while (accept(op)) {
        ExprPtr rhs = unary();
        lhs = binary(bitwise_op(op), std::move(lhs), std::move(rhs));
      }
      reject_mixing();
      return lhs;
    }
    lhs = relational(std::move(lhs));
    if (at(Tok::AmpAmp) || at(Tok::PipePipe)) {
      const Tok op = peek().kind;
      const BinOp b = op == Tok::AmpAmp ? BinOp::LogicalAnd : BinOp::LogicalOr;
      while (accept(op)) {
        // Each side of `&&` or `||` may be a whole comparison, so `a < b && c < d` needs no
        // parentheses. As above, the loop takes one operator kind, and `a && b || c` stops at
        // `||`.
        ExprPtr rhs = relational(unary());
        lhs = binary(b, std::move(lhs), std::move(rhs));
      }
    }
    reject_mixing();
    return lhs;
  }

  void reject_mixing() {
    // To be called once the valid operators have been consumed: an operator still waiting here
    // cannot join the expression. This also refuses `a < b < c` and `a << b << c`. Tokens such as
    // `)`, `,`, `;` and `{` pass and are left to the caller.
    if (is_bitwise(peek().kind) || at(Tok::AmpAmp) || at(Tok::PipePipe) ||
        relational_op(peek().kind) || shift_op(peek().kind) ||
        additive_op(peek().kind) || multiplicative_op(peek().kind))
      fail(peek().loc,
           fmt::format("mixing '{}' with the operators before it needs "
                       "parentheses",
                       peek().text));
  }

  static bool is_bitwise(Tok k) {
    return k == Tok::Amp || k == Tok::Pipe || k == Tok::Caret;
  }
  static BinOp bitwise_op(Tok k) {
    return k == Tok::Amp ? BinOp::And : k == Tok::Pipe ? BinOp::Or : BinOp::Xor;
  }
  static std::optional<BinOp> relational_op(Tok k) {
    switch (k) {
      case Tok::EqEq:
        return BinOp::Eq;
      case Tok::Ne:
        return BinOp::Ne;
      case Tok::Lt:
        return BinOp::Lt;
      case Tok::Le:
        return BinOp::Le;
      case Tok::Gt:
        return BinOp::Gt;
      case Tok::Ge:
        return BinOp::Ge;
      default:
        return std::nullopt;
    }
  }
  static std::optional<BinOp> shift_op(Tok k) {
    if (k == Tok::Shl) return BinOp::Shl;
    if (k == Tok::Shr) return BinOp::Shr;
    return std::nullopt;
  }
  static std::optional<BinOp> additive_op(Tok k) {
    if (k == Tok::Plus) return BinOp::Add;
    if (k == Tok::Minus) return BinOp::Sub;
    return std::nullopt;
  }
  static std::optional<BinOp> multiplicative_op(Tok k) {
    if (k == Tok::Star) return BinOp::Mul;
    if (k == Tok::Slash) return BinOp::Div;
    if (k == Tok::Percent) return BinOp::Mod;
    return std::nullopt;
  }

  // relational: shift (relop shift)?, where the first unary is given.
  ExprPtr relational(ExprPtr first) {
    ExprPtr lhs = shift(std::move(first));
    // An `if` and not a loop, as comparisons do not chain.
    if (auto op = relational_op(peek().kind)) {
      next();
      ExprPtr rhs = shift(unary());
      lhs = binary(*op, std::move(lhs), std::move(rhs));
    }
    return lhs;
  }
  // shift: unary (<< | >>) unary | additive.
  ExprPtr shift(ExprPtr first) {
    // Tested directly after the first operand, so both sides of a shift are single operands. In `a
    // + b << c` the `<<` is met after the sum instead, and expression() refuses it.
    if (auto op = shift_op(peek().kind)) {
      next();
      ExprPtr rhs = unary();
      return binary(*op, std::move(first), std::move(rhs));
    }
    ExprPtr lhs = multiplicative(std::move(first));
    while (auto op = additive_op(peek().kind)) {
      next();
      // The right side takes in its products first, which gives `*` the tighter binding: `a - b *
      // c - d` becomes ((a - (b * c)) - d).
      ExprPtr rhs = multiplicative(unary());
      lhs = binary(*op, std::move(lhs), std::move(rhs));
    }
    return lhs;
  }
  ExprPtr multiplicative(ExprPtr first) {
    ExprPtr lhs = std::move(first);
    // Looping and wrapping the result so far makes the operators left-associative: `a / b * c`
    // becomes ((a / b) * c).
    while (auto op = multiplicative_op(peek().kind)) {
      next();
      ExprPtr rhs = unary();
      lhs = binary(*op, std::move(lhs), std::move(rhs));
    }
    return lhs;
  }

  // Leaf nodes are used as they come from here. A node with children must also go through
  // sealed(), after the children are attached, to get its depth.
  static ExprPtr node(ExprKind k, SourceLoc loc) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->loc = loc;
    return e;
  }
  // Sets the height of `e` from its children and bounds it.
  static ExprPtr sealed(ExprPtr e) {
    std::uint32_t h = 0;
    // Reads the depth stored in the direct children, so the tree is not walked again. The bound
    // matters for chains: `a + a + a` and `a.b.c` grow one level per operator inside a loop, where
    // the Nest count does not rise.
    for (const ExprPtr& k : e->kids) h = std::max(h, k->depth);
    e->depth = h + 1;
    if (e->depth > MAX_EXPR_DEPTH)
      fail(e->loc, "expression is nested too deeply");
    return e;
  }
  static ExprPtr binary(BinOp op, ExprPtr l, ExprPtr r) {
    // Reported at the left operand, where the expression starts.
    ExprPtr e = node(ExprKind::Binary, l->loc);
    e->bin_op = op;
    // Child 0 is the left operand and child 1 the right. The position of `l` has to be read above,
    // before this move empties it.
    e->kids.push_back(std::move(l));
    e->kids.push_back(std::move(r));
    return sealed(std::move(e));
  }

  ExprPtr unary() {
    Nest nest(*this, peek().loc);
    const Token& t = peek();
    if (t.kind == Tok::Minus || t.kind == Tok::Bang || t.kind == Tok::Tilde) {
      next();
      ExprPtr e = node(ExprKind::Unary, t.loc);
      e->un_op = t.kind == Tok::Minus  ? UnOp::Neg
                 : t.kind == Tok::Bang ? UnOp::Not
                                       : UnOp::Complement;
      // The operand is another unary, so `!!a` nests, and postfix forms bind tighter than the
      // prefix: `-a.b` is -(a.b).
      e->kids.push_back(unary());
      return sealed(std::move(e));
    }
    // In operand position these would take an address or dereference. `&&` is included because the
    // lexer joins two adjacent `&` into one token.
    if (t.kind == Tok::Amp || t.kind == Tok::Star || t.kind == Tok::AmpAmp)
      fail(t.loc, "unsupported: pointers");
    // The lexer joins `--` as well, so a double negation has to be written `- -x` or `-(-x)`.
    if (t.kind == Tok::MinusMinus) fail(t.loc, "'--' is not a prefix operator");
    return postfix(primary());
  }

  ExprPtr postfix(ExprPtr base) {
    for (;;) {
      if (at(Tok::Dot)) {
        next();
        const Token& m = expect(Tok::Ident, "after '.'");
        // A member node is placed at the name after the dot, and an index node at its `[`, not at
        // the start of the base.
        ExprPtr e = node(ExprKind::Member, m.loc);
        e->name = std::string(m.text);
        e->kids.push_back(std::move(base));
        base = sealed(std::move(e));
      } else if (at(Tok::LBracket)) {
        const SourceLoc loc = next().loc;
        ExprPtr e = node(ExprKind::Index, loc);
        e->kids.push_back(std::move(base));
        // Child 0 is the indexed value and child 1 the index. The brackets hold a full expression
        // with its own operator check.
        e->kids.push_back(expression());
        expect(Tok::RBracket, "to close the index");
        base = sealed(std::move(e));
      } else {
        return base;
      }
    }
  }

  ExprPtr primary() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::IntLit:
      case Tok::FloatLit: {
        next();
        ExprPtr e =
            node(t.kind == Tok::IntLit ? ExprKind::IntLit : ExprKind::FloatLit,
                 t.loc);
        // Both values are copied; the node kind tells which of them counts.
        e->int_value = t.int_value;
        e->float_value = t.float_value;
        e->suffix = t.suffix;
        return e;
      }
      case Tok::LParen: {
        next();
        ExprPtr e = expression();
        expect(Tok::RParen, "to close the parenthesis");
        // Parentheses leave no node behind. Their effect is that the inner expression() does its
        // own operator check, so `a & (b | c)` passes where `a & b | c` does not.
        return e;
      }
      case Tok::Ident:
        break;
      default:
        fail(t.loc, fmt::format("expected an expression, found {}", what(t)));
    }
    // Must come before the reserved-word test, since `true` and `false` are in that table.
    if (t.text == "true" || t.text == "false") {
      next();
      ExprPtr e = node(ExprKind::BoolLit, t.loc);
      e->bool_value = t.text == "true";
      return e;
    }
    if (is_reserved(t.text))
      fail(t.loc, fmt::format("expected an expression, found '{}'", t.text));
    if (t.text == "bitcast") fail(t.loc, "unsupported: bitcast");
    TypeExpr callee;
    bool templated = false;
    // `<` after a name is ambiguous. `vec2<f32>(x, y)` goes to type(), while in `a < b` the `<` is
    // left for relational(). `array<f32>(x)` also goes to type() and gets its unsupported-type
    // error there.
    if (is_template_generator(t.text) && peek(1).kind == Tok::Lt) {
      callee = type();
      templated = true;
    } else {
      next();
      callee.loc = t.loc;
      callee.name = std::string(t.text);
    }
    if (at(Tok::LParen)) {
      next();
      ExprPtr e = node(ExprKind::Call, callee.loc);
      // The name is copied before `callee` is moved on the next line; the other order would read a
      // moved-from string. Constructors such as `vec2<f32>(x, y)` and function calls share this
      // node kind.
      e->name = callee.name;
      e->callee = std::move(callee);
      e->callee_templated = templated;
      while (!at(Tok::RParen)) {
        e->kids.push_back(expression());
        if (!accept(Tok::Comma)) break;
      }
      expect(Tok::RParen, "to close the argument list");
      return sealed(std::move(e));
    }
    // A template list makes the name a type, which is valid here just as the callee of a call.
    if (templated)
      fail(callee.loc, fmt::format("type '{}' used as a value", callee.name));
    ExprPtr e = node(ExprKind::Ident, callee.loc);
    e->name = callee.name;
    return e;
  }

  // Ends with Eof and so is not empty, which peek() and next() rely on. Only
  // expect_template_close() changes a token.
  std::vector<Token> t_;
  // Index of the next unread token; it stays below the size of `t_`.
  std::size_t i_ = 0;
  // Number of Nest objects alive at the moment.
  std::size_t nesting_ = 0;
};

}  // namespace

Expected<Module, Diagnostic> parse_module(std::string_view source) {
  // The whole source is tokenized first, so a lexical error late in the text is reported even when
  // a syntax error comes earlier.
  auto toks = tokenize(source);
  if (!toks) return unexpected(toks.error());
  // Only ParseFailure becomes a diagnostic; other exceptions, such as a failed allocation, pass
  // through to the caller.
  try {
    return Parser(std::move(*toks)).module();
  } catch (ParseFailure& f) {
    return unexpected(std::move(f.d));
  }
}

}  // namespace core::media::wgsl
