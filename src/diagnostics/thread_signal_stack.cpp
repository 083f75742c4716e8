#include "diagnostics/thread_signal_stack.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "support/thread_start.hpp"

namespace diagnostics::thread_signal_stack {
namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<bool> g_enabled{false};

// The C library's pthread_create (or a sanitizer's, which wraps it).
Create real_create() {
  static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

struct Start {
  void* (*routine)(void*);
  void* arg;
};

void* with_signal_stack(void* data) {
  const Start start = *static_cast<Start*>(data);
  delete static_cast<Start*>(data);
  // Put back and unmapped when the routine returns, or when pthread_exit
  // or a cancellation unwinds through here.
  const support::SignalStack stack;
  return start.routine(start.arg);
}

}  // namespace

void enable() {
  (void)real_create();
  g_enabled.store(true);
}

bool enabled() { return g_enabled.load(); }

}  // namespace diagnostics::thread_signal_stack

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  using namespace diagnostics::thread_signal_stack;
  const Create real = real_create();
  if (real == nullptr) return EAGAIN;
  if (!enabled()) return real(thread, attr, routine, arg);
  auto* start = new (std::nothrow) Start{routine, arg};
  // Without memory for the record the thread starts as it would have.
  if (start == nullptr) return real(thread, attr, routine, arg);
  const int rc = real(thread, attr, with_signal_stack, start);
  if (rc != 0) delete start;
  return rc;
}
