#pragma once
// Runs a clean-up when the scope ends, whichever way it ends.
#include <utility>

namespace base {

template <class F>
struct OnExit {
  explicit OnExit(F f) : fn(std::move(f)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { fn(); }
  F fn;
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace base
