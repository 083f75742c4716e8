#pragma once

#include <glib.h>

#include <chrono>
#include <future>
#include <memory>
#include <utility>

// Work handed to the event loop's thread (the default main context).
namespace host {

// Runs `f` there; at once when the caller already runs the loop.
template <class F>
void on_main(F f) {
  auto* job = new F(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<F*>(data); });
}

// Runs `f` there and waits for its answer; `fallback` when the loop does not
// answer within a few seconds (it is ending).
template <class R, class F>
R on_main_wait(F f, R fallback) {
  if (g_main_context_is_owner(g_main_context_default())) return f();
  auto done = std::make_shared<std::promise<R>>();
  auto answer = done->get_future();
  on_main([done, f = std::move(f)]() mutable { done->set_value(f()); });
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return fallback;
  return answer.get();
}

}  // namespace host
