/*
 * Turns a function id and its encoded arguments into a call through the operations table. Both
 * dispatchers expand function_table.def into a switch whose cases pick the Entry for that row's
 * result and parameter kinds; Entry decodes the arguments, applies the operation and encodes a
 * tagged reply. The sync path does all of this at once, while prepare decodes immediately and
 * leaves the operation to a closure run later. An id without a case of the wanted mode ends in
 * unknown_id.
 */
#include "core/bridge/function_table.h"

#include <fmt/format.h>

namespace core::bridge {

namespace table {
namespace {

template <class... Params>
std::tuple<BridgeValue<Params>...> read_arguments(BridgeReader& r) {
  // Braces fix the order of the reads: left to right.
  return std::tuple<BridgeValue<Params>...>{BridgeKind<Params>::get(r)...};
}

template <class Result, class Params>
struct Entry;
template <class Result, class... Params>
struct Entry<Result, std::tuple<Params...>> {
  using Operation =
      typename OperationOf<Result, std::tuple<Params...>>::Type;

  using Args = std::tuple<BridgeValue<Params>...>;

  static Args decode(Operation op, std::int32_t id, ArgumentBuffer& buffer) {
    BridgeReader reader(buffer);
    Args args = read_arguments<Params...>(reader);
    reader.finish();
    // Checked after finish(), so the buffer is already freed when a null table entry panics.
    if (!op)
      throw BridgePanic(fmt::format("bridge function {} has no operation", id));
    return args;
  }

  static BridgeWriter call(Operation op, Args&& args) {
    auto result = std::apply(op, std::move(args));
    if (!result) return text_reply(TAG_ERROR, result.error());
    BridgeWriter w;
    w.put_u8(TAG_SUCCESS);
    // A result without a value has nothing to dereference, so its reply is the tag alone.
    if constexpr (!std::is_void_v<BridgeValue<Result>>)
      BridgeKind<Result>::put(w, *result);
    return w;
  }

  // The capture is initialised here, so malformed arguments throw from prepare and not from the
  // later call. The closure moves its arguments out, which is why it is mutable and must run only
  // once: a second run would pass moved-from values.
  static PreparedCall prepare(Operation op, std::int32_t id,
                              ArgumentBuffer& buffer) {
    return [op, args = decode(op, id, buffer)]() mutable {
      return call(op, std::move(args));
    };
  }

  static BridgeWriter run(Operation op, std::int32_t id,
                          ArgumentBuffer& buffer) {
    return call(op, decode(op, id, buffer));
  }
};

[[noreturn]] void unknown_id(std::int32_t id) {
  throw BridgePanic(fmt::format("unknown bridge function id {}", id));
}

}  // namespace

BridgeWriter run_sync(const BridgeOperations& ops, std::int32_t id,
                      ArgumentBuffer& buffer) {
  switch (id) {
#define VX_BRIDGE_PARAM(kind, name) kind
// An async id gets a case too, but its condition is false, so it breaks out to unknown_id just as
// an id outside the table does.
#define VX_BRIDGE_FUNCTION(id_, name, mode_, params, result)                 \
  case id_:                                                                  \
    if constexpr (BridgeMode::mode_ == BridgeMode::Sync)                     \
      return Entry<result, std::tuple<VX_BRIDGE_UNPAREN params>>::run(       \
          ops.name, id_, buffer);                                            \
    break;
#include "core/bridge/function_table.def"
#undef VX_BRIDGE_FUNCTION
#undef VX_BRIDGE_PARAM
    default:
      break;
  }
  unknown_id(id);
}

PreparedCall prepare(const BridgeOperations& ops, std::int32_t id,
                     BridgeMode mode, ArgumentBuffer& buffer) {
  switch (id) {
#define VX_BRIDGE_PARAM(kind, name) kind
#define VX_BRIDGE_FUNCTION(id_, name, mode_, params, result)                 \
  case id_:                                                                  \
    if (mode != BridgeMode::mode_) break;                                    \
    return Entry<result, std::tuple<VX_BRIDGE_UNPAREN params>>::prepare(     \
        ops.name, id_, buffer);
#include "core/bridge/function_table.def"
#undef VX_BRIDGE_FUNCTION
#undef VX_BRIDGE_PARAM
    default:
      break;
  }
  unknown_id(id);
}

}  // namespace table

PreparedCall prepare_call(const BridgeOperations& ops, std::int32_t id,
                          BridgeMode mode, ArgumentBuffer& buffer) {
  return table::prepare(ops, id, mode, buffer);
}

BridgeWriter run_sync_call(const BridgeOperations& ops, std::int32_t id,
                           ArgumentBuffer& buffer) {
  return table::run_sync(ops, id, buffer);
}

std::string_view function_name(std::int32_t id) {
  switch (id) {
// Ids of both modes are named. The view refers to a string literal, so it stays valid for the
// whole program.
#define VX_BRIDGE_FUNCTION(id_, name, mode, params, result) \
  case id_:                                                 \
    return #name;
#include "core/bridge/function_table.def"
#undef VX_BRIDGE_FUNCTION
    default:
      return {};
  }
}

}  // namespace core::bridge
