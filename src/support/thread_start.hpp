#pragma once

// Threads the program starts. Each runs with an alternate signal stack of
// its own: the crash hook runs on the alternate stack, and a thread without
// one that overflows its stack has nowhere to run it, so the process would
// end with no crash marker. Any thread.

#include <csignal>
#include <cstddef>
#include <thread>
#include <utility>

namespace support {

// An alternate signal stack for the calling thread while this lives: mapped
// with a guard page below it, installed with sigaltstack; at the end the
// thread's earlier alternate stack (or none) is put back and this one
// unmapped. Without memory for it the thread keeps what it had.
class SignalStack {
 public:
  SignalStack();
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

  bool installed() const { return mapping_ != nullptr; }

 private:
  void* mapping_ = nullptr;
  std::size_t size_ = 0;
  stack_t previous_{};  // a sanitizer's own, for instance
};

// A std::thread running `body` with a SignalStack. Throws std::system_error
// when no thread can be started, as std::thread does.
template <class F>
std::thread start_thread(F&& body) {
  return std::thread([body = std::forward<F>(body)]() mutable {
    const SignalStack stack;
    body();
  });
}

}  // namespace support
