// The studio's start: one instance per user, the main window "Vantorelix
// Studio" at (10, 10) with 1280 x 720 logical pixels, the app on the engine
// with the plug-in registered, then the event loop until the window closes
// or SIGINT or SIGTERM comes, which end the run the same way.
// Also run in-process by tests, with hooks into the window.
#pragma once

#include <QApplication>
#include <functional>
#include <string>
#include <vector>

#include "platform/embedding_qt/view_controller.h"
#include "runner/desktop_window.h"

namespace runner {

inline constexpr char kWindowTitle[] = "Vantorelix Studio";
inline constexpr char kApplicationVersion[] = "1.0.0+1";

struct RunnerOptions {
  // The app's entry; empty: the studio's.
  platform::embedding::QtProject::Entrypoint entrypoint;
  // The window is made (hidden, its first frame not drawn yet) and the
  // plug-in registered; the event loop has not started.
  std::function<void(DesktopWindow& window)> window_created;
};

// Runs the studio on `app` with the process's `arguments` (after the
// program name, UTF-8). Returns the exit code: 0 after a normal run or when
// another instance already runs (it was asked to come to the front), 1 when
// the main window cannot be made.
int run_desktop(QApplication& app, std::vector<std::string> arguments,
                RunnerOptions options = {});

}  // namespace runner
