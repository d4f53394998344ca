// vantorelix_desktop: the studio.
#include <QApplication>

#include "app/bridge/process_exit.h"
#include "runner/command_line.h"
#include "runner/desktop_runner.h"

// The core is opened with dlopen, so its thread-local storage is dynamic;
// the leak checker of g++ 12 crashes walking such blocks unless ASan keeps
// out of __tls_get_addr.
extern "C" const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
// Without that interception the leak check cannot see fontconfig's
// per-thread caches, which it then reports as leaks. libdbus keeps a buffer
// of its own unreferenced once Qt on a window system has found no session
// bus.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
  // Every argument reaches the app, Qt's own options too.
  std::vector<std::string> arguments =
      runner::collect_command_line_arguments(argc, argv);
  QApplication app(argc, argv);
  const int code = runner::run_desktop(app, std::move(arguments));
  // The core's threads outlive this; the process ends here.
  app::bridge::end_process_with_core_loaded(code);
}
