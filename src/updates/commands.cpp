#include "updates/commands.hpp"

#include <sodium.h>

#include <fstream>

#include "host/router.hpp"
#include "support/app_dirs.hpp"
#include "support/build_info.hpp"
#include "updates/install_id.hpp"

namespace updates::updater {

namespace {

using host::json;

constexpr std::string_view kInstallIdFile = "install_id";
// A valid id is 32 digits with some white space; more is never one.
constexpr std::size_t kInstallIdReadLimit = 4096;

std::optional<std::string> read_small_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kInstallIdReadLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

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
  w->second.erase(it);
  return found;
}

void manage(host::AppHandle& app, Settings settings) { app.manage(std::make_shared<Updater>(std::move(settings))); }

Result<std::string> channel_endpoint(std::string_view release_origin, std::string_view channel) {
  if (channel != "stable" && channel != "beta") return Err{"unsupported release channel"};
  return std::string(release_origin) + "/companion/" + std::string(channel) + "/latest.json";
}

host::Reply check_update_for_channel(const host::Call& call, std::string channel, std::shared_ptr<Updater> updater) {
  auto url = channel_endpoint(updater->settings.release_origin, channel);
  if (!url.ok()) return Err{url.error()};
  if (!is_https_url(*url)) return Err{"invalid updater endpoint"};
  auto found = call.app.runtime().run_blocking([&] { return check(updater->settings, *url); });
  if (!found.ok()) return Err{found.error()};
  if (!found->has_value()) return json();
  const std::uint32_t rid = updater->found.add(call.window, **found);
  return metadata(rid, **found);
}

Result<json> updater_identity_in(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return Err{"no app data dir: neither XDG_DATA_HOME nor HOME is an absolute path"};
  std::optional<std::string> id;
  if (auto text = read_small_text(*data_dir / kInstallIdFile)) id = install_id::sanitize_install_id(*text);
  if (!id) {
    static const int sodium_ready = sodium_init();
    (void)sodium_ready;
    unsigned char seed[16];
    randombytes_buf(seed, sizeof seed);
    const std::string fresh = install_id::install_id_from_seed(
        std::string_view(reinterpret_cast<const char*>(seed), sizeof seed));
    if (const auto ec = install_id::persist_install_id(*data_dir, kInstallIdFile, fresh)) {
      return Err{"cannot persist install id: " + ec.message()};
    }
    id = fresh;
  }
  json out = json::object();
  out["install_id"] = *id;
  out["target"] = support::build_info::kUpdateTarget;
  return out;
}

host::Reply updater_identity(const host::Call&) {
  auto identity = updater_identity_in(support::app_dirs::app_data_dir());
  if (!identity.ok()) return Err{identity.error()};
  return std::move(identity).value();
}

host::Reply download_and_install(const host::Call& call, std::uint32_t rid, std::string on_event,
                                 std::shared_ptr<Updater> updater) {
  if (!host::valid_event_name(on_event)) return Err{"invalid event name"};
  std::unique_lock installing(updater->installing, std::try_to_lock);
  if (!installing.owns_lock()) return Err{"an update is already being installed"};
  auto update = updater->found.take(call.window, rid);
  if (!update) return Err{"unknown update handle"};

  auto& app = call.app;
  const std::string window = call.window;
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
