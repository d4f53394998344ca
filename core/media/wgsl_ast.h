// Syntax tree of the WGSL subset: module-scope structs, variables and
// functions with their attributes, statements and expressions. Built by
// parse_module (wgsl_parser.h), read by check_module (wgsl_checker.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/media/wgsl_diagnostic.h"

namespace core::media::wgsl {

// A written type: a name with optional template arguments, e.g. `f32`,
// `vec4<f32>`, `texture_2d<f32>`, `StudioFxUniforms`.
struct TypeExpr {
  SourceLoc loc;
  std::string name;
  std::vector<TypeExpr> args;
};

// `@name` or `@name(arg, ...)`; arguments are identifiers or integer
// literals.
struct AttrArg {
  SourceLoc loc;
  bool is_int = false;
  std::string ident;
  std::uint64_t value = 0;
  char suffix = 0;
};
struct Attribute {
  SourceLoc loc;
  std::string name;
  std::vector<AttrArg> args;
  bool has_parens = false;
};

enum class BinOp : std::uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  And,
  Or,
  Xor,
  Shl,
  Shr,
  LogicalAnd,
  LogicalOr,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
};
enum class UnOp : std::uint8_t { Neg, Not, Complement };

enum class ExprKind : std::uint8_t {
  IntLit,
  FloatLit,
  BoolLit,
  Ident,
  Unary,
  Binary,
  Call,
  Member,
  Index,
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  ExprKind kind = ExprKind::Ident;
  SourceLoc loc;
  std::string name;  // Ident: the name; Member: the member; Call: callee
  TypeExpr callee;   // Call: callee with its template arguments
  bool callee_templated = false;  // Call: callee written with `<...>`
  BinOp bin_op = BinOp::Add;
  UnOp un_op = UnOp::Neg;
  std::uint64_t int_value = 0;
  double float_value = 0;
  bool bool_value = false;
  char suffix = 0;            // literal suffix: 0, 'i', 'u' or 'f'
  std::vector<ExprPtr> kids;  // operands, call arguments, base and index
  std::uint32_t depth = 1;    // height of this subtree
};

enum class StmtKind : std::uint8_t {
  Block,      // body
  Let,        // name, type?, init
  Var,        // name, address_space?, type?, init?
  Assign,     // lhs (null for `_ =`), rhs
  Compound,   // lhs op= rhs
  Increment,  // lhs++
  Decrement,  // lhs--
  If,         // cond, body, else_body (a Block or one If)
  Return,     // value?
  Call,       // call expression
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;

struct Stmt {
  StmtKind kind = StmtKind::Block;
  SourceLoc loc;
  std::string name;
  std::string address_space;
  SourceLoc address_space_loc;
  std::optional<TypeExpr> type;
  ExprPtr lhs;
  ExprPtr expr;  // initializer, right-hand side, condition, return value
  BinOp op = BinOp::Add;
  std::vector<StmtPtr> body;
  std::vector<StmtPtr> else_body;
  bool has_else = false;
  SourceLoc end_loc;  // Block: the closing brace
};

struct StructMember {
  SourceLoc loc;
  std::string name;
  TypeExpr type;
  std::vector<Attribute> attrs;
};
struct StructDecl {
  SourceLoc loc;
  std::string name;
  std::vector<StructMember> members;
};

struct GlobalVar {
  SourceLoc loc;
  std::string name;
  std::vector<Attribute> attrs;
  std::string address_space;  // empty when not written
  SourceLoc address_space_loc;
  std::optional<TypeExpr> type;
  ExprPtr init;
};

struct Param {
  SourceLoc loc;
  std::string name;
  TypeExpr type;
  std::vector<Attribute> attrs;
};
struct FunctionDecl {
  SourceLoc loc;
  std::string name;
  std::vector<Attribute> attrs;
  std::vector<Param> params;
  std::optional<TypeExpr> return_type;
  std::vector<Attribute> return_attrs;
  std::vector<StmtPtr> body;
  SourceLoc body_end;  // the closing brace
};

struct Module {
  std::vector<StructDecl> structs;
  std::vector<GlobalVar> globals;
  std::vector<FunctionDecl> functions;
};

}  // namespace core::media::wgsl
