#pragma once

// What the program holds of a running watcher thread (its handle, its
// owner-epoch cell, its stop channel) and the nine events the watchers send
// to the page, with their payload records. Payload keys are written in the
// order the page expects. Emitting may happen on any thread and never fails
// the caller.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"
#include "watching/file_changes.hpp"

namespace host {
class AppHandle;
}

namespace parsers::scrivener {
class DerivationCache;
}

namespace watching {
class ScreenplayCache;
}

namespace watching::watcher_epoch {

// The account-transition epoch that owns a watcher, shared between the
// registry (writes under its lock) and the watcher thread (reads it for every
// event), so a re-assigned watcher stamps the new epoch from its next event.
class WatcherEpoch {
 public:
  static WatcherEpoch make(std::uint64_t epoch) {
    return WatcherEpoch(std::make_shared<std::atomic<std::uint64_t>>(epoch));
  }
  std::uint64_t load() const { return cell_->load(std::memory_order_relaxed); }
  void store(std::uint64_t epoch) const { cell_->store(epoch, std::memory_order_relaxed); }

 private:
  explicit WatcherEpoch(std::shared_ptr<std::atomic<std::uint64_t>> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<std::atomic<std::uint64_t>> cell_;
};

}  // namespace watching::watcher_epoch

namespace watching {

// An unbounded channel of empty stop messages over an eventfd, so that a
// waiting loop wakes the moment one is sent. Sending never fails, even when
// the watcher has ended; a watcher stops only on a received message.
class StopSender {
 public:
  void send() const;

 private:
  friend struct StopChannel;
  explicit StopSender(std::shared_ptr<support::UniqueFd> pending) : pending_(std::move(pending)) {}
  std::shared_ptr<support::UniqueFd> pending_;
};

class StopReceiver {
 public:
  // Takes one message without waiting.
  bool try_recv();
  // Readable while a message is waiting: what a loop's wait listens to.
  int fd() const { return pending_->get(); }

 private:
  friend struct StopChannel;
  explicit StopReceiver(std::shared_ptr<support::UniqueFd> pending) : pending_(std::move(pending)) {}
  std::shared_ptr<support::UniqueFd> pending_;
};

struct StopChannel {
  StopSender sender;
  StopReceiver receiver;
  // The error is the system's, when it refuses an eventfd.
  static Outcome<StopChannel, std::error_code> make();
};

// Raised by a watcher thread as its very last step, so that a clean exit can
// wait for it with a limit (a thread cannot be joined with one).
class ExitSignal {
 public:
  void raise();
  // True when raised before `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// The registry's hold on one running watcher. Dropping it leaves the thread
// running; `stop` is the only way to end a watcher.
class WatcherHandle {
 public:
  WatcherHandle(StopSender stop, std::thread thread, watcher_epoch::WatcherEpoch epoch,
                std::shared_ptr<ExitSignal> exited = nullptr)
      : stop_(std::move(stop)), thread_(std::move(thread)), epoch_(std::move(epoch)), exited_(std::move(exited)) {}
  WatcherHandle(WatcherHandle&&) noexcept = default;
  WatcherHandle& operator=(WatcherHandle&&) noexcept;
  ~WatcherHandle();

  const watcher_epoch::WatcherEpoch& epoch() const { return epoch_; }
  // Sends the stop message and lets the thread go without waiting; the
  // message wakes it and it ends. Fine when the thread has ended already.
  void stop() &&;
  // The stop message alone; the handle stays.
  void send_stop() const { stop_.send(); }
  // Sends the stop message and joins the thread when it ends before
  // `deadline`; otherwise lets it go as `stop` does. True when joined.
  bool stop_and_join(std::chrono::steady_clock::time_point deadline) &&;

  // A Scrivener bundle's derivation cache, shared by its watcher and the
  // syncs of the bundle while it is watched; none for a screenplay.
  using DerivationCachePtr = std::shared_ptr<parsers::scrivener::DerivationCache>;
  const DerivationCachePtr& derivations() const { return derivations_; }
  void share_derivations(DerivationCachePtr cache) { derivations_ = std::move(cache); }
  // A screenplay's last parse, shared the same way; none for a bundle.
  using ScreenplayCachePtr = std::shared_ptr<ScreenplayCache>;
  const ScreenplayCachePtr& screenplay() const { return screenplay_; }
  void share_screenplay(ScreenplayCachePtr cache) { screenplay_ = std::move(cache); }

 private:
  StopSender stop_;
  std::thread thread_;
  watcher_epoch::WatcherEpoch epoch_;
  std::shared_ptr<ExitSignal> exited_;
  DerivationCachePtr derivations_;
  ScreenplayCachePtr screenplay_;
};

inline constexpr std::string_view kSpawnFailed = "failed to spawn thread";

// Starts a watcher thread running `body` with its stop receiver, and returns
// its handle; the thread raises its exit signal when `body` returns. An
// exception escaping `body` ends the thread with a crash record. Fails with
// "Failed to create watcher: <reason>" when the system refuses the stop
// channel's descriptor, "failed to spawn thread" when it refuses a thread.
Outcome<WatcherHandle, std::string> spawn_watcher(watcher_epoch::WatcherEpoch epoch,
                                                  std::function<void(StopReceiver)> body);

inline constexpr std::string_view kChangesDetected = "scrivener:changes-detected";
inline constexpr std::string_view kBinderChanged = "scrivener:binder-changed";
inline constexpr std::string_view kScrivenerSourceMissing = "scrivener:source-missing";
inline constexpr std::string_view kScrivenerSourceRecovered = "scrivener:source-recovered";
inline constexpr std::string_view kFdxChangesDetected = "fdx:changes-detected";
inline constexpr std::string_view kFdxSourceMissing = "fdx:source-missing";
inline constexpr std::string_view kFdxSourceRecovered = "fdx:source-recovered";
inline constexpr std::string_view kWatcherError = "watcher:error";
inline constexpr std::string_view kWatcherSignal = "watcher:signal";

struct ChangesDetectedPayload {
  std::string bundle_path;
  std::vector<std::string> changed_uuids;
  std::string content_hash;
  std::string timestamp;
  std::uint64_t transition_epoch = 0;
};

struct BinderChangePayload {
  std::string uuid;
  std::string change;
};

struct BinderChangedPayload {
  std::string bundle_path;
  std::vector<BinderChangePayload> changes;
  std::string content_hash;
  std::string timestamp;
  std::uint64_t transition_epoch = 0;
};

struct FdxChangesDetectedPayload {
  std::string file_path;
  std::string content_hash;
  std::string timestamp;
  std::uint64_t transition_epoch = 0;
};

// Serves both "…:source-missing" and "…:source-recovered".
struct SourcePresencePayload {
  std::string path;
  std::string timestamp;
  std::uint64_t transition_epoch = 0;
};
using SourceMissingPayload = SourcePresencePayload;
using SourceRecoveredPayload = SourcePresencePayload;

struct WatcherErrorPayload {
  std::string path;
  std::string code;
  std::string message;
  std::uint64_t transition_epoch = 0;
};

// `kind` first, `path` third.
struct WatchSignalPayload {
  std::string kind;
  std::uint64_t count = 0;
  std::string path;
  std::uint64_t transition_epoch = 0;
};

nlohmann::ordered_json to_json(const ChangesDetectedPayload& p);
nlohmann::ordered_json to_json(const BinderChangedPayload& p);
nlohmann::ordered_json to_json(const FdxChangesDetectedPayload& p);
nlohmann::ordered_json to_json(const SourcePresencePayload& p);
nlohmann::ordered_json to_json(const WatcherErrorPayload& p);
nlohmann::ordered_json to_json(const WatchSignalPayload& p);

// Sends `event` to every window; an error of the emitter is dropped.
void emit_event(host::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) noexcept;

template <class Payload>
void emit(host::AppHandle& app, std::string_view event, const Payload& payload) noexcept {
  emit_event(app, event, to_json(payload));
}

// Whole seconds since 1970 and "s" ("1700000000s"); "0s" before 1970.
std::string timestamp_text(std::chrono::system_clock::time_point now);
inline std::string timestamp_now() { return timestamp_text(std::chrono::system_clock::now()); }

// A path as UTF-8 text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// "quillory_companion::watcher"
const std::string& log_target();

// What a watcher loop makes of one read of its file-change layer: a read
// error becomes a notification of kind Other for the watched path (the loop
// re-examines its source); paths in verbatim form lose their prefix.
file_changes::Notification event_from_result(Outcome<file_changes::Notification, std::error_code> result,
                                             const std::filesystem::path& watched);

// Drains `changes` through `event_from_result`: everything queued, or one
// substitute notification when the read failed.
std::vector<file_changes::Notification> drain_notifications(file_changes::Inotify& changes,
                                                            const std::filesystem::path& watched);

}  // namespace watching
