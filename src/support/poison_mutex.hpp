#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"

// A mutex that owns its value and remembers when a holder failed.
//
// std::mutex does not poison: an exception that unwinds through a holder just
// unlocks it and leaves the value half-changed. Here the guard marks the mutex
// poisoned when it is released by unwinding, and every later locker is refused
// for the rest of the process.
namespace support::poison {

inline constexpr std::string_view kPoisonedText = "poisoned lock: another task failed inside";

template <class T>
class Mutex;

template <class T>
class Guard {
 public:
  Guard(Guard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        lock_(std::move(other.lock_)),
        exceptions_at_lock_(other.exceptions_at_lock_) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
      lock_ = std::move(other.lock_);
      exceptions_at_lock_ = other.exceptions_at_lock_;
    }
    return *this;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { release(); }

  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }

  // Releases early; an exception in flight still poisons.
  void unlock() { release(); }

 private:
  friend class Mutex<T>;
  Guard(Mutex<T>* owner, std::unique_lock<std::mutex> lock)
      : owner_(owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

  void release() {
    if (owner_ == nullptr) return;
    if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_.store(true);
    owner_ = nullptr;
    lock_.unlock();
  }

  Mutex<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_lock_;
};

template <class T>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocking lock; a poisoned mutex is released again and refused with the
  // caller's text.
  Result<Guard<T>> lock(std::string_view poisoned_text = kPoisonedText) {
    std::unique_lock<std::mutex> lk(mutex_);
    if (poisoned_.load()) return Err{std::string(poisoned_text)};
    return Guard<T>(this, std::move(lk));
  }

  // One try without blocking. Poisoning is not tested: the caller decides
  // what a held but poisoned mutex means.
  std::optional<Guard<T>> try_acquire() {
    std::unique_lock<std::mutex> lk(mutex_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return Guard<T>(this, std::move(lk));
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  friend class Guard<T>;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace support::poison
