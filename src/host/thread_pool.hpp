#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace host {

// A fixed set of worker threads taking jobs in arrival order. Jobs still
// queued when the pool is destroyed are run before the threads end.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);

  // Runs `f` on the pool; the future carries its result.
  template <class F>
  auto submit(F f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut;
  }

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The async runtime: tasks for asynchronous commands, and a separate pool for
// blocking work they hand off and wait for (so waiting tasks never starve it).
// Four threads each: a command beyond four at once waits in its pool's queue.
class Runtime {
 public:
  Runtime();
  void spawn(std::function<void()> task) { tasks_.post(std::move(task)); }
  template <class F>
  auto run_blocking(F f) {
    return blocking_.submit(std::move(f)).get();
  }

 private:
  ThreadPool blocking_;
  ThreadPool tasks_;  // destroyed first: its tasks may still use the blocking pool
};

}  // namespace host
