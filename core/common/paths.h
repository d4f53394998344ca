// Where the product keeps its files on this machine.
//   per-user data: $LOCALAPPDATA/Vantorelix, else $XDG_DATA_HOME/Vantorelix,
//                  else ~/.local/share/Vantorelix
//   machine data:  $ProgramData/Vantorelix, only when ProgramData is set
#pragma once

#include <filesystem>
#include <optional>

namespace core {

// Returns the per-user data folder (not created), or nullopt when no base
// folder can be found at all (no variable set and no home directory).
std::optional<std::filesystem::path> local_data_dir();

// Returns the machine-wide data folder, or nullopt when ProgramData is unset.
std::optional<std::filesystem::path> program_data_dir();

}  // namespace core
