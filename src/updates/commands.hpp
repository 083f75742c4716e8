#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_handle.hpp"
#include "host/dispatch.hpp"
#include "updates/updater.hpp"

// The update commands: the release-channel check, the identity the page
// checks under, and the plugin command that installs what a check found.
// A check hands the page a handle ("rid") to the update it found, valid only
// for the window that checked; installing takes the handle and with it
// exactly that update. A build without the self-updater (QC_SELF_UPDATE
// off, as a distribution's package is) has neither the check nor the
// install: its two commands answer `kUpdatedBySystem`.
namespace updates::updater {

// The answer of the check and the install in a build without the self-updater.
inline constexpr std::string_view kUpdatedBySystem = "updates come from the system's package manager";

// Updates found by checks, by window and handle. Any thread.
class FoundUpdates {
 public:
  // Handles of a window beyond this many drop the oldest.
  static constexpr std::size_t kPerWindow = 8;

  std::uint32_t add(const std::string& window, FoundUpdate update);
  // Removes and returns the update; none when the window has no such handle.
  std::optional<FoundUpdate> take(const std::string& window, std::uint32_t rid);

 private:
  std::mutex mu_;  // guards everything below
  std::uint32_t next_ = 1;
  std::map<std::string, std::map<std::uint32_t, FoundUpdate>, std::less<>> by_window_;
};

// Shared state of the update commands, installed once at start.
struct Updater {
  explicit Updater(Settings s) : settings(std::move(s)) {}
  const Settings settings;
  FoundUpdates found;
  std::mutex installing;  // held for a whole install: one at a time
};

void manage(host::AppHandle& app, Settings settings);

// The release origin, "/companion/", the channel and "/latest.json" for
// "stable" or "beta" exactly; otherwise "unsupported release channel".
[[nodiscard]] Result<std::string> channel_endpoint(std::string_view release_origin, std::string_view channel);

// The self-updater's commands, built with it only.
// Asynchronous. Null, or the found update as {"rid", "currentVersion",
// "version", "date", "body", "rawJson"}. Errors: "unsupported release
// channel", "invalid updater endpoint", and the updater's check errors.
host::Reply check_update_for_channel(const host::Call& call, std::string channel, std::shared_ptr<Updater> updater);

// The check and the install of a build without the self-updater: the
// error `kUpdatedBySystem`, whatever the arguments. Any thread.
host::Reply check_update_by_system(const host::Call& call, std::string channel);
host::Reply download_and_install_by_system(const host::Call& call, std::uint32_t rid, std::string on_event);

// {"install_id", "target"}, the id read from (or first written to)
// `install_id` in the data directory. Errors: "no app data dir: {}",
// "cannot persist install id: {}".
host::Reply updater_identity(const host::Call& call);
[[nodiscard]] Result<host::json> updater_identity_in(const std::optional<std::filesystem::path>& data_dir);

// "plugin:updater|download_and_install", asynchronous: installs the update of
// handle `rid` found for the calling window, sending its progress to that
// window as the event `on_event`: {"event":"Started","data":{"contentLength"}},
// then {"event":"Progress","data":{"chunkLength"}} per chunk, then
// {"event":"Finished"}. Null once installed. Errors: "invalid event name",
// "unknown update handle", "an update is already being installed", and the
// updater's install errors.
host::Reply download_and_install(const host::Call& call, std::uint32_t rid, std::string on_event,
                                 std::shared_ptr<Updater> updater);

}  // namespace updates::updater
