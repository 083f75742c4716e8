// Blocking work of a command, run on the runtime's pool. A job that throws is
// contained: it still leaves its crash marker, and its text becomes the
// command's error. Work that already answers with a Result is returned as it
// is; anything else is wrapped in one.
#pragma once

#include <exception>
#include <utility>

#include "diagnostics/panic_handler.hpp"
#include "host/dispatch.hpp"
#include "support/result.hpp"

namespace host {

namespace detail {
template <class T>
struct ContainedResult {
  using type = Result<T>;
};
template <class T>
struct ContainedResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

template <class F>
auto run_contained(const Call& call, F&& work) -> typename detail::ContainedResult<decltype(work())>::type {
  try {
    return call.app.runtime().run_blocking(std::forward<F>(work));
  } catch (...) {
    diagnostics::panic_handler::report_exception(std::current_exception());
    return Err{diagnostics::panic_handler::exception_message(std::current_exception())};
  }
}

}  // namespace host
