#pragma once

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
};

// Events as the page would receive them.
class RecordingSink : public host::EventSink {
 public:
  void deliver(const std::string& window, const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({window, event, payload});
  }
  std::vector<Event> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace watcher_test
