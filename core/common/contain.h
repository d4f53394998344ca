// For the edges nothing may cross (a C callback, an export, an engine's
// handler): every exception, of whatever type, is stopped there.
#pragma once

#include <utility>

namespace core {

// Runs `body`; when it throws anything at all, runs `failed` instead of
// letting it out. `failed` must not throw.
template <class Body, class Failed>
void contain(Body&& body, Failed&& failed) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    std::forward<Failed>(failed)();
  }
}

template <class Body>
void contain(Body&& body) noexcept {
  contain(std::forward<Body>(body), [] {});
}

}  // namespace core
