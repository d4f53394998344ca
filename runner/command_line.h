// The process's arguments as the app receives them.
#pragma once

#include <string>
#include <vector>

namespace runner {

// The arguments after the program name, in order, each as UTF-8; one that
// is not well-formed UTF-8 arrives as an empty string, in its place.
std::vector<std::string> collect_command_line_arguments(
    int argc, const char* const* argv);

}  // namespace runner
