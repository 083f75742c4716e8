/*
 * Carries the check and install commands from the page to the updater and back. A check stores
 * what it found in the shared Updater under the calling window and returns a handle; an install
 * takes that handle, so the page never passes an address or signature itself. The slow work goes
 * through the runtime's run_blocking, and progress returns as events to the window that asked.
 */
#include "updates/commands.hpp"

#include "host/router.hpp"

// The commands of the self-updater, built only where it is (QC_SELF_UPDATE).
namespace updates::updater {

namespace {

using host::json;

// An absent value becomes JSON null, so its key is still present in the answer.
json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

json metadata(std::uint32_t rid, const FoundUpdate& u) {
  json out = json::object();
  out["rid"] = rid;
  out["currentVersion"] = u.current_version;
  out["version"] = u.version;
  out["date"] = or_null(u.date);
  out["body"] = or_null(u.body);
  out["rawJson"] = u.raw_json;
  return out;
}

}  // namespace

std::uint32_t FoundUpdates::add(const std::string& window, FoundUpdate update) {
  std::lock_guard lock(mu_);
  auto& mine = by_window_[window];
  // Handles count upward across all windows, so the first entry of the ordered map is the oldest:
  // a ninth update drops the lowest handle.
  const std::uint32_t rid = next_++;
  mine.emplace(rid, std::move(update));
  while (mine.size() > kPerWindow) mine.erase(mine.begin());
  return rid;
}

std::optional<FoundUpdate> FoundUpdates::take(const std::string& window, std::uint32_t rid) {
  std::lock_guard lock(mu_);
  const auto w = by_window_.find(window);
  if (w == by_window_.end()) return std::nullopt;
  const auto it = w->second.find(rid);
  if (it == w->second.end()) return std::nullopt;
  FoundUpdate found = std::move(it->second);
  // Removing the entry makes a handle good for one install attempt, even one that fails later.
  w->second.erase(it);
  return found;
}

void manage(host::AppHandle& app, Settings settings) { app.manage(std::make_shared<Updater>(std::move(settings))); }

host::Reply check_update_for_channel(const host::Call& call, std::string channel, std::shared_ptr<Updater> updater) {
  auto url = channel_endpoint(updater->settings.release_origin, channel);
  if (!url.ok()) return Err{url.error()};
  if (!is_https_url(*url)) return Err{"invalid updater endpoint"};
  auto found = call.app.runtime().run_blocking([&] { return check(updater->settings, *url); });
  if (!found.ok()) return Err{found.error()};
  if (!found->has_value()) return json();
  // Stores a copy, so the answer below can still read the update.
  const std::uint32_t rid = updater->found.add(call.window, **found);
  return metadata(rid, **found);
}

host::Reply download_and_install(const host::Call& call, std::uint32_t rid, std::string on_event,
                                 std::shared_ptr<Updater> updater) {
  if (!host::valid_event_name(on_event)) return Err{"invalid event name"};
  // Tried without waiting and before the handle is taken, so a call turned away here keeps its
  // handle for another attempt.
  std::unique_lock installing(updater->installing, std::try_to_lock);
  if (!installing.owns_lock()) return Err{"an update is already being installed"};
  auto update = updater->found.take(call.window, rid);
  if (!update) return Err{"unknown update handle"};

  auto& app = call.app;
  const std::string window = call.window;
  // The callbacks refer to locals of this function, which stay alive until run_blocking hands back
  // the result.
  auto send = [&](json message) { app.emit_to(window, on_event, message); };
  const Progress progress{
      [&](std::optional<std::uint64_t> length) {
        send({{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json()}}}});
      },
      [&](std::size_t chunk) {
        send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
      },
      [&] {
        send({{"event", "Finished"}});
      }};
  return host::null_or(
      app.runtime().run_blocking([&] { return download_and_install(updater->settings, *update, progress); }));
}

}  // namespace updates::updater
