#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace host {

// A page's events wait here until the page says it is ready, so that the
// listeners it subscribes at start miss nothing. Bounded: past the cap the
// oldest held event is dropped first.
class EventGate {
 public:
  struct Event {
    std::string name;
    std::string script;
  };
  static constexpr std::size_t kDefaultCap = 1000;

  explicit EventGate(std::size_t cap = kDefaultCap) : cap_(cap) {}

  // True when the event is to run now; otherwise it is held.
  bool pass(std::string name, std::string script) {
    if (open_) return true;
    if (cap_ == 0) return false;
    if (held_.size() >= cap_) held_.pop_front();
    held_.push_back({std::move(name), std::move(script)});
    return false;
  }
  // The page is ready: everything held, oldest first; later events pass.
  std::vector<Event> open() {
    open_ = true;
    std::vector<Event> out(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
    held_.clear();
    return out;
  }
  // A new document is loading: hold again until it is ready.
  void close() { open_ = false; }
  bool is_open() const { return open_; }
  std::size_t held() const { return held_.size(); }

 private:
  std::size_t cap_;
  bool open_ = false;
  std::deque<Event> held_;
};

}  // namespace host
