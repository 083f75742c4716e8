#pragma once

// File-system probes that may hang (a dead network mount), each run on a
// detached thread of its own and waited for a bounded time. At most one probe
// per key is in flight: a caller arriving meanwhile waits for that probe's
// answer instead of starting another. No lock of the table is held while a
// caller waits, so other keys' probes go on. Any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "support/thread_start.hpp"

namespace support::bounded_probe {

namespace detail {

template <class T>
struct InFlight {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> answer;
};

// One table per answer type. Never destroyed: a probe stuck on a dead mount
// may outlive everything else.
template <class T>
struct Table {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<InFlight<T>>> in_flight;
  static Table& get() {
    static auto* table = new Table;
    return *table;
  }
};

}  // namespace detail

// The probe's answer for `key`, or none when it gave none within `limit` or
// its thread could not be started.
template <class T>
std::optional<T> run(const std::string& key, const std::function<T(const std::string&)>& probe,
                     std::chrono::milliseconds limit) {
  auto& table = detail::Table<T>::get();
  std::shared_ptr<detail::InFlight<T>> flight;
  {
    std::lock_guard lock(table.mu);
    auto& slot = table.in_flight[key];
    if (!slot) {
      slot = std::make_shared<detail::InFlight<T>>();
      try {
        start_thread([&table, key, probe, flight = slot] {
          auto answer = probe(key);
          {
            std::lock_guard lock(table.mu);
            if (auto it = table.in_flight.find(key); it != table.in_flight.end() && it->second == flight) {
              table.in_flight.erase(it);
            }
          }
          std::lock_guard lock(flight->mu);
          flight->answer = std::move(answer);
          flight->cv.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        table.in_flight.erase(key);
        return std::nullopt;
      }
    }
    flight = slot;
  }
  std::unique_lock lock(flight->mu);
  if (!flight->cv.wait_for(lock, limit, [&] { return flight->answer.has_value(); })) return std::nullopt;
  return flight->answer;
}

}  // namespace support::bounded_probe
