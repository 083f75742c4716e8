#include "host/thread_pool.hpp"

#include "support/thread_start.hpp"

namespace host {

ThreadPool::ThreadPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.push_back(support::start_thread([this] { work(); }));
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

namespace {

// A desktop program that runs one sync at a time: its asynchronous commands
// are few at once (a sync, the watchers' start at launch, an update check)
// and spend most of their time waiting, so a few threads each serve them as
// well as one or two per core did, without a malloc arena and a stack per
// idle thread. Four blocking threads let a sync, an update's download and
// the watchers' start run side by side; the tasks only wait for those.
constexpr std::size_t kBlockingThreads = 4;
constexpr std::size_t kTaskThreads = 4;

}  // namespace

Runtime::Runtime() : blocking_(kBlockingThreads), tasks_(kTaskThreads) {}

}  // namespace host
