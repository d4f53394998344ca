// The one name for errors-as-values in the core: core::Expected<T, E>.
#pragma once

#include <tl/expected.hpp>

namespace core {

template <class T, class E>
using Expected = tl::expected<T, E>;

using tl::unexpected;

}  // namespace core
