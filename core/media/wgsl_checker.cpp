/*
 * Checks a parsed module and returns its struct layouts, resource bindings and entry points, or
 * the first error found. Checker runs fixed passes over names, structs, globals, function
 * signatures, bodies and entry points, each reading tables the earlier ones filled. Inside a body,
 * every expression yields a Value that carries its type, what it refers to, whether it is constant
 * and how uniform it is, and statements use that to judge stores, conversions and control flow.
 * Functions are checked callees first, so that each FnInfo is a finished summary of uniformity and
 * stage limits by the time a caller reads it. An error is thrown from any depth and turned into a
 * Diagnostic in check_module.
 */
#include "core/media/wgsl_checker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "core/media/wgsl_builtins.h"
#include "core/media/wgsl_types.h"

namespace core::media::wgsl {
namespace {

// Carries the one diagnostic from the point of failure to check_module. Checking stops there, so
// later errors are not collected.
struct CheckFailure {
  Diagnostic d;
};

// Being noreturn, it can end a function or a switch case that would otherwise need a return value
// or a break; many cases below rely on that.
[[noreturn]] void fail(SourceLoc at, std::string msg) {
  throw CheckFailure{Diagnostic{at, std::move(msg)}};
}

// Uniformity of a value or of control flow: non-uniform outright, or
// uniform as long as the function parameters in `params` are.
struct Uni {
  // The default, false with an empty mask, means uniform without conditions. Bit i of `params`
  // stands for parameter i of the function being checked.
  bool nonuniform = false;
  std::uint64_t params = 0;
  // Joins two sources that both influence a value. Uniform if parameter 0 is (mask 1), joined with
  // uniform if parameter 1 is (mask 2), becomes mask 3: both must be uniform.
  Uni operator|(const Uni& o) const {
    return {nonuniform || o.nonuniform, params | o.params};
  }
};
constexpr Uni kNonUniform{true, 0};

// Where a value comes from; decides whether and why it can be assigned.
enum class Origin : std::uint8_t {
  Value,
  Let,
  Param,
  FunctionVar,
  PrivateVar,
  UniformVar,
  Handle,
  // Set by member() for several components picked from a reference, so that the assignment error
  // can name the swizzle as the cause.
  Swizzle,
};

// What checking an expression yields. member() and index() start from a copy of the base's Value,
// so the root, origin and write access travel along `a.b.x` to the final store.
struct Value {
  Type type;
  bool is_ref = false;  // names storage: a var, or a member or component of one
  bool writable = false;
  Origin origin = Origin::Value;
  std::string root;    // the declaration at the root of a reference
  // -1 for anything that is not rooted in a `var` of the current function; only those have their
  // uniformity tracked from store to store.
  int local = -1;      // index in `locals_` of the local var at the root
  // Decides in note_store whether a store replaces the variable's uniformity or only adds to it.
  bool whole = false;  // the reference is the whole local var
  Uni uni;
  bool is_const = false;               // built from literals only
  std::optional<long double> literal;  // a literal or a negated literal (exact)
};

// One parameter, let or var in scope. `uni` is not fixed at the declaration: for a var it changes
// with each store the checker passes.
struct Local {
  std::string name;
  Origin origin;
  Type type;
  Uni uni;
};

// check_signatures fills the declared part. check_function then adds what the body turned out to
// need and return, which user_call applies at each call.
struct FnInfo {
  const FunctionDecl* decl = nullptr;
  std::vector<Type> params;
  Type ret;  // Void when none
  std::optional<Stage> stage;
  SourceLoc stage_loc;
  std::optional<SourceLoc> workgroup_size_loc;
  bool needs_uniform = false;        // calls need uniform control flow
  // Same bit numbering as Uni::params; user_call turns the bits into the uniformity of the actual
  // arguments.
  std::uint64_t uniform_params = 0;  // parameters that must be uniform
  // Joined over all return statements, including the control flow that led to them.
  Uni ret_uni;
  // Only the first such name is kept, which is enough for the error message; it is passed up from
  // callee to caller.
  std::string fragment_only;  // a fragment-only built-in it reaches
};

enum class DeclKind : std::uint8_t { Struct, Global, Function };
// `index` counts within the declarations of one kind, so it also indexes the checker's per-struct,
// per-global and per-function tables.
struct ModuleName {
  DeclKind kind;
  int index;
};

// Attributes read from one declaration.
struct Attrs {
  // Optional rather than a plain number because 0 is a valid group, binding and location and must
  // differ from an attribute that was not written.
  std::optional<std::uint32_t> group, binding, location;
  std::optional<std::string> builtin;
  std::optional<std::string> interp_type, interp_sampling;
  SourceLoc group_loc, binding_loc, location_loc, builtin_loc, interp_loc;
  std::optional<Stage> stage;
  SourceLoc stage_loc;
  std::optional<SourceLoc> workgroup_size_loc;
};

// Bit flags, so that a rule can permit more than one kind of place; read_attrs tests them with
// `&`.
enum AttrSite : std::uint8_t {
  kOnGlobal = 1,
  kOnFunction = 2,
  kOnIo = 4,  // parameters, return values and struct members
};

// `ident_args` tells whether the arguments are names or integer literals. A maximum of 0 also
// forbids empty parentheses.
struct AttrRule {
  std::string_view name;
  std::uint8_t sites;
  std::uint8_t min_args, max_args;
  bool ident_args;
};
// A new row also needs its own branch in read_attrs, since a name without one there is taken as a
// shader stage.
constexpr AttrRule kAttrRules[] = {
    {"group", kOnGlobal, 1, 1, false},
    {"binding", kOnGlobal, 1, 1, false},
    {"builtin", kOnIo, 1, 1, true},
    {"location", kOnIo, 1, 1, false},
    {"interpolate", kOnIo, 1, 2, true},
    {"vertex", kOnFunction, 0, 0, false},
    {"fragment", kOnFunction, 0, 0, false},
    {"compute", kOnFunction, 0, 0, false},
    {"workgroup_size", kOnFunction, 1, 3, false},
};
// Looked up before the rules, so that a real attribute left out of the subset is reported as
// unsupported, not as unknown.
constexpr std::string_view kUnsupportedAttrs[] = {
    "align",    "size",      "id",         "invariant",
    "must_use", "blend_src", "diagnostic", "const",
};

// Built-in functions and values of the language that the subset leaves out.
constexpr std::string_view kUnsupportedFunctions[] = {
    "arrayLength",
    "atomicAdd",
    "atomicLoad",
    "atomicStore",
    "countLeadingZeros",
    "countOneBits",
    "countTrailingZeros",
    "determinant",
    "dot4I8Packed",
    "dot4U8Packed",
    "dpdx",
    "dpdxCoarse",
    "dpdxFine",
    "dpdy",
    "dpdyCoarse",
    "dpdyFine",
    "extractBits",
    "faceForward",
    "firstLeadingBit",
    "firstTrailingBit",
    "frexp",
    "fwidth",
    "fwidthCoarse",
    "fwidthFine",
    "insertBits",
    "ldexp",
    "modf",
    "pack2x16float",
    "pack2x16snorm",
    "pack2x16unorm",
    "pack4x8snorm",
    "pack4x8unorm",
    "quantizeToF16",
    "refract",
    "reverseBits",
    "storageBarrier",
    "textureBarrier",
    "textureGather",
    "textureGatherCompare",
    "textureNumLayers",
    "textureNumLevels",
    "textureNumSamples",
    "textureSampleBaseClampToEdge",
    "textureSampleBias",
    "textureSampleCompare",
    "textureSampleCompareLevel",
    "textureSampleGrad",
    "textureStore",
    "transpose",
    "unpack2x16float",
    "unpack2x16snorm",
    "unpack2x16unorm",
    "unpack4x8snorm",
    "unpack4x8unorm",
    "workgroupBarrier",
    "workgroupUniformLoad",
};
// Kept apart from kIoBuiltins so that io_value can call these unsupported instead of unknown.
constexpr std::string_view kUnsupportedIoBuiltins[] = {
    "clip_distances",
    "primitive_index",
    "subgroup_invocation_id",
    "subgroup_size",
};

// One row stands for one use: a name in one stage and one direction, with the exact type it must
// have.
struct IoBuiltin {
  std::string_view name;
  Stage stage;
  bool output;
  Type type;
};
// A name may appear more than once: `position` is a vertex output and a fragment input, and
// `sample_mask` goes both ways in a fragment shader. A known name without a row for the stage and
// direction at hand gets its own error.
const IoBuiltin kIoBuiltins[] = {
    {"vertex_index", Stage::Vertex, false, Type::scalar_of(Scalar::U32)},
    {"instance_index", Stage::Vertex, false, Type::scalar_of(Scalar::U32)},
    {"position", Stage::Vertex, true, Type::vector_of(Scalar::F32, 4)},
    {"position", Stage::Fragment, false, Type::vector_of(Scalar::F32, 4)},
    {"front_facing", Stage::Fragment, false, Type::scalar_of(Scalar::Bool)},
    {"frag_depth", Stage::Fragment, true, Type::scalar_of(Scalar::F32)},
    {"sample_index", Stage::Fragment, false, Type::scalar_of(Scalar::U32)},
    {"sample_mask", Stage::Fragment, false, Type::scalar_of(Scalar::U32)},
    {"sample_mask", Stage::Fragment, true, Type::scalar_of(Scalar::U32)},
    {"local_invocation_id", Stage::Compute, false,
     Type::vector_of(Scalar::U32, 3)},
    {"local_invocation_index", Stage::Compute, false,
     Type::scalar_of(Scalar::U32)},
    {"global_invocation_id", Stage::Compute, false,
     Type::vector_of(Scalar::U32, 3)},
    {"workgroup_id", Stage::Compute, false, Type::vector_of(Scalar::U32, 3)},
    {"num_workgroups", Stage::Compute, false, Type::vector_of(Scalar::U32, 3)},
};

std::string_view stage_name(Stage s) {
  switch (s) {
    case Stage::Vertex:
      return "vertex";
    case Stage::Fragment:
      return "fragment";
    case Stage::Compute:
      return "compute";
  }
  return "?";
}

// Orders `n` nodes so that each comes after the nodes it points to. Returns
// the order, or a node on a cycle. Iterative, so any depth is safe.
struct TopoResult {
  // Complete only when no cycle was found; otherwise it holds just the nodes finished before the
  // search stopped.
  std::vector<int> order;
  int cycle = -1;
};
// Depth-first search with its own stack. With edges 0 to 1 and 1 to 2, node 2 finishes first and
// the order is 2, 1, 0. Repeated edges do no harm, as a finished node is simply passed over.
TopoResult topo_sort(const std::vector<std::vector<int>>& edges) {
  const int n = static_cast<int>(edges.size());
  std::vector<std::uint8_t> state(static_cast<std::size_t>(n),
                                  0);  // 1 open, 2 done
  TopoResult r;
  for (int root = 0; root < n; ++root) {
    // Already reached from an earlier root.
    if (state[static_cast<std::size_t>(root)]) continue;
    std::vector<std::pair<int, std::size_t>> stack{{root, 0}};
    state[static_cast<std::size_t>(root)] = 1;
    while (!stack.empty()) {
      // Both names refer into the top of the stack, which emplace_back below may move. The
      // position is therefore advanced before the push, and neither name is used after it.
      auto& [node, next] = stack.back();
      const auto& out = edges[static_cast<std::size_t>(node)];
      if (next < out.size()) {
        const int to = out[next++];
        const auto st = state[static_cast<std::size_t>(to)];
        // An open node is still on the current path, so this edge closes a cycle. A node that
        // points to itself is caught the same way.
        if (st == 1) {
          r.cycle = to;
          return r;
        }
        if (st == 0) {
          state[static_cast<std::size_t>(to)] = 1;
          stack.emplace_back(to, 0);
        }
      } else {
        // All its targets are done by now, which is what puts them earlier in the order.
        state[static_cast<std::size_t>(node)] = 2;
        r.order.push_back(node);
        stack.pop_back();
      }
    }
  }
  return r;
}

// Holds the state of a single check. Since run() moves the result out, an instance serves for one
// call.
class Checker {
 public:
  explicit Checker(const Module& m) : m_(m) {}

  // The order is a dependency chain: types resolve through the module names, globals need struct
  // layouts, bodies need global types and signatures, and entry points need the fragment-only
  // names that the bodies collected.
  ModuleInfo run() {
    declare_module_names();
    check_structs();
    check_globals();
    check_signatures();
    check_bodies();
    check_entry_points();
    return std::move(info_);
  }

 private:
  // ---- names and types ----

  void declare_module_names() {
    struct Named {
      SourceLoc loc;
      const std::string* name;
      ModuleName what;
    };
    // The three kinds of declaration share one namespace, so they are gathered into one list
    // before the duplicate test.
    std::vector<Named> all;
    for (std::size_t i = 0; i < m_.structs.size(); ++i)
      all.push_back({m_.structs[i].loc,
                     &m_.structs[i].name,
                     {DeclKind::Struct, static_cast<int>(i)}});
    for (std::size_t i = 0; i < m_.globals.size(); ++i)
      all.push_back({m_.globals[i].loc,
                     &m_.globals[i].name,
                     {DeclKind::Global, static_cast<int>(i)}});
    for (std::size_t i = 0; i < m_.functions.size(); ++i)
      all.push_back({m_.functions[i].loc,
                     &m_.functions[i].name,
                     {DeclKind::Function, static_cast<int>(i)}});
    // Source order makes the later of two equal names the one reported. Without it, a function
    // written before a struct of the same name would get the blame, because structs are collected
    // first.
    std::sort(all.begin(), all.end(), [](const Named& a, const Named& b) {
      return a.loc.offset < b.loc.offset;
    });
    for (const Named& n : all)
      if (!names_.emplace(*n.name, n.what).second)
        fail(n.loc, fmt::format("redeclaration of '{}'", *n.name));
    // Same order as the module's structs, so a type's struct_id finds its name when types are
    // printed.
    for (const StructDecl& s : m_.structs) struct_names_.push_back(s.name);
  }

  const ModuleName* module_name(const std::string& n) const {
    auto it = names_.find(n);
    return it == names_.end() ? nullptr : &it->second;
  }

  std::string name_of(const Type& t) const {
    return type_name(t, struct_names_);
  }

  static std::optional<Scalar> scalar_type(std::string_view n) {
    if (n == "bool") return Scalar::Bool;
    if (n == "i32") return Scalar::I32;
    if (n == "u32") return Scalar::U32;
    if (n == "f32") return Scalar::F32;
    return std::nullopt;
  }
  // Returns 0 for any other name, which lets callers use the width as a condition.
  static int vector_width(std::string_view n) {
    if (n == "vec2") return 2;
    if (n == "vec3") return 3;
    if (n == "vec4") return 4;
    return 0;
  }
  // vec3f, vec2i, vec4u: predeclared aliases.
  static std::optional<Type> vector_alias(std::string_view n) {
    // The digit is checked before it is used as a width: "vec3f" gives 3 and f32, while "vec5f" is
    // no alias.
    if (n.size() != 5 || !n.starts_with("vec") || n[3] < '2' || n[3] > '4')
      return std::nullopt;
    const int w = n[3] - '0';
    switch (n[4]) {
      case 'f':
        return Type::vector_of(Scalar::F32, w);
      case 'i':
        return Type::vector_of(Scalar::I32, w);
      case 'u':
        return Type::vector_of(Scalar::U32, w);
      default:
        return std::nullopt;
    }
  }
  static std::optional<TexDim> texture_dim(std::string_view n) {
    for (TexDim d : {TexDim::D1, TexDim::D2, TexDim::D2Array, TexDim::D3,
                     TexDim::Cube, TexDim::CubeArray, TexDim::Multisampled2D})
      if (tex_dim_name(d) == n) return d;
    return std::nullopt;
  }
  // Whether a name is a predeclared type that can be called as a
  // constructor without template arguments.
  static bool is_predeclared_type(std::string_view n) {
    // check_call sends these names through resolve_type and construct, so a call such as
    // `sampler()` fails as a type that cannot be constructed, not as an unknown function.
    return scalar_type(n) || vector_width(n) || vector_alias(n) ||
           texture_dim(n) || n == "sampler" || n == "sampler_comparison";
  }

  Type resolve_type(const TypeExpr& t) const {
    auto no_args = [&] {
      if (!t.args.empty())
        fail(t.loc,
             fmt::format("type '{}' takes no template arguments", t.name));
    };
    // Module names come first, so a struct declared with the name of a predeclared type hides it.
    if (const ModuleName* n = module_name(t.name)) {
      if (n->kind != DeclKind::Struct)
        fail(t.loc, fmt::format("'{}' is not a type", t.name));
      no_args();
      // The id is the struct's position in the module and the key into every per-struct table
      // here.
      Type s{TypeKind::Struct};
      s.struct_id = n->index;
      return s;
    }
    if (auto s = scalar_type(t.name)) {
      no_args();
      return Type::scalar_of(*s);
    }
    if (auto v = vector_alias(t.name)) {
      no_args();
      return *v;
    }
    // A width of 0 means the name is not a vector and the search goes on.
    if (int w = vector_width(t.name)) {
      if (t.args.size() != 1)
        fail(t.loc, fmt::format("'{}' needs one template argument, the element "
                                "type",
                                t.name));
      // The element is resolved as a full type first, so `vec3<vec2<f32>>` gets as far as
      // vec2<f32> and is then refused for not being a scalar.
      const Type e = resolve_type(t.args[0]);
      if (!e.is_scalar())
        fail(t.args[0].loc, fmt::format("vector element type must be a scalar, "
                                        "found '{}'",
                                        name_of(e)));
      return Type::vector_of(e.scalar, w);
    }
    if (t.name == "sampler" || t.name == "sampler_comparison") {
      no_args();
      return Type{t.name == "sampler" ? TypeKind::Sampler
                                      : TypeKind::SamplerComparison};
    }
    if (auto d = texture_dim(t.name)) {
      if (t.args.size() != 1)
        fail(t.loc, fmt::format("'{}' needs one template argument, the sampled "
                                "type",
                                t.name));
      const Type e = resolve_type(t.args[0]);
      // The sampled type must be a scalar and also a member of the SAMPLED set, which keeps bool
      // out.
      if (!e.is_scalar() || !(SAMPLED & bit(e.scalar)))
        fail(t.args[0].loc,
             fmt::format("texture sampled type must be f32, i32 or u32, found "
                         "'{}'",
                         name_of(e)));
      Type tex{TypeKind::Texture};
      tex.dim = *d;
      tex.scalar = e.scalar;
      return tex;
    }
    fail(t.loc, fmt::format("unresolved type '{}'", t.name));
  }

  // ---- attributes ----

  static Attrs read_attrs(const std::vector<Attribute>& list,
                          std::uint8_t site) {
    // Validates the list while reading it: the place, duplicates, argument count, argument kind
    // and value range are settled before a field is set.
    Attrs a;
    std::vector<std::string_view> seen;
    for (const Attribute& at : list) {
      for (std::string_view u : kUnsupportedAttrs)
        if (at.name == u)
          fail(at.loc, fmt::format("unsupported: attribute '@{}'", at.name));
      const AttrRule* rule = nullptr;
      for (const AttrRule& r : kAttrRules)
        if (r.name == at.name) rule = &r;
      // The rule is dereferenced from here on, so an unknown name has to stop first.
      if (!rule) fail(at.loc, fmt::format("unknown attribute '@{}'", at.name));
      if (!(rule->sites & site))
        fail(at.loc,
             fmt::format("attribute '@{}' is not allowed here", at.name));
      if (std::find(seen.begin(), seen.end(), rule->name) != seen.end())
        fail(at.loc, fmt::format("duplicate attribute '@{}'", at.name));
      seen.push_back(rule->name);
      // The last condition catches `@vertex()`: it has no arguments to count, but its parentheses
      // are still wrong.
      if (at.args.size() < rule->min_args || at.args.size() > rule->max_args ||
          (rule->max_args == 0 && at.has_parens)) {
        if (rule->max_args == 0)
          fail(at.loc,
               fmt::format("attribute '@{}' takes no arguments", at.name));
        fail(at.loc, fmt::format("attribute '@{}' takes {} argument{}", at.name,
                                 rule->min_args == rule->max_args
                                     ? std::to_string(rule->min_args)
                                     : fmt::format("{} to {}", rule->min_args,
                                                   rule->max_args),
                                 rule->max_args == 1 ? "" : "s"));
      }
      for (const AttrArg& arg : at.args) {
        if (rule->ident_args && arg.is_int)
          fail(arg.loc, fmt::format("attribute '@{}' takes a name", at.name));
        if (!rule->ident_args && !arg.is_int)
          fail(
              arg.loc,
              fmt::format("unsupported: attribute '@{}' argument other than an "
                          "integer literal",
                          at.name));
        // The limit is the u32 range, so the narrowing in u32_arg below loses nothing.
        if (arg.is_int && arg.value > 0xffffffffu)
          fail(arg.loc,
               fmt::format("attribute '@{}' value is too large", at.name));
        // With an `i` suffix the literal is an i32, which ends at 0x7fffffff.
        if (arg.is_int && arg.suffix == 'i' && arg.value > 0x7fffffffu)
          fail(arg.loc,
               fmt::format("attribute '@{}' value is too large", at.name));
      }
      // Relies on the argument count checked above; `i` must be below the rule's minimum.
      auto u32_arg = [&](std::size_t i) {
        return static_cast<std::uint32_t>(at.args[i].value);
      };
      if (at.name == "group") {
        a.group = u32_arg(0);
        a.group_loc = at.loc;
      } else if (at.name == "binding") {
        a.binding = u32_arg(0);
        a.binding_loc = at.loc;
      } else if (at.name == "location") {
        a.location = u32_arg(0);
        a.location_loc = at.loc;
      } else if (at.name == "builtin") {
        a.builtin = at.args[0].ident;
        a.builtin_loc = at.args[0].loc;
      } else if (at.name == "interpolate") {
        a.interp_type = at.args[0].ident;
        if (at.args.size() > 1) a.interp_sampling = at.args[1].ident;
        // check_interpolation reads the type and sampling from `a`, so it runs only after both are
        // stored.
        a.interp_loc = at.loc;
        check_interpolation(a, at);
      } else if (at.name == "workgroup_size") {
        // Every written dimension must be at least 1. The sizes themselves are not kept, only the
        // attribute's location, which later shows that it was present.
        for (const AttrArg& arg : at.args)
          if (arg.value == 0)
            fail(arg.loc, "workgroup size must be at least 1");
        a.workgroup_size_loc = at.loc;
      } else {
        // Only the stage names reach this branch. Duplicates of one name were refused above, so
        // this catches mixtures such as `@vertex @fragment`.
        if (a.stage)
          fail(at.loc, "a function can have only one shader stage attribute");
        a.stage = at.name == "vertex"     ? Stage::Vertex
                  : at.name == "fragment" ? Stage::Fragment
                                          : Stage::Compute;
        a.stage_loc = at.loc;
      }
    }
    return a;
  }

  static void check_interpolation(const Attrs& a, const Attribute& at) {
    const std::string& t = *a.interp_type;
    if (t != "perspective" && t != "linear" && t != "flat")
      fail(at.args[0].loc, fmt::format("unknown interpolation type '{}'", t));
    // Sampling may be left out with any interpolation type.
    if (!a.interp_sampling) return;
    const std::string& s = *a.interp_sampling;
    // Each type has its own set: `flat` goes with first or either, the other two with center,
    // centroid or sample. `@interpolate(flat, center)` is therefore an error.
    const bool ok = t == "flat"
                        ? (s == "first" || s == "either")
                        : (s == "center" || s == "centroid" || s == "sample");
    if (!ok)
      fail(at.args[1].loc,
           fmt::format("interpolation sampling '{}' is not valid with '{}'", s,
                       t));
  }

  // ---- structs ----

  void check_structs() {
    // Lays out every struct and records what would bar it from uniform buffers, without failing
    // for that, because the struct may never be used there.
    const std::size_t n = m_.structs.size();
    std::vector<std::vector<int>> edges(n);
    for (std::size_t i = 0; i < n; ++i)
      for (const StructMember& mem : m_.structs[i].members)
        if (const ModuleName* r = module_name(mem.type.name);
            r && r->kind == DeclKind::Struct)
          edges[i].push_back(r->index);
    // Innermost structs come first, so the size and alignment of a nested struct are known when
    // its holder is laid out.
    const TopoResult topo = topo_sort(edges);
    if (topo.cycle >= 0) {
      const StructDecl& s = m_.structs[static_cast<std::size_t>(topo.cycle)];
      fail(s.loc, fmt::format("struct '{}' contains itself", s.name));
    }
    // Sized up front because the structs are visited in dependency order but stored under their
    // own ids.
    member_types_.assign(n, {});
    member_attrs_.assign(n, {});
    has_bool_.assign(n, false);
    uniform_problem_.assign(n, std::nullopt);
    info_.structs.assign(n, {});
    for (int id : topo.order) {
      const auto i = static_cast<std::size_t>(id);
      const StructDecl& s = m_.structs[i];
      if (s.members.empty())
        fail(s.loc, fmt::format("struct '{}' has no members", s.name));
      StructLayout layout;
      layout.name = s.name;
      // `uniform_next` is the lowest offset a uniform buffer allows for the next member; it is
      // above 0 only right after a struct member.
      std::uint32_t offset = 0, align = 1, uniform_next = 0;
      for (std::size_t k = 0; k < s.members.size(); ++k) {
        const StructMember& mem = s.members[k];
        for (std::size_t j = 0; j < k; ++j)
          if (s.members[j].name == mem.name)
            fail(mem.loc,
                 fmt::format("redeclaration of member '{}'", mem.name));
        const Type t = resolve_type(mem.type);
        // Textures and samplers stop here, which is why the code below can ask every member for a
        // size and alignment.
        if (!t.is_constructible())
          fail(mem.type.loc,
               fmt::format("type '{}' cannot be a struct member", name_of(t)));
        // Kept in step with member_types_, since io_value reads both by the same member index.
        member_attrs_[i].push_back(read_attrs(mem.attrs, kOnIo));
        std::uint32_t ma = 0, ms = 0;
        if (t.kind == TypeKind::Struct) {
          const auto sid = static_cast<std::size_t>(t.struct_id);
          ma = info_.structs[sid].align;
          ms = info_.structs[sid].size;
          // Passed outward, so that one lookup on the outer struct tells whether a bool sits at
          // any depth.
          if (has_bool_[sid]) has_bool_[i] = true;
          // The inner struct's problem keeps its own location, so the error later points at the
          // member that causes it. Only the first problem is kept.
          if (uniform_problem_[sid] && !uniform_problem_[i])
            uniform_problem_[i] = uniform_problem_[sid];
        } else {
          ma = align_of(t);
          ms = size_of(t);
          if (t.scalar == Scalar::Bool) has_bool_[i] = true;
        }
        // Rounds up to the member's alignment: offset 4 with alignment 16 gives (4 + 15) / 16 * 16
        // = 16.
        offset = (offset + ma - 1) / ma * ma;
        // Recorded rather than thrown; check_uniform_layout reports it once a uniform variable
        // uses the struct.
        if (t.kind == TypeKind::Struct && offset % 16 != 0 &&
            !uniform_problem_[i])
          uniform_problem_[i] = std::make_pair(
              mem.loc,
              fmt::format(
                  "member '{}' of struct type must be at an offset that "
                  "is a multiple of 16 in the uniform address space "
                  "(it is at {})",
                  mem.name, offset));
        // A struct member takes a multiple of 16 bytes in uniform buffers.
        if (offset < uniform_next && !uniform_problem_[i])
          uniform_problem_[i] = std::make_pair(
              mem.loc, fmt::format("member '{}' must be at an offset of at "
                                   "least {} in the uniform address space, "
                                   "after the struct before it (it is at {})",
                                   mem.name, uniform_next, offset));
        // A struct of 8 bytes at offset 16 gives 16 + (8 + 15) / 16 * 16 = 32. An f32 placed at 24
        // right after it would be fine elsewhere but is a problem in a uniform buffer.
        uniform_next =
            t.kind == TypeKind::Struct ? offset + (ms + 15) / 16 * 16 : 0;
        layout.members.push_back({mem.name, name_of(t), offset, ms});
        offset += ms;
        align = std::max(align, ma);
        member_types_[i].push_back(t);
      }
      layout.align = align;
      // The size is padded to the alignment: members ending at 20 with alignment 16 make a struct
      // of 32 bytes.
      layout.size = (offset + align - 1) / align * align;
      info_.structs[i] = std::move(layout);
    }
  }

  // ---- module-scope variables ----

  void check_globals() {
    // Globals are checked in module order, and each one's type becomes visible to later
    // initializers only when its turn is over.
    for (const GlobalVar& g : m_.globals) {
      const Attrs a = read_attrs(g.attrs, kOnGlobal);
      Type t;
      std::optional<Value> init;
      if (g.init) {
        init = value_expr(*g.init);
        // An identifier is never marked constant, so an initializer that reads another variable
        // fails here even if that variable was declared earlier.
        if (!init->is_const)
          fail(g.init->loc,
               "the initializer of a module-scope variable must be a constant "
               "expression");
      }
      if (g.type) {
        t = resolve_type(*g.type);
      } else if (init) {
        // Without a written type an abstract initializer takes its concrete default, as it does
        // for a local.
        t = concretize(init->type);
      } else {
        fail(g.loc, fmt::format("'{}' needs a type or an initializer", g.name));
      }
      Origin origin = Origin::PrivateVar;
      const std::string& space = g.address_space;
      // Textures and samplers carry no address space, while every other variable at module scope
      // must name one.
      if (t.is_handle()) {
        if (!space.empty())
          fail(g.address_space_loc,
               fmt::format("variables of type '{}' must not have an address "
                           "space",
                           name_of(t)));
        origin = Origin::Handle;
      } else if (space.empty()) {
        fail(g.loc,
             fmt::format("module-scope 'var' '{}' needs an address space",
                         g.name));
      } else if (space == "uniform") {
        origin = Origin::UniformVar;
        if (!t.is_constructible())
          fail(g.type ? g.type->loc : g.loc,
               fmt::format("type '{}' cannot be used in the uniform address "
                           "space",
                           name_of(t)));
        // Points at the written type when there is one; a layout problem inside a struct is
        // reported at the struct member instead.
        check_uniform_layout(t, g.type ? g.type->loc : g.loc);
      } else if (space == "private") {
        if (!t.is_constructible())
          fail(g.loc, fmt::format("type '{}' cannot be stored in a variable",
                                  name_of(t)));
      } else if (space == "function") {
        // A real address space that fits only inside functions, so it gets its own message and not
        // the unknown one.
        fail(g.address_space_loc,
             "module-scope variables cannot be in the function address space");
      } else if (space == "storage" || space == "workgroup" ||
                 space == "push_constant" || space == "handle") {
        fail(g.address_space_loc,
             fmt::format("unsupported: address space '{}'", space));
      } else {
        fail(g.address_space_loc,
             fmt::format("unknown address space '{}'", space));
      }
      const bool resource =
          origin == Origin::UniformVar || origin == Origin::Handle;
      if (resource) {
        // Both numbers are required, since together they are the key that tells resources apart.
        if (!a.group || !a.binding)
          fail(g.loc, fmt::format("resource variable '{}' needs @group and "
                                  "@binding attributes",
                                  g.name));
        if (init)
          fail(g.init->loc, fmt::format("resource variable '{}' cannot have an "
                                        "initializer",
                                        g.name));
        // Compares with the resources accepted so far, so of two variables sharing a pair the
        // later one is reported, with the name of the earlier.
        for (const ResourceBinding& r : info_.resources)
          if (r.group == *a.group && r.binding == *a.binding)
            fail(a.binding_loc,
                 fmt::format("@group({}) @binding({}) of '{}' is already used "
                             "by '{}'",
                             *a.group, *a.binding, g.name, r.name));
        // Handles are listed with an empty address space, just as they are written.
        info_.resources.push_back(
            {g.name, *a.group, *a.binding, name_of(t),
             origin == Origin::UniformVar ? "uniform" : ""});
      } else if (a.group || a.binding) {
        fail(a.group ? a.group_loc : a.binding_loc,
             "@group and @binding are only allowed on resource variables");
      }
      // Resources with an initializer have already failed, so this concerns private variables
      // only.
      if (init)
        coerce(*init, t, g.init->loc, [&] {
          return fmt::format("cannot initialize '{}' of type '{}' with '{}'",
                             g.name, name_of(t), name_of(init->type));
        });
      // Appended last on purpose: while a global's own initializer is checked, its index equals
      // the size of this table, and identifier() refuses it.
      global_types_.push_back(t);
      global_origins_.push_back(origin);
    }
  }

  void check_uniform_layout(const Type& t, SourceLoc loc) const {
    if (t.kind == TypeKind::Struct) {
      const auto sid = static_cast<std::size_t>(t.struct_id);
      // The flag already covers nested structs, so no walk through the members is needed.
      if (has_bool_[sid])
        fail(loc, fmt::format("type '{}' cannot be used in the uniform address "
                              "space: it holds a bool",
                              name_of(t)));
      // Uses the location and text stored by check_structs, so the error names the member at fault
      // and not the variable.
      if (uniform_problem_[sid])
        fail(uniform_problem_[sid]->first, uniform_problem_[sid]->second);
    } else if (t.scalar == Scalar::Bool) {
      fail(loc, fmt::format("type '{}' cannot be used in the uniform address "
                            "space",
                            name_of(t)));
    }
  }

  // ---- functions ----

  void check_signatures() {
    // fns_ ends up in the same order as the module's functions, so a ModuleName index fits both.
    // It must not grow afterwards, because later passes hold references into it.
    for (const FunctionDecl& f : m_.functions) {
      FnInfo info;
      info.decl = &f;
      const Attrs a = read_attrs(f.attrs, kOnFunction);
      info.stage = a.stage;
      info.stage_loc = a.stage_loc;
      info.workgroup_size_loc = a.workgroup_size_loc;
      for (std::size_t i = 0; i < f.params.size(); ++i) {
        const Param& p = f.params[i];
        for (std::size_t j = 0; j < i; ++j)
          if (f.params[j].name == p.name)
            fail(p.loc, fmt::format("redeclaration of parameter '{}'", p.name));
        const Type t = resolve_type(p.type);
        // Unlike struct members and return values, parameters may also be textures and samplers.
        if (!t.is_constructible() && !t.is_handle())
          fail(p.type.loc,
               fmt::format("type '{}' cannot be a parameter type", name_of(t)));
        if (!a.stage && !p.attrs.empty())
          fail(p.attrs.front().loc,
               "attributes on parameters are only allowed on entry points");
        // Called only for its errors; check_entry_points reads the attributes again when it needs
        // the values.
        read_attrs(p.attrs, kOnIo);
        info.params.push_back(t);
      }
      if (f.return_type) {
        // Without a written return type `ret` keeps its default, which the later passes test as
        // Void.
        info.ret = resolve_type(*f.return_type);
        if (!info.ret.is_constructible())
          fail(f.return_type->loc,
               fmt::format("type '{}' cannot be returned", name_of(info.ret)));
      }
      if (!a.stage && !f.return_attrs.empty())
        fail(f.return_attrs.front().loc,
             "attributes on return types are only allowed on entry points");
      read_attrs(f.return_attrs, kOnIo);
      fns_.push_back(std::move(info));
    }
  }

  // Collects the module functions that `e` calls.
  void collect_calls(const Expr& e, std::vector<int>& out) const {
    // A callee with template arguments is always a type constructor. Locals are not considered: if
    // one hides the function's name, check_call refuses the call anyway.
    if (e.kind == ExprKind::Call && !e.callee_templated)
      if (const ModuleName* n = module_name(e.name);
          n && n->kind == DeclKind::Function)
        out.push_back(n->index);
    for (const ExprPtr& k : e.kids) collect_calls(*k, out);
  }
  // Follows nested blocks and both branches of an if, so a call counts as an edge wherever it
  // stands, reachable or not.
  void collect_calls(const std::vector<StmtPtr>& body,
                     std::vector<int>& out) const {
    for (const StmtPtr& s : body) {
      if (s->lhs) collect_calls(*s->lhs, out);
      if (s->expr) collect_calls(*s->expr, out);
      collect_calls(s->body, out);
      collect_calls(s->else_body, out);
    }
  }

  void check_bodies() {
    // Builds the call graph first, because a function can only be checked once the summaries of
    // all its callees are complete.
    std::vector<std::vector<int>> edges(fns_.size());
    for (std::size_t i = 0; i < fns_.size(); ++i)
      collect_calls(fns_[i].decl->body, edges[i]);
    const TopoResult topo = topo_sort(edges);
    if (topo.cycle >= 0) {
      // Names the function at which the search came back to its own path, which is one member of
      // the cycle.
      const FunctionDecl& f = *fns_[static_cast<std::size_t>(topo.cycle)].decl;
      fail(f.loc, fmt::format("recursion is not allowed: '{}' calls itself, "
                              "directly or through other functions",
                              f.name));
    }
    for (int id : topo.order)
      check_function(fns_[static_cast<std::size_t>(id)]);
  }

  void check_function(FnInfo& fn) {
    fn_ = &fn;
    locals_.clear();
    // A single open scope starting at index 0, which holds the parameters and the body's top-level
    // declarations.
    scope_starts_.assign(1, 0);
    cf_ = {};
    returns_ = 0;
    const FunctionDecl& f = *fn.decl;
    for (std::size_t i = 0; i < f.params.size(); ++i) {
      // Entry point inputs differ between invocations, so they are non-uniform outright. Elsewhere
      // parameter i is uniform if the caller's argument is: parameter 2 gets the mask 4. The mask
      // has 64 bits, so parameters past that count as non-uniform.
      Uni u = kNonUniform;
      if (!fn.stage && i < 64) u = Uni{false, std::uint64_t{1} << i};
      locals_.push_back({f.params[i].name, Origin::Param, fn.params[i], u});
    }
    // Parameters share the scope of the body's outermost block.
    const bool falls_through = check_stmts(f.body);
    // Reaching the closing brace is an error only when a value was promised.
    if (fn.ret.kind != TypeKind::Void && falls_through)
      fail(f.body_end,
           fmt::format("missing return at the end of function '{}'", f.name));
    // A null pointer means no function is being checked; check_call and require_uniform both
    // depend on that.
    fn_ = nullptr;
  }

  // ---- statements ----

  void push_scope() { scope_starts_.push_back(locals_.size()); }
  // locals_ is a stack and each scope remembers its size on entry, so leaving a scope cuts off
  // exactly what was declared in it.
  void pop_scope() {
    locals_.resize(scope_starts_.back());
    scope_starts_.pop_back();
  }
  void declare_local(const std::string& name, SourceLoc loc, Origin o, Type t,
                     Uni u) {
    // Only the innermost scope is searched, so a name from an outer scope may be declared again
    // and hides the outer one.
    for (std::size_t i = scope_starts_.back(); i < locals_.size(); ++i)
      if (locals_[i].name == name)
        fail(loc, fmt::format("redeclaration of '{}'", name));
    locals_.push_back({name, o, t, u});
  }
  int find_local(const std::string& name) const {
    // Runs from the newest entry back, so the innermost declaration of a name is found first.
    for (std::size_t i = locals_.size(); i-- > 0;)
      if (locals_[i].name == name) return static_cast<int>(i);
    return -1;
  }

  // Returns whether control may reach the end of `body`.
  bool check_stmts(const std::vector<StmtPtr>& body) {
    // Statements after a return are still checked for errors, but they cannot make the end
    // reachable again.
    bool falls = true;
    for (const StmtPtr& s : body)
      if (!check_stmt(*s)) falls = false;
    return falls;
  }

  bool check_stmt(const Stmt& s) {
    switch (s.kind) {
      case StmtKind::Block: {
        push_scope();
        const bool falls = check_stmts(s.body);
        pop_scope();
        return falls;
      }
      case StmtKind::Let: {
        // The initializer is checked before the name is declared, so in `let x = x + 1;` the
        // right-hand `x` is the one from an outer scope.
        Value v = value_expr(*s.expr);
        Type t = declared_type(s, v);
        if (!t.is_constructible())
          fail(s.expr->loc,
               fmt::format("'let' cannot hold a value of type '{}'",
                           name_of(t)));
        declare_local(s.name, s.loc, Origin::Let, t, v.uni);
        return true;
      }
      case StmtKind::Var: {
        if (!s.address_space.empty() && s.address_space != "function")
          fail(s.address_space_loc,
               fmt::format("variables inside functions must be in the function "
                           "address space, not '{}'",
                           s.address_space));
        // Without an initializer the variable starts as its zero value, which is the same
        // everywhere, so the default of uniform is kept.
        Uni u;
        Type t;
        if (s.expr) {
          Value v = value_expr(*s.expr);
          t = declared_type(s, v);
          // A var also takes on the control flow it is declared under, as any later store to it
          // does.
          u = v.uni | cf_;
        } else if (s.type) {
          t = resolve_type(*s.type);
        } else {
          fail(s.loc,
               fmt::format("'{}' needs a type or an initializer", s.name));
        }
        if (!t.is_constructible())
          fail(s.type ? s.type->loc : s.loc,
               fmt::format("type '{}' cannot be stored in a variable",
                           name_of(t)));
        declare_local(s.name, s.loc, Origin::FunctionVar, t, u);
        return true;
      }
      case StmtKind::Assign: {
        if (!s.lhs) {  // `_ = e` evaluates e and drops it
          value_expr(*s.expr);
          return true;
        }
        const Value target = check_expr(*s.lhs);
        // Tested before the right-hand side is looked at, so a bad target is reported ahead of
        // errors in the value.
        require_assignable(target, s.loc);
        const Value v = value_expr(*s.expr);
        coerce(v, target.type, s.expr->loc, [&] {
          return fmt::format("cannot assign '{}' to '{}'", name_of(v.type),
                             name_of(target.type));
        });
        note_store(target, v.uni);
        return true;
      }
      case StmtKind::Compound: {
        const Value target = check_expr(*s.lhs);
        require_assignable(target, s.loc);
        const Value v = value_expr(*s.expr);
        auto r = binary_result(s.op, target.type, v.type);
        if (!r)
          fail(s.loc, fmt::format("no matching overload for operator '{}=' "
                                  "({}, {})",
                                  op_text(s.op), name_of(target.type),
                                  name_of(v.type)));
        // The operator's result has to be the target's exact type. An f32 variable with `*=` and a
        // vec3<f32> matches an overload, but the result is vec3<f32> and the store is refused.
        if (*r != target.type)
          fail(s.loc, fmt::format("cannot assign '{}' to '{}'", name_of(*r),
                                  name_of(target.type)));
        // The old value goes into the result, so its uniformity stays even when the whole variable
        // is stored.
        note_store(target, v.uni | locals_uni(target));
        return true;
      }
      case StmtKind::Increment:
      case StmtKind::Decrement: {
        const Value target = check_expr(*s.lhs);
        require_assignable(target, s.loc);
        if (target.type != Type::scalar_of(Scalar::I32) &&
            target.type != Type::scalar_of(Scalar::U32))
          fail(s.lhs->loc,
               fmt::format("'{}' needs an i32 or u32 variable, found "
                           "'{}'",
                           s.kind == StmtKind::Increment ? "++" : "--",
                           name_of(target.type)));
        // No new value comes in; only the old value and the current control flow count.
        note_store(target, locals_uni(target));
        return true;
      }
      case StmtKind::If:
        return check_if(s);
      case StmtKind::Return:
        return check_return(s);
      case StmtKind::Call: {
        bool must_use = false;
        // Goes past value_expr, which would refuse a function without a return value. `must_use`
        // stays false for module functions, so their results may be dropped.
        check_call(*s.expr, &must_use);
        if (must_use)
          fail(s.expr->loc,
               fmt::format("the result of '{}' must be used", s.expr->name));
        return true;
      }
    }
    return true;
  }

  // The type of a let or var: the written one, which the initializer must
  // convert to, or the initializer's own, made concrete.
  Type declared_type(const Stmt& s, const Value& v) {
    if (s.type) {
      const Type t = resolve_type(*s.type);
      coerce(v, t, s.expr->loc, [&] {
        return fmt::format("cannot initialize '{}' of type '{}' with '{}'",
                           s.name, name_of(t), name_of(v.type));
      });
      return t;
    }
    const Type t = concretize(v.type);
    // The default type may be too small: `let x = 3000000000;` becomes i32 and fails here.
    check_literal_fits(v, t.scalar, s.expr->loc);
    return t;
  }

  // Checks both branches from the same starting state and then joins what each left in the
  // variables.
  bool check_if(const Stmt& s) {
    const Value c = value_expr(*s.expr);
    if (c.type != Type::scalar_of(Scalar::Bool))
      fail(s.expr->loc, fmt::format("if condition must be 'bool', found '{}'",
                                    name_of(c.type)));
    const Uni outer = cf_;
    const int returns_before = returns_;
    // Taken after the condition and before any branch. Both branches close their scopes, so
    // locals_ has this same length at each of the loops below and the indices agree.
    std::vector<Uni> before;
    for (const Local& l : locals_) before.push_back(l.uni);

    // Code in a branch runs only as the condition decides, so it is at most as uniform as the
    // condition.
    cf_ = outer | c.uni;
    push_scope();
    const bool then_falls = check_stmts(s.body);
    pop_scope();
    std::vector<Uni> after_then;
    for (const Local& l : locals_) after_then.push_back(l.uni);
    // Undoes the effect of the first branch, since the else branch never sees its stores. Without
    // an else, this state stands for the path that skips the body.
    for (std::size_t i = 0; i < locals_.size(); ++i) locals_[i].uni = before[i];
    // The else holds exactly one statement, a Block or another If, so check_stmt opens any scope
    // it needs.
    const bool else_falls =
        s.has_else ? check_stmt(*s.else_body.front()) : true;
    // A variable leaves the if as uniform as its least uniform branch.
    for (std::size_t i = 0; i < locals_.size(); ++i)
      locals_[i].uni = locals_[i].uni | after_then[i];
    cf_ = outer;
    // Returning on a branch makes whatever follows depend on the condition.
    if (returns_ > returns_before) cf_ = cf_ | c.uni;
    // The end is unreachable only if both branches return; an if without an else always lets
    // control pass.
    return then_falls || else_falls;
  }

  bool check_return(const Stmt& s) {
    // check_if compares this counter before and after its branches to learn whether one of them
    // returned.
    ++returns_;
    const FunctionDecl& f = *fn_->decl;
    if (fn_->ret.kind == TypeKind::Void) {
      if (s.expr)
        fail(s.expr->loc, fmt::format("function '{}' has no return type but "
                                      "returns a value",
                                      f.name));
      return false;
    }
    if (!s.expr)
      fail(s.loc, fmt::format("missing return value: '{}' returns '{}'", f.name,
                              name_of(fn_->ret)));
    const Value v = value_expr(*s.expr);
    coerce(v, fn_->ret, s.expr->loc, [&] {
      return fmt::format("cannot return '{}' from '{}', which returns '{}'",
                         name_of(v.type), f.name, name_of(fn_->ret));
    });
    // Which return runs depends on control flow, so the result is uniform only if that is as well.
    // `select_one(c)` with `if (c) { return 1.0; } return 2.0;` returns constants, yet its result
    // depends on `c`.
    fn_->ret_uni = fn_->ret_uni | v.uni | cf_;
    return false;
  }

  void require_assignable(const Value& t, SourceLoc loc) const {
    // The rest only picks the message; a target that passes this test is accepted whatever its
    // origin.
    if (t.is_ref && t.writable) return;
    switch (t.origin) {
      case Origin::Let:
        fail(loc, fmt::format("cannot assign to let '{}'", t.root));
      case Origin::Param:
        fail(loc,
             fmt::format("cannot assign to function parameter '{}'", t.root));
      case Origin::UniformVar:
        fail(loc,
             fmt::format("cannot assign to '{}': the uniform address space "
                         "is read-only",
                         t.root));
      case Origin::Handle:
        fail(loc,
             fmt::format("cannot assign to '{}': textures and samplers are "
                         "read-only",
                         t.root));
      case Origin::Swizzle:
        fail(loc, "cannot assign to a swizzle of more than one component");
      // These are plain results, such as `f() = 1`, or operators applied to a variable, so no
      // declaration can be named.
      case Origin::Value:
      case Origin::FunctionVar:
      case Origin::PrivateVar:
        break;
    }
    fail(loc, "cannot assign to a value that is not a variable");
  }

  // For a target that is not a local the answer does not matter, because note_store ignores such
  // targets.
  Uni locals_uni(const Value& target) const {
    return target.local >= 0
               ? locals_[static_cast<std::size_t>(target.local)].uni
               : Uni{};
  }
  // Tracks the uniformity a store leaves in a local variable: a whole store
  // replaces it, a partial one adds to it.
  void note_store(const Value& target, Uni value) {
    // Private variables are not tracked: identifier() treats every read of one as non-uniform.
    if (target.local < 0) return;
    Local& l = locals_[static_cast<std::size_t>(target.local)];
    // Whether the store happens at all depends on the control flow around it, so that is joined to
    // the value.
    const Uni u = value | cf_;
    // After `v = 1.0;` a formerly non-uniform `v` is uniform again in uniform control flow; after
    // `v.x = 1.0;` it is not, since the other components keep their old values.
    l.uni = target.whole ? u : (l.uni | u);
  }

  // ---- expressions ----

  template <class Msg>
  void coerce(const Value& v, const Type& to, SourceLoc loc, Msg msg) const {
    // The message comes as a callable, so its text is formatted only when the conversion fails.
    if (!converts(v.type, to)) fail(loc, msg());
    if (to.is_scalar_or_vector()) check_literal_fits(v, to.scalar, loc);
  }

  // A literal made concrete must fit its new type.
  static void check_literal_fits(const Value& v, Scalar to, SourceLoc loc) {
    // Typed literals are left alone, because their type is already fixed and no conversion
    // happens.
    if (!v.literal || !v.type.is_abstract()) return;
    const long double x = *v.literal;
    bool fits = true;
    // The exact value decides: -2147483648 fits i32, as unary() carries the negated literal this
    // far, while 2147483648 does not.
    if (v.type.scalar == Scalar::AbstractInt && to == Scalar::I32)
      fits = x >= -2147483648.0 && x <= 2147483647.0;
    else if (v.type.scalar == Scalar::AbstractInt && to == Scalar::U32)
      fits = x >= 0 && x <= 4294967295.0;
    else if (to == Scalar::F32)
      fits = std::fabs(x) <= FLT_MAX;
    if (!fits) {
      const std::string text = v.type.scalar == Scalar::AbstractInt
                                   ? fmt::format("{:.0f}", x)
                                   : fmt::format("{}", static_cast<double>(x));
      fail(loc, fmt::format("value {} cannot be represented as '{}'", text,
                            scalar_name(to)));
    }
  }

  // Use this wherever a value is needed. It keeps the reference part of the Value, so member() and
  // index() can build on it and still yield something assignable.
  Value value_expr(const Expr& e) {
    Value v = check_expr(e);
    if (v.type.kind == TypeKind::Void)
      fail(e.loc, fmt::format("'{}' does not return a value", e.name));
    return v;
  }

  // Checks one expression and everything below it. A call without a return value comes back with
  // type Void, which value_expr or the call statement then deals with.
  Value check_expr(const Expr& e) {
    switch (e.kind) {
      case ExprKind::IntLit: {
        Value v;
        // Without a suffix the literal stays abstract and gets its type from the place it is used
        // in.
        v.type = Type::scalar_of(e.suffix == 'i'   ? Scalar::I32
                                 : e.suffix == 'u' ? Scalar::U32
                                                   : Scalar::AbstractInt);
        v.is_const = true;
        v.literal = static_cast<long double>(e.int_value);
        return v;
      }
      case ExprKind::FloatLit: {
        Value v;
        v.type = Type::scalar_of(e.suffix == 'f' ? Scalar::F32
                                                 : Scalar::AbstractFloat);
        v.is_const = true;
        v.literal = e.float_value;
        return v;
      }
      case ExprKind::BoolLit: {
        Value v;
        v.type = Type::scalar_of(Scalar::Bool);
        // Constant, but without a `literal`, since that field holds only numbers.
        v.is_const = true;
        return v;
      }
      case ExprKind::Ident:
        return identifier(e);
      case ExprKind::Unary:
        return unary(e);
      case ExprKind::Binary:
        return binary(e);
      case ExprKind::Member:
        return member(e);
      case ExprKind::Index:
        return index(e);
      case ExprKind::Call:
        // The null pointer says that the result is being used, so nobody needs the must-use
        // answer.
        return check_call(e, nullptr);
    }
    fail(e.loc, "unsupported expression");
  }

  Value identifier(const Expr& e) {
    Value v;
    v.root = e.name;
    // Locals hide module names, so they are searched first.
    if (const int i = find_local(e.name); i >= 0) {
      const Local& l = locals_[static_cast<std::size_t>(i)];
      v.type = l.type;
      v.origin = l.origin;
      v.uni = l.uni;
      // Only a var names storage. Lets and parameters keep their origin and root just so that a
      // failed assignment can say what they are.
      if (l.origin == Origin::FunctionVar) {
        v.is_ref = v.writable = v.whole = true;
        v.local = i;
      }
      return v;
    }
    const ModuleName* n = module_name(e.name);
    if (!n) fail(e.loc, fmt::format("unresolved identifier '{}'", e.name));
    switch (n->kind) {
      case DeclKind::Struct:
        fail(e.loc, fmt::format("type '{}' cannot be used as a value", e.name));
      case DeclKind::Function:
        fail(e.loc,
             fmt::format("function '{}' cannot be used as a value", e.name));
      case DeclKind::Global:
        break;
    }
    const auto gi = static_cast<std::size_t>(n->index);
    // While the globals are being checked this table holds only the earlier ones, so a variable
    // that is used in its own initializer or before its turn stops here. Inside functions it is
    // complete.
    if (gi >= global_types_.size())
      fail(e.loc, fmt::format("'{}' cannot be used in a module-scope "
                              "initializer",
                              e.name));
    v.type = global_types_[gi];
    v.origin = global_origins_[gi];
    switch (v.origin) {
      // A reference, but not a writable one. The value is shared by all invocations, so it stays
      // uniform.
      case Origin::UniformVar:
        v.is_ref = true;
        break;
      case Origin::PrivateVar:
        v.is_ref = v.writable = true;
        // Each invocation has its own copy and stores to it are not followed, so every read counts
        // as non-uniform.
        v.uni = kNonUniform;
        break;
      default:
        break;
    }
    return v;
  }

  Value unary(const Expr& e) {
    Value v = value_expr(*e.kids[0]);
    auto r = unary_result(e.un_op, v.type);
    if (!r)
      fail(e.loc, fmt::format("no matching overload for operator '{}' ({})",
                              op_text(e.un_op), name_of(v.type)));
    // Starts from an empty Value, so the result is no longer a reference: `-x = 1` has no target.
    Value out;
    out.type = *r;
    out.uni = v.uni;
    out.is_const = v.is_const;
    out.origin = Origin::Value;
    // Keeping the negated value is what lets range checks see -1 as a single number; the other
    // operators drop it.
    if (v.literal && e.un_op == UnOp::Neg) out.literal = -*v.literal;
    return out;
  }

  Value binary(const Expr& e) {
    const Value l = value_expr(*e.kids[0]);
    Value r;
    if (e.bin_op == BinOp::LogicalAnd || e.bin_op == BinOp::LogicalOr) {
      // The right side runs only when the left says so.
      const Uni outer = cf_;
      // Something on the right that needs uniform control flow is refused when the left operand is
      // non-uniform. The old state returns afterwards, as the code after the operator runs either
      // way.
      cf_ = cf_ | l.uni;
      r = value_expr(*e.kids[1]);
      cf_ = outer;
    } else {
      r = value_expr(*e.kids[1]);
    }
    auto res = binary_result(e.bin_op, l.type, r.type);
    if (!res)
      fail(e.loc,
           fmt::format("no matching overload for operator '{}' ({}, {})",
                       op_text(e.bin_op), name_of(l.type), name_of(r.type)));
    const bool shift = e.bin_op == BinOp::Shl || e.bin_op == BinOp::Shr;
    if (shift) {
      // A negative count such as `x << -1` fails here, because counts are u32.
      check_literal_fits(r, Scalar::U32, e.kids[1]->loc);
      // Applies to 32-bit left operands only; an abstract one has no fixed width of 32 to exceed.
      if (r.literal && !l.type.is_abstract() && *r.literal >= 32)
        fail(e.kids[1]->loc,
             fmt::format("shift count {:.0f} is not less than the bit width 32",
                         *r.literal));
    } else {
      // The abstract side takes the concrete side's element type.
      if (l.type.is_abstract() && !r.type.is_abstract())
        check_literal_fits(l, r.type.scalar, e.kids[0]->loc);
      // Looks at the other operand's type and not at the result, which is bool for comparisons: `u
      // < -1` with a u32 `u` fails since -1 is no u32.
      if (r.type.is_abstract() && !l.type.is_abstract())
        check_literal_fits(r, l.type.scalar, e.kids[1]->loc);
    }
    // Only a literal zero can be seen here. It also covers a vector divided by the scalar 0, since
    // the result's element type decides.
    if ((e.bin_op == BinOp::Div || e.bin_op == BinOp::Mod) && r.literal &&
        *r.literal == 0 && (INTEGERS & bit(res->scalar)))
      fail(e.kids[1]->loc, "integer division by zero");
    Value out;
    out.type = *res;
    out.uni = l.uni | r.uni;
    out.is_const = l.is_const && r.is_const;
    // The folded number is carried on, so `1 / (1 - 1)` meets the zero test above when the outer
    // division is checked.
    if (l.literal && r.literal && res->is_scalar())
      out.literal = fold(e, *l.literal, *r.literal, res->scalar);
    return out;
  }

  // Evaluates arithmetic on two literals, so that a result outside its type
  // fails as the language requires of constant expressions.
  static std::optional<long double> fold(const Expr& e, long double a,
                                         long double b, Scalar type) {
    // Integers and floats share one long double calculation, so the type decides which operators
    // may be folded and which range applies.
    const bool is_int = INTEGERS & bit(type);
    long double v = 0;
    switch (e.bin_op) {
      case BinOp::Add:
        v = a + b;
        break;
      case BinOp::Sub:
        v = a - b;
        break;
      case BinOp::Mul:
        v = a * b;
        break;
      case BinOp::Div:
        // Integer division truncates, which this calculation would not do: 7 / 2 would give 3.5.
        // The value is left unknown instead.
        if (is_int) return std::nullopt;
        v = a / b;
        break;
      default:
        return std::nullopt;
    }
    // The range is that of the result type, so two typed literals are held to it as well:
    // `2147483647i + 1i` fails.
    bool fits = true;
    switch (type) {
      case Scalar::AbstractInt:
        // Abstract integers have the range of a signed 64-bit number.
        fits = v >= -9223372036854775808.0L && v <= 9223372036854775807.0L;
        break;
      case Scalar::I32:
        fits = v >= -2147483648.0L && v <= 2147483647.0L;
        break;
      case Scalar::U32:
        fits = v >= 0 && v <= 4294967295.0L;
        break;
      case Scalar::F32:
        fits = std::fabs(v) <= FLT_MAX;
        break;
      case Scalar::AbstractFloat:
        // Infinity and NaN both fail this comparison, so `1.0 / 0.0` and `0.0 / 0.0` are errors.
        fits = std::fabs(v) <= DBL_MAX;
        break;
      case Scalar::Bool:
        return std::nullopt;
    }
    if (!fits)
      fail(e.loc,
           fmt::format("the result of '{}' cannot be represented as '{}'",
                       op_text(e.bin_op), scalar_name(type)));
    return v;
  }

  // Handles two things that share one notation: a struct's member and a vector's swizzle.
  Value member(const Expr& e) {
    Value base = value_expr(*e.kids[0]);
    if (base.type.kind == TypeKind::Struct) {
      const auto sid = static_cast<std::size_t>(base.type.struct_id);
      const StructDecl& s = m_.structs[sid];
      for (std::size_t k = 0; k < s.members.size(); ++k) {
        if (s.members[k].name != e.name) continue;
        // Copying the base keeps its root, write access and uniformity, so `s.a = x` is judged by
        // what `s` is.
        Value v = base;
        v.type = member_types_[sid][k];
        // A store through a member touches only a part, so it must not clear the uniformity of the
        // whole variable.
        v.whole = false;
        v.literal.reset();
        return v;
      }
      fail(e.loc,
           fmt::format("struct '{}' has no member '{}'", s.name, e.name));
    }
    if (!base.type.is_vector())
      fail(e.loc, fmt::format("type '{}' has no member '{}'",
                              name_of(base.type), e.name));
    // All letters must come from one set. "xg" fails in both: `g` is not in the first and `x` is
    // not in the second.
    constexpr std::string_view kSets[] = {"xyzw", "rgba"};
    const std::string& sw = e.name;
    if (sw.size() > 4)
      fail(e.loc, fmt::format("invalid vector swizzle '{}'", sw));
    bool valid = false;
    for (std::string_view set : kSets) {
      bool all = true;
      for (char c : sw) {
        const std::size_t at = set.find(c);
        if (at == std::string_view::npos) {
          all = false;
          break;
        }
        // The position in the set is the component number. For `.z` on a vec2 it is 2, which is
        // not below the width 2, so the error speaks of the range and not of a bad name.
        if (at >= base.type.width)
          fail(e.loc, fmt::format("swizzle '.{}' is out of range for '{}'", sw,
                                  name_of(base.type)));
      }
      valid = valid || all;
    }
    if (!valid) fail(e.loc, fmt::format("invalid vector swizzle '{}'", sw));
    Value v = base;
    v.whole = false;
    // A single component is still a place in the vector, so `v.x = 1.0` remains possible.
    if (sw.size() == 1) {
      v.type = Type::scalar_of(base.type.scalar);
    } else {
      v.type = Type::vector_of(base.type.scalar, static_cast<int>(sw.size()));
      // Replaces the origin only where the base was assignable storage or a uniform; a swizzle of
      // a let or parameter keeps that origin and its message.
      if (v.is_ref) v.origin = Origin::Swizzle;
      // Several components do not form one place to store to, so the result is a plain value.
      v.is_ref = v.writable = false;
      v.local = -1;
    }
    return v;
  }

  Value index(const Expr& e) {
    Value base = value_expr(*e.kids[0]);
    const Value idx = value_expr(*e.kids[1]);
    if (!idx.type.is_scalar() || !(INTEGERS & bit(idx.type.scalar)))
      fail(e.kids[1]->loc,
           fmt::format("index must be of type i32 or u32, found "
                       "'{}'",
                       name_of(idx.type)));
    // Vectors are the only types that can be indexed here.
    if (!base.type.is_vector())
      fail(e.loc,
           fmt::format("type '{}' cannot be indexed", name_of(base.type)));
    // Only a literal index can be judged; for a vec3 it must be 0, 1 or 2.
    if (idx.literal && (*idx.literal < 0 || *idx.literal >= base.type.width))
      fail(e.kids[1]->loc, fmt::format("index {:.0f} is out of bounds for '{}'",
                                       *idx.literal, name_of(base.type)));
    // Stays a reference if the base was one, so `v[i] = x` works like a store to a single
    // component.
    Value v = base;
    v.type = Type::scalar_of(base.type.scalar);
    v.whole = false;
    // Even a uniform vector gives different values where invocations use different indices.
    v.uni = base.uni | idx.uni;
    v.is_const = base.is_const && idx.is_const;
    return v;
  }

  // Uniform control flow (and uniform values of the parameters in
  // `need.params`) is required at `loc` for `what`.
  void require_uniform(Uni need, SourceLoc loc, std::string_view what) {
    // Fails at once for what is known to be non-uniform. What depends on parameters is passed on
    // to the callers instead.
    if (need.nonuniform)
      fail(loc,
           fmt::format("'{}' must only be called from uniform control flow",
                       what));
    if (fn_) {
      // Set even if no parameter matters, because the function may itself be called from
      // non-uniform control flow. With a branch on parameter 0 around the call, bit 0 is added and
      // callers must pass a uniform first argument.
      fn_->needs_uniform = true;
      fn_->uniform_params |= need.params;
    }
  }

  Value check_call(const Expr& e, bool* must_use) {
    // Arguments are checked before the callee is looked up, so an error inside an argument is
    // reported ahead of an unknown function name.
    std::vector<Value> args;
    args.reserve(e.kids.size());
    for (const ExprPtr& k : e.kids) args.push_back(value_expr(*k));
    // Constructors have no effect beyond their value, so one standing alone as a statement is an
    // error.
    auto construct_named = [&](const Type& t) {
      if (must_use) *must_use = true;
      return construct(e, t, args);
    };
    if (e.callee_templated) return construct_named(resolve_type(e.callee));
    // A local hides a function or type of the same name, so the call is refused and not sent to
    // the outer one.
    if (find_local(e.name) >= 0)
      fail(e.loc, fmt::format("'{}' is not a function", e.name));
    // Comes before the predeclared names, so a module function named like a built-in is the one
    // that gets called.
    if (const ModuleName* n = module_name(e.name)) {
      switch (n->kind) {
        case DeclKind::Function:
          // Global initializers are checked before the signatures exist, so fns_ is still empty at
          // that point.
          if (!fn_)
            fail(e.loc,
                 "function calls are not allowed in module-scope "
                 "initializers");
          return user_call(e, fns_[static_cast<std::size_t>(n->index)], args);
        case DeclKind::Struct:
          return construct_named(resolve_type(e.callee));
        case DeclKind::Global:
          fail(e.loc, fmt::format("'{}' is not a function", e.name));
      }
    }
    // `vec3(...)` without an element type takes it from the arguments, so it cannot go through
    // resolve_type, which demands one.
    if (int w = vector_width(e.name)) {
      if (must_use) *must_use = true;
      return construct(e, inferred_vector(e, w, args), args);
    }
    if (is_predeclared_type(e.name))
      return construct_named(resolve_type(e.callee));
    if (is_builtin_function(e.name)) return builtin_call(e, args, must_use);
    for (std::string_view u : kUnsupportedFunctions)
      if (e.name == u)
        fail(e.loc, fmt::format("unsupported: built-in function '{}'", e.name));
    fail(e.loc, fmt::format("unresolved function '{}'", e.name));
  }

  // Reads the callee's finished summary and translates its conditions on parameters into facts
  // about this call's arguments.
  Value user_call(const Expr& e, FnInfo& f, const std::vector<Value>& args) {
    if (f.stage)
      fail(e.loc, fmt::format("entry point '{}' cannot be called", e.name));
    if (args.size() != f.params.size())
      fail(e.loc, fmt::format("'{}' expects {} argument{}, got {}", e.name,
                              f.params.size(), f.params.size() == 1 ? "" : "s",
                              args.size()));
    for (std::size_t i = 0; i < args.size(); ++i)
      coerce(args[i], f.params[i], e.kids[i]->loc, [&] {
        return fmt::format("argument {} of '{}' must be '{}', found '{}'",
                           i + 1, e.name, name_of(f.params[i]),
                           name_of(args[i].type));
      });
    // Joins the uniformity of the arguments whose bits are set: the mask 5 selects arguments 0 and
    // 2.
    auto args_uni = [&](std::uint64_t mask, Uni base) {
      for (std::size_t i = 0; i < args.size() && i < 64; ++i)
        if (mask & (std::uint64_t{1} << i)) base = base | args[i].uni;
      return base;
    };
    // The caller's control flow is part of the demand, because the callee's body runs under it. If
    // this caller has parameters too, the demand moves up another level.
    if (f.needs_uniform)
      require_uniform(args_uni(f.uniform_params, cf_), e.loc, e.name);
    // Carries the limit up the call chain, so an entry point learns of a built-in used several
    // calls below it.
    if (fn_ && fn_->fragment_only.empty()) fn_->fragment_only = f.fragment_only;
    Value v;
    v.type = f.ret;
    // The bits in `ret_uni` name the callee's parameters and mean nothing in the caller, so they
    // must be replaced by the arguments' own uniformity.
    v.uni = f.ret_uni.nonuniform ? kNonUniform : args_uni(f.ret_uni.params, {});
    return v;
  }

  // Resolves the overload from the argument types and then applies the chosen row's flags to the
  // current function.
  Value builtin_call(const Expr& e, const std::vector<Value>& args,
                     bool* must_use) {
    std::vector<Type> types;
    for (const Value& a : args) types.push_back(a.type);
    auto m = match_builtin(e.name, types);
    if (!m) {
      // Separates a wrong number of arguments from wrong types, so that the message names the
      // actual mistake.
      bool arity_known = false;
      for (const BuiltinOverload& o : builtin_overloads())
        if (o.name == e.name && o.arity == args.size()) arity_known = true;
      if (!arity_known)
        fail(e.loc,
             fmt::format("no overload of '{}' takes {} argument{}", e.name,
                         args.size(), args.size() == 1 ? "" : "s"));
      std::string sig;
      for (std::size_t i = 0; i < types.size(); ++i)
        sig += (i ? ", " : "") + name_of(types[i]);
      fail(e.loc,
           fmt::format("no matching overload for '{}({})'", e.name, sig));
    }
    // Matching looks at types only. For `min(u, -1)` with a u32 `u` the overload resolves to u32,
    // and the value -1 is refused here.
    for (std::size_t i = 0; i < args.size(); ++i)
      if (m->params[i].is_scalar_or_vector())
        check_literal_fits(args[i], m->params[i].scalar, e.kids[i]->loc);
    const std::uint8_t flags = m->overload->flags;
    if (must_use) *must_use = (flags & kMustUse) != 0;
    // Only noted here, since the function's stage may not be known; check_entry_points judges it
    // for each entry point that reaches the call.
    if ((flags & kFragmentOnly) && fn_ && fn_->fragment_only.empty())
      fn_->fragment_only = e.name;
    if (flags & kUniformControlFlow) require_uniform(cf_, e.loc, e.name);
    Value v;
    v.type = m->result;
    // Constant until an argument is not, so `max(1.0, 2.0)` may initialize a global while a
    // texture argument rules that out.
    v.is_const = true;
    for (const Value& a : args) {
      v.uni = v.uni | a.uni;
      v.is_const = v.is_const && a.is_const;
    }
    return v;
  }

  // Finds only the element type; the number of components is left to construct().
  Type inferred_vector(const Expr& e, int width,
                       const std::vector<Value>& args) {
    // `vec3()` is a zero vector of abstract integers, which can still become any element type zero
    // converts to.
    if (args.empty()) return Type::vector_of(Scalar::AbstractInt, width);
    std::vector<Scalar> elems;
    for (const Value& a : args) {
      if (!a.type.is_scalar_or_vector())
        fail(e.loc, fmt::format("cannot build 'vec{}' from '{}'", width,
                                name_of(a.type)));
      elems.push_back(a.type.scalar);
    }
    auto s = common_scalar(elems, ALL_SCALARS);
    if (!s)
      fail(e.loc,
           fmt::format("'vec{}' arguments have no common element type", width));
    return Type::vector_of(*s, width);
  }

  Value construct(const Expr& e, const Type& t,
                  const std::vector<Value>& args) {
    if (!t.is_constructible())
      fail(e.loc, fmt::format("type '{}' cannot be constructed", name_of(t)));
    // A new value and never a reference, whatever the arguments were.
    Value v;
    v.type = t;
    v.is_const = true;
    for (const Value& a : args) {
      v.uni = v.uni | a.uni;
      v.is_const = v.is_const && a.is_const;
    }
    auto bad = [&](const Value& a) {
      fail(e.loc, fmt::format("cannot construct '{}' from '{}'", name_of(t),
                              name_of(a.type)));
    };
    // With no arguments, each constructible type gives its zero value, structs included.
    if (args.empty()) return v;  // the zero value
    if (t.is_scalar()) {
      if (args.size() > 1)
        fail(e.loc, fmt::format("'{}' takes one argument, got {}", name_of(t),
                                args.size()));
      // Scalar constructors are explicit conversions, so any scalar is accepted, unlike in coerce,
      // which asks converts().
      if (!args[0].type.is_scalar()) bad(args[0]);
      check_literal_fits(args[0], t.scalar, e.kids[0]->loc);
      return v;
    }
    if (t.is_vector()) {
      // A vector of the same width is converted element by element, again from any element type.
      // This has to come before the general case, which allows implicit conversions only.
      if (args.size() == 1 && args[0].type.is_vector() &&
          args[0].type.width == t.width) {
        check_literal_fits(args[0], t.scalar, e.kids[0]->loc);
        return v;  // element-wise conversion
      }
      // One scalar fills all components, but it must convert implicitly: `vec3<f32>(1)` works, and
      // an i32 variable in its place does not.
      if (args.size() == 1 && args[0].type.is_scalar()) {
        if (!converts(args[0].type.scalar, t.scalar)) bad(args[0]);
        check_literal_fits(args[0], t.scalar, e.kids[0]->loc);
        return v;  // splat
      }
      // Scalars count as 1 and vectors as their width: `vec4<f32>(v2, 0.0, 1.0)` gives 2 + 1 + 1 =
      // 4.
      int count = 0;
      for (std::size_t i = 0; i < args.size(); ++i) {
        const Value& a = args[i];
        if (!a.type.is_scalar_or_vector() || !converts(a.type.scalar, t.scalar))
          bad(a);
        check_literal_fits(a, t.scalar, e.kids[i]->loc);
        count += a.type.is_vector() ? a.type.width : 1;
      }
      if (count != t.width)
        fail(e.loc, fmt::format("'{}' needs {} components, got {}", name_of(t),
                                t.width, count));
      return v;
    }
    // Only structs are left. They take one argument per member, in the order of declaration.
    const auto sid = static_cast<std::size_t>(t.struct_id);
    const auto& members = member_types_[sid];
    if (args.size() != members.size())
      fail(e.loc,
           fmt::format("'{}' has {} member{}, got {} argument{}", name_of(t),
                       members.size(), members.size() == 1 ? "" : "s",
                       args.size(), args.size() == 1 ? "" : "s"));
    for (std::size_t i = 0; i < args.size(); ++i)
      coerce(args[i], members[i], e.kids[i]->loc, [&] {
        return fmt::format("member '{}' of '{}' must be '{}', found '{}'",
                           m_.structs[sid].members[i].name, name_of(t),
                           name_of(members[i]), name_of(args[i].type));
      });
    return v;
  }

  // ---- entry points ----

  struct IoState {
    // Gathers what one direction of one entry point has used so far, so that duplicates are found
    // across separate parameters and the members of structs.
    Stage stage;
    bool output;
    std::vector<std::uint32_t> locations;
    std::vector<std::string> builtins;
  };

  void check_entry_points() {
    for (FnInfo& fn : fns_) {
      const FunctionDecl& f = *fn.decl;
      // Plain functions only need the test for a stray @workgroup_size; their other attributes
      // were refused with the signatures.
      if (!fn.stage) {
        if (fn.workgroup_size_loc)
          fail(*fn.workgroup_size_loc,
               "@workgroup_size is only allowed on compute entry points");
        continue;
      }
      const Stage st = *fn.stage;
      if (st == Stage::Compute && !fn.workgroup_size_loc)
        fail(fn.stage_loc, fmt::format("compute entry point '{}' needs a "
                                       "@workgroup_size attribute",
                                       f.name));
      if (st != Stage::Compute && fn.workgroup_size_loc)
        fail(*fn.workgroup_size_loc,
             "@workgroup_size is only allowed on compute entry points");
      // The name may come from a function further down the call chain, so the message gives both
      // it and the entry point.
      if (st != Stage::Fragment && !fn.fragment_only.empty())
        fail(f.loc, fmt::format("'{}' is only allowed in fragment shaders, but "
                                "the {} entry point '{}' uses it",
                                fn.fragment_only, stage_name(st), f.name));
      // Inputs and outputs are counted apart, so `@location(0)` may be used once in each.
      IoState in{st, false, {}, {}};
      for (std::size_t i = 0; i < f.params.size(); ++i)
        io_value(in, read_attrs(f.params[i].attrs, kOnIo), fn.params[i],
                 f.params[i].loc,
                 fmt::format("parameter '{}'", f.params[i].name), true);
      IoState out{st, true, {}, {}};
      if (f.return_type) {
        if (st == Stage::Compute)
          fail(f.return_type->loc,
               "compute entry points cannot return a value");
        io_value(out, read_attrs(f.return_attrs, kOnIo), fn.ret,
                 f.return_type->loc, "return value", true);
      }
      // Also catches a vertex entry point without a return type, since nothing was added to the
      // outputs then.
      if (st == Stage::Vertex &&
          std::find(out.builtins.begin(), out.builtins.end(), "position") ==
              out.builtins.end())
        fail(f.loc, fmt::format("vertex entry point '{}' must return the "
                                "'position' builtin",
                                f.name));
      info_.entry_points.push_back({f.name, st});
    }
  }

  // Accepts a value with @builtin or @location, or opens up a struct and checks its members one by
  // one. `top` is true for the parameter or return value itself and false for members.
  void io_value(IoState& io, const Attrs& a, const Type& t, SourceLoc loc,
                const std::string& what, bool top) {
    const char* dir = io.output ? "output" : "input";
    if (a.builtin) {
      if (a.location)
        fail(a.location_loc,
             "an entry point input or output cannot have both "
             "@builtin and @location");
      if (a.interp_type)
        fail(a.interp_loc, "@interpolate is not allowed on a builtin");
      // Two results from one search: whether the name exists at all, and whether it fits this
      // stage and direction. Each lack has its own message.
      bool known = false;
      const IoBuiltin* row = nullptr;
      for (const IoBuiltin& b : kIoBuiltins) {
        if (b.name != *a.builtin) continue;
        known = true;
        if (b.stage == io.stage && b.output == io.output) row = &b;
      }
      for (std::string_view u : kUnsupportedIoBuiltins)
        if (*a.builtin == u)
          fail(a.builtin_loc, fmt::format("unsupported: builtin '{}'", u));
      if (!known)
        fail(a.builtin_loc, fmt::format("unknown builtin '{}'", *a.builtin));
      if (!row)
        fail(a.builtin_loc, fmt::format("builtin '{}' cannot be a {} shader {}",
                                        *a.builtin, stage_name(io.stage), dir));
      // Types must be equal here; no conversion takes place between a builtin and the declared
      // variable.
      if (t != row->type)
        fail(loc, fmt::format("builtin '{}' must be of type '{}', found '{}'",
                              *a.builtin, name_of(row->type), name_of(t)));
      if (std::find(io.builtins.begin(), io.builtins.end(), *a.builtin) !=
          io.builtins.end())
        fail(a.builtin_loc,
             fmt::format("builtin '{}' is used twice", *a.builtin));
      io.builtins.push_back(*a.builtin);
      return;
    }
    if (a.location) {
      if (io.stage == Stage::Compute)
        fail(a.location_loc,
             "compute entry points cannot have @location "
             "inputs or outputs");
      if (!t.is_scalar_or_vector() || t.scalar == Scalar::Bool)
        fail(loc, fmt::format("@location values must be numeric scalars or "
                              "vectors, found '{}'",
                              name_of(t)));
      // Both this list and the one for builtins live as long as the direction is checked, so a
      // clash between two struct parameters is found too.
      if (std::find(io.locations.begin(), io.locations.end(), *a.location) !=
          io.locations.end())
        fail(a.location_loc,
             fmt::format("@location({}) is used twice", *a.location));
      io.locations.push_back(*a.location);
      // True only for values that travel from the vertex to the fragment stage; vertex inputs and
      // fragment outputs are not interpolated.
      const bool interpolated = (io.stage == Stage::Vertex && io.output) ||
                                (io.stage == Stage::Fragment && !io.output);
      if (a.interp_type && !interpolated)
        fail(a.interp_loc,
             "@interpolate is only allowed on vertex outputs and fragment "
             "inputs");
      // Integers cannot be blended between vertices, so `flat` must be written out. A missing
      // attribute compares as empty text and fails as well.
      if (interpolated && t.scalar != Scalar::F32 &&
          a.interp_type.value_or("") != "flat")
        fail(loc, "integer @location values must be '@interpolate(flat)'");
      return;
    }
    // The struct itself carries no location; its members bring their own attributes, read when the
    // struct was checked.
    if (top && t.kind == TypeKind::Struct) {
      const auto sid = static_cast<std::size_t>(t.struct_id);
      const StructDecl& s = m_.structs[sid];
      for (std::size_t k = 0; k < s.members.size(); ++k) {
        const Type& mt = member_types_[sid][k];
        if (mt.kind == TypeKind::Struct)
          fail(s.members[k].loc,
               "nested structs are not allowed in entry point inputs and "
               "outputs");
        io_value(io, member_attrs_[sid][k], mt, s.members[k].loc,
                 fmt::format("member '{}' of '{}'", s.members[k].name, s.name),
                 false);
      }
      return;
    }
    // Reached by a value without either attribute, which includes a struct member that has none.
    fail(loc, fmt::format("entry point {} needs a @location or @builtin "
                          "attribute",
                          what));
  }

  // Held by reference, and the function infos point into it, so the module must outlive the
  // checker.
  const Module& m_;
  ModuleInfo info_;
  std::map<std::string, ModuleName, std::less<>> names_;
  std::vector<std::string> struct_names_;
  // This table and the three after it are indexed by struct id, and the first two then by member.
  std::vector<std::vector<Type>> member_types_;
  std::vector<std::vector<Attrs>> member_attrs_;
  std::vector<bool> has_bool_;
  // Empty when the layout suits uniform buffers; otherwise the member's location and the text to
  // report.
  std::vector<std::optional<std::pair<SourceLoc, std::string>>>
      uniform_problem_;
  // Grows together with the origins, one entry per finished global, so its size also tells how far
  // that pass has come.
  std::vector<Type> global_types_;
  std::vector<Origin> global_origins_;
  std::vector<FnInfo> fns_;

  // State of the function being checked.
  FnInfo* fn_ = nullptr;
  // Parameters first, then the lets and vars of all open scopes, innermost last.
  std::vector<Local> locals_;
  // For each open scope, the index in locals_ at which its own declarations begin.
  std::vector<std::size_t> scope_starts_;
  Uni cf_;  // uniformity of the current control flow
  int returns_ = 0;
};

}  // namespace

// The only place where the internal exception is caught, so callers see a result or a diagnostic.
// Other exceptions, such as a failed allocation, pass through.
Expected<ModuleInfo, Diagnostic> check_module(const Module& m) {
  try {
    return Checker(m).run();
  } catch (CheckFailure& f) {
    return unexpected(std::move(f.d));
  }
}

}  // namespace core::media::wgsl
