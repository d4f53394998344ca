// UTF-8 well-formedness check (no overlongs, no surrogates, at most U+10FFFF).
#pragma once

#include <string_view>

namespace core {

bool is_valid_utf8(std::string_view bytes);

}  // namespace core
