// The host name of the maker's web site, one build setting (CMake cache
// variable VX_MAKER_WEB_HOST) shared by every part that names the site.
#pragma once

#include <string_view>

#ifndef VX_MAKER_WEB_HOST
#error "VX_MAKER_WEB_HOST is set by the build (core/service/CMakeLists.txt)"
#endif

namespace core::service {

inline constexpr std::string_view MAKER_WEB_HOST = VX_MAKER_WEB_HOST;

}  // namespace core::service
