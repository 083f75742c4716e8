#include "support/thread_start.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace support {

namespace {

// Room for the crash hook and a handler it chains to (the web engine's).
constexpr std::size_t kStackBytes = std::size_t{128} * 1024;

std::size_t page_size() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

}  // namespace

SignalStack::SignalStack() {
  const std::size_t guard = page_size();
  const std::size_t size = guard + kStackBytes;
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  // A handler that runs past the stack's end faults on the guard page
  // instead of writing into whatever lies below.
  if (::mprotect(mapping, guard, PROT_NONE) != 0) {
    ::munmap(mapping, size);
    return;
  }
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(mapping) + guard;
  ss.ss_size = kStackBytes;
  if (::sigaltstack(&ss, &previous_) != 0) {
    ::munmap(mapping, size);
    return;
  }
  mapping_ = mapping;
  size_ = size;
}

SignalStack::~SignalStack() {
  if (mapping_ == nullptr) return;
  // Still in use (a handler running on it) it must stay mapped.
  if (::sigaltstack(&previous_, nullptr) != 0) return;
  ::munmap(mapping_, size_);
}

}  // namespace support
