// The bridge's function table as the core sees it: one operation per id of
// function_table.def, held in a table of plain function pointers so that a
// test or a fuzzer can put its own operations behind the dispatch, and the
// selection of an id's entry that decodes the arguments into a call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/bridge/bridge_codec.h"
#include "core/bridge/bridge_kinds.h"
#include "core/common/expected.h"

namespace core::bridge {

// Stands for the table and the record layouts; the app carries the same
// value and refuses a library with another one.
inline constexpr std::int32_t BRIDGE_CONTENT_HASH =
    static_cast<std::int32_t>(0x894CEF2Du);

enum class BridgeMode : std::uint8_t { Sync, Async };

#define VX_BRIDGE_UNPAREN(...) __VA_ARGS__

namespace table {

using namespace kinds;

template <class Result, class Params>
struct OperationOf;
template <class Result, class... Params>
struct OperationOf<Result, std::tuple<Params...>> {
  using Type = Expected<BridgeValue<Result>, std::string> (*)(
      BridgeValue<Params>...);
};

// One function pointer per table entry, named as the operation.
struct BridgeOperations {
#define VX_BRIDGE_PARAM(kind, name) kind
#define VX_BRIDGE_FUNCTION(id, name, mode, params, result) \
  OperationOf<result, std::tuple<VX_BRIDGE_UNPAREN params>>::Type name = nullptr;
#include "core/bridge/function_table.def"
#undef VX_BRIDGE_FUNCTION
#undef VX_BRIDGE_PARAM
};

}  // namespace table

using table::BridgeOperations;

// A call whose arguments are decoded: runs the operation and returns its
// reply (tag 0 and the result, or tag 1 and the error text). Exceptions of
// the operation pass through to the caller's panic guard.
using PreparedCall = std::function<BridgeWriter()>;

// Returns the table's operations on the process's core.
const BridgeOperations& core_operations();

// Selects `id` among the entries of `mode`, reads its parameters from
// `buffer` and calls finish() (which frees it). Throws BridgePanic with
// "unknown bridge function id N" for an id outside the table or of the
// other mode, and for arguments that do not decode.
PreparedCall prepare_call(const BridgeOperations& ops, std::int32_t id,
                          BridgeMode mode, ArgumentBuffer& buffer);

// Selects sync function `id`, decodes its arguments from `buffer` (freed by
// finish()) and runs it on the calling thread; returns its reply. Throws as
// prepare_call() does, and passes on what the operation throws.
BridgeWriter run_sync_call(const BridgeOperations& ops, std::int32_t id,
                           ArgumentBuffer& buffer);

// Returns the name of `id`'s operation, or an empty view.
std::string_view function_name(std::int32_t id);

}  // namespace core::bridge
