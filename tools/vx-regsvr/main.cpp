// vx-regsvr [-s] [-u] LIB: registers an in-process COM server (runs its
// DllRegisterServer) or, with -u, unregisters it (DllUnregisterServer).
// -s prints nothing. Exits 0 when the export answered success.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/com/com_module.h"

namespace {

int usage() {
  std::fputs("usage: vx-regsvr [-s] [-u] LIB\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool silent = false, unregister = false;
  std::string lib;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-s")
      silent = true;
    else if (a == "-u")
      unregister = true;
    else if (!a.empty() && a[0] != '-' && lib.empty())
      lib = a;
    else
      return usage();
  }
  if (lib.empty()) return usage();
  // A bare file name would make dlopen search the library path.
  std::filesystem::path file = lib;
  if (!file.has_parent_path()) file = std::filesystem::path(".") / file;

  auto module = platform::com::ComModule::load(file);
  if (!module) {
    if (!silent)
      fmt::print(stderr, "vx-regsvr: {}: {}\n", lib, to_text(module.error()));
    return 3;
  }
  platform::com::HRESULT hr =
      unregister ? module->unregister_server() : module->register_server();
  const char* what = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  if (platform::com::failed(hr)) {
    if (!silent)
      fmt::print(stderr, "vx-regsvr: {} in {} failed: 0x{:08X}\n", what, lib,
                 static_cast<std::uint32_t>(hr));
    return 1;
  }
  if (!silent) fmt::print("vx-regsvr: {} in {} succeeded\n", what, lib);
  return 0;
}
