#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/app_handle.hpp"

namespace watcher_test {

struct Event {
  std::string window;
  std::string name;
  nlohmann::ordered_json payload;
  std::chrono::steady_clock::time_point at{};
};

// Events as the page would receive them, with the time each arrived.
class RecordingSink : public host::EventSink {
 public:
  void deliver(const std::string& window, const std::string& event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({window, event, payload, std::chrono::steady_clock::now()});
    }
    cv_.notify_all();
  }
  std::vector<Event> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  // Waits until `done` holds for the events so far, or `limit` passes; the
  // events recorded by then (they stay recorded).
  std::vector<Event> wait(std::chrono::milliseconds limit, const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return done(events_); });
    return events_;
  }
  // Waits for the first event named `name`.
  std::vector<Event> wait_for(const std::string& name, std::chrono::milliseconds limit) {
    return wait(limit, [&](const std::vector<Event>& all) {
      for (const auto& e : all) {
        if (e.name == name) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace watcher_test
