/*
 * Builds a channel's manifest address, supplies the install identity and answers the update
 * commands of a build without the self-updater. The identity path reads the stored id, sanitizes
 * it and, when none is usable, makes one and writes it to the file before returning it. A failed
 * write is an error, so the caller gets no id that was not stored.
 */
#include "updates/commands.hpp"

#include <sodium.h>

#include <fstream>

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
  // Reading a file shorter than the limit sets eof and fail but not bad, so only a real read error
  // gives none; gcount then cuts off the zero padding.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

// The exact match keeps other text out of the path: "beta" gives the origin plus
// "/companion/beta/latest.json", while "Beta" is an error.
Result<std::string> channel_endpoint(std::string_view release_origin, std::string_view channel) {
  if (channel != "stable" && channel != "beta") return Err{"unsupported release channel"};
  return std::string(release_origin) + "/companion/" + std::string(channel) + "/latest.json";
}

Result<json> updater_identity_in(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return Err{"no app data dir: neither XDG_DATA_HOME nor HOME is an absolute path"};
  std::optional<std::string> id;
  if (auto text = read_small_text(*data_dir / kInstallIdFile)) id = install_id::sanitize_install_id(*text);
  // A file that is missing, unreadable or without a valid id is treated alike: a new id replaces
  // it.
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

host::Reply check_update_by_system(const host::Call&, std::string) { return Err{std::string(kUpdatedBySystem)}; }

host::Reply download_and_install_by_system(const host::Call&, std::uint32_t, std::string) {
  return Err{std::string(kUpdatedBySystem)};
}

}  // namespace updates::updater
