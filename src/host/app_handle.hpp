#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

#include <nlohmann/json.hpp>

#include "host/thread_pool.hpp"

namespace host {
class Windows;
}

namespace host {

// Where events go: the windows of the running program, or the test driver's
// output. `window` is a window label, or "*" for every window.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(const std::string& window, const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

// What the running application offers its commands: shared state installed
// at start, events to the page, the async runtime. Safe to use from any thread.
class AppHandle {
 public:
  explicit AppHandle(EventSink& sink) : sink_(sink) {}

  // Installs shared state of type T, replacing any earlier one.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mu_);
    states_[std::type_index(typeid(T))] = std::move(state);
  }

  // The installed state of type T, or nullptr.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mu_);
    const auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // To every window.
  void emit(const std::string& event, const nlohmann::ordered_json& payload) { sink_.deliver("*", event, payload); }
  // To the window with this label only.
  void emit_to(const std::string& window, const std::string& event, const nlohmann::ordered_json& payload) {
    sink_.deliver(window, event, payload);
  }

  Runtime& runtime() { return runtime_; }

  // The program's windows; nullptr where there are none (the test driver).
  Windows* windows() const { return windows_; }
  void set_windows(Windows* windows) { windows_ = windows; }

 private:
  Windows* windows_ = nullptr;
  EventSink& sink_;
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  Runtime runtime_;
};

}  // namespace host
