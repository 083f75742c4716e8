#include "watching/presence_rounds.hpp"

#include <sys/stat.h>

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "support/event_fd.hpp"
#include "support/thread_start.hpp"

namespace watching {

namespace detail {

// What the rounds' thread shares with the tickets and the owner.
struct PresenceShared {
  struct Entry {
    std::filesystem::path folder;
    std::shared_ptr<support::UniqueFd> wake;
  };
  // Readable when the enrolled set changed or the thread must end.
  support::UniqueFd changed;
  std::mutex mu;
  // Guarded by mu.
  std::vector<Entry> entries;
  bool ending = false;
};

}  // namespace detail

namespace {

using detail::PresenceShared;

bool readable(const std::filesystem::path& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0;
}

// Looks at every enrolled folder, outside the lock: a stat on a dead
// network mount may take long, and enrolling must not wait for it.
void look(PresenceShared& shared) {
  std::vector<PresenceShared::Entry> entries;
  {
    std::lock_guard lock(shared.mu);
    entries = shared.entries;
  }
  for (const auto& e : entries) {
    if (!readable(e.folder)) support::post_event(e.wake->get());
  }
}

void run(PresenceShared& shared, LoopClock& clock) {
  std::optional<LoopInstant> next;
  while (true) {
    const std::array<int, 1> fds{shared.changed.get()};
    clock.wait(fds, next);
    support::take_event(shared.changed.get());
    bool any = false;
    {
      std::lock_guard lock(shared.mu);
      if (shared.ending) return;
      any = !shared.entries.empty();
    }
    const LoopInstant now = clock.now();
    if (!any) {
      next.reset();
      continue;
    }
    if (!next) {
      // The first folder's round starts now; later ones join it.
      next = now + kPresenceRound;
      continue;
    }
    if (now < *next) continue;
    look(shared);
    next = now + kPresenceRound;
  }
}

}  // namespace

PresenceTicket& PresenceTicket::operator=(PresenceTicket&& other) noexcept {
  if (this != &other) {
    leave();
    shared_ = std::move(other.shared_);
    wake_ = std::move(other.wake_);
  }
  return *this;
}

PresenceTicket::~PresenceTicket() { leave(); }

int PresenceTicket::fd() const { return wake_ ? wake_->get() : -1; }

bool PresenceTicket::take() { return wake_ && support::take_event(wake_->get()); }

void PresenceTicket::leave() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mu);
    std::erase_if(shared_->entries, [&](const PresenceShared::Entry& e) { return e.wake == wake_; });
  }
  support::post_event(shared_->changed.get());
  shared_.reset();
  wake_.reset();
}

Outcome<std::unique_ptr<PresenceRounds>, std::error_code> PresenceRounds::start(std::shared_ptr<LoopClock> clock) {
  auto changed = support::make_event_fd();
  if (!changed.ok()) return changed.error();
  auto shared = std::make_shared<PresenceShared>();
  shared->changed = std::move(changed).value();
  std::unique_ptr<PresenceRounds> rounds(new PresenceRounds(shared));
  try {
    rounds->thread_ = support::start_thread([shared, clock = std::move(clock)] { run(*shared, *clock); });
  } catch (const std::system_error& e) {
    return e.code();
  }
  return rounds;
}

PresenceRounds::~PresenceRounds() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->ending = true;
  }
  support::post_event(shared_->changed.get());
  if (thread_.joinable()) thread_.join();
}

Outcome<PresenceTicket, std::error_code> PresenceRounds::enrol(std::filesystem::path folder) {
  auto wake = support::make_event_fd();
  if (!wake.ok()) return wake.error();
  auto owned = std::make_shared<support::UniqueFd>(std::move(wake).value());
  {
    std::lock_guard lock(shared_->mu);
    shared_->entries.push_back({std::move(folder), owned});
  }
  support::post_event(shared_->changed.get());
  return PresenceTicket(shared_, std::move(owned));
}

PresenceRounds* program_presence_rounds() {
  // Leaked on purpose: watcher threads may still hold tickets at exit. A start
  // that failed (no thread to be had) is tried again by the next watcher
  // rather than failing every later one.
  static std::mutex mu;
  static PresenceRounds* rounds = nullptr;
  std::lock_guard lock(mu);
  if (rounds == nullptr) {
    auto started = PresenceRounds::start(steady_loop_clock());
    if (started.ok()) rounds = std::move(started).value().release();
  }
  return rounds;
}

}  // namespace watching
