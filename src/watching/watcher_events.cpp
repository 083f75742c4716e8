/*
 * Starts and stops watcher threads, turns their findings into JSON events for the page, and tidies
 * what they read from inotify. spawn_watcher ties the thread side together: it makes an eventfd
 * channel, gives the receiver to the thread and the sender to the handle, and lets both share one
 * exit signal. A stop thus runs from handle to eventfd to loop, and news of the end runs back
 * through the signal. Payload structs pass through a to_json overload into emit_event, which
 * swallows what the emitter throws. Reads pass through event_from_result, so a failed read still
 * yields a notification.
 */
#include "watching/watcher_events.hpp"

#include "diagnostics/logging.hpp"
#include "diagnostics/panic_handler.hpp"
#include "host/app_handle.hpp"
#include "support/event_fd.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/thread_start.hpp"

namespace watching {

// Many stops waiting are as good as one, so a post the counter refuses loses nothing.
void StopSender::send() const { support::post_event(pending_->get()); }

// A semaphore eventfd: each take is one message.
bool StopReceiver::try_recv() { return support::take_event(pending_->get()); }

Outcome<StopChannel, std::error_code> StopChannel::make() {
  auto fd = support::make_event_fd(EFD_SEMAPHORE);
  if (!fd.ok()) return fd.error();
  auto pending = std::make_shared<support::UniqueFd>(std::move(fd).value());
  // Sender and receiver own the descriptor jointly, so it stays open until the last copy of either
  // is gone. A send after the thread has ended still writes to a live descriptor, not to a number
  // the system may have reused.
  return StopChannel{StopSender(pending), StopReceiver(pending)};
}

void ExitSignal::raise() {
  {
    // The flag changes under the mutex, so a waiter that has just found it false cannot miss the
    // notify before it sleeps.
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool ExitSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wakeups, and a signal raised before the call gives true at
  // once, even when the deadline is already past.
  return cv_.wait_until(lock, deadline, [this] { return raised_; });
}

WatcherHandle& WatcherHandle::operator=(WatcherHandle&& other) noexcept {
  if (this == &other) return *this;
  // A replaced handle's thread keeps running, as a dropped one does.
  if (thread_.joinable()) thread_.detach();
  stop_ = std::move(other.stop_);
  thread_ = std::move(other.thread_);
  epoch_ = std::move(other.epoch_);
  exited_ = std::move(other.exited_);
  derivations_ = std::move(other.derivations_);
  screenplay_ = std::move(other.screenplay_);
  return *this;
}

WatcherHandle::~WatcherHandle() {
  // Destroying a std::thread that is still joinable would call std::terminate.
  if (thread_.joinable()) thread_.detach();
}

void WatcherHandle::stop() && {
  stop_.send();
  if (thread_.joinable()) thread_.detach();
  // The sender and the epoch reference go with this handle.
  WatcherHandle released = std::move(*this);
}

bool WatcherHandle::stop_and_join(std::chrono::steady_clock::time_point deadline) && {
  stop_.send();
  // join has no time limit, so it is tried only after the signal, when the thread has little left
  // but to return. Without a thread or an exit signal the answer is false straight away; a thread
  // that is still joinable is detached when `released` is destroyed.
  const bool ended = thread_.joinable() && exited_ && exited_->wait_until(deadline);
  if (ended) thread_.join();
  WatcherHandle released = std::move(*this);
  return ended;
}

Outcome<WatcherHandle, std::string> spawn_watcher(watcher_epoch::WatcherEpoch epoch,
                                                  std::function<void(StopReceiver)> body) {
  auto made = StopChannel::make();
  if (!made.ok()) return "Failed to create watcher: " + made.error().message();
  auto channel = std::move(made).value();
  auto exited = std::make_shared<ExitSignal>();
  try {
    // The closure holds its own reference to the exit signal, so the signal outlives a handle that
    // was dropped early.
    std::thread thread = support::start_thread([body = std::move(body), receiver = channel.receiver, exited]() mutable {
      try {
        body(std::move(receiver));
      } catch (...) {
        diagnostics::panic_handler::report_exception(std::current_exception());
      }
      // Last: after this, the program may be gone at any moment.
      exited->raise();
    });
    return WatcherHandle(channel.sender, std::move(thread), std::move(epoch), std::move(exited));
  } catch (const std::system_error&) {
    return std::string(kSpawnFailed);
  }
}

// Brace lists keep the keys in the order written.
using Json = nlohmann::ordered_json;

Json to_json(const ChangesDetectedPayload& p) {
  return {{"bundle_path", p.bundle_path},
          {"changed_uuids", p.changed_uuids},
          {"content_hash", p.content_hash},
          {"timestamp", p.timestamp},
          {"transition_epoch", p.transition_epoch}};
}

Json to_json(const BinderChangedPayload& p) {
  // An explicit array, since a default Json is null and a payload without changes would then carry
  // null in place of [].
  Json changes = Json::array();
  for (const auto& c : p.changes) changes.push_back({{"uuid", c.uuid}, {"change", c.change}});
  return {{"bundle_path", p.bundle_path},
          {"changes", std::move(changes)},
          {"content_hash", p.content_hash},
          {"timestamp", p.timestamp},
          {"transition_epoch", p.transition_epoch}};
}

Json to_json(const FdxChangesDetectedPayload& p) {
  return {{"file_path", p.file_path},
          {"content_hash", p.content_hash},
          {"timestamp", p.timestamp},
          {"transition_epoch", p.transition_epoch}};
}

Json to_json(const SourcePresencePayload& p) {
  return {{"path", p.path}, {"timestamp", p.timestamp}, {"transition_epoch", p.transition_epoch}};
}

Json to_json(const WatcherErrorPayload& p) {
  return {{"path", p.path}, {"code", p.code}, {"message", p.message}, {"transition_epoch", p.transition_epoch}};
}

Json to_json(const WatchSignalPayload& p) {
  return {{"kind", p.kind}, {"count", p.count}, {"path", p.path}, {"transition_epoch", p.transition_epoch}};
}

void emit_event(host::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) noexcept {
  try {
    app.emit(std::string(event), payload);
  } catch (...) {
    // The page may be gone; a watcher carries on regardless.
  }
}

std::string timestamp_text(std::chrono::system_clock::time_point now) {
  // 1700000000.9 s gives "1700000000s"; half a second before 1970 floors to -1 and becomes "0s".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::to_string(seconds < 0 ? 0 : seconds) + "s";
}

std::string path_text(const std::filesystem::path& path) { return support::text::utf8_lossy(path.native()); }

const std::string& log_target() {
  static const std::string target = diagnostics::logging::target("watcher");
  return target;
}

file_changes::Notification event_from_result(Outcome<file_changes::Notification, std::error_code> result,
                                             const std::filesystem::path& watched) {
  file_changes::Notification n = result.ok() ? std::move(result).value()
                                             : file_changes::Notification{file_changes::Kind::Other, {watched}, false};
  for (auto& path : n.paths) {
    // A path that is not UTF-8 skips the prefix step and goes on byte for byte.
    if (!support::text::is_valid_utf8(path.native())) continue;
    if (auto stripped = support::paths::strip_verbatim_prefix(path.native())) path = *stripped;
  }
  return n;
}

std::vector<file_changes::Notification> drain_notifications(file_changes::Inotify& changes,
                                                            const std::filesystem::path& watched) {
  auto read = changes.read();
  std::vector<file_changes::Notification> out;
  if (!read.ok()) {
    out.push_back(event_from_result(read.error(), watched));
    return out;
  }
  for (auto& n : read.value()) out.push_back(event_from_result(std::move(n), watched));
  return out;
}

}  // namespace watching
