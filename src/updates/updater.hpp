#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"
#include "updates/fetch.hpp"

// The release-channel updater: reads a channel's manifest, offers its version
// only when it is strictly newer than the running one, downloads the package,
// checks its minisign signature over the downloaded bytes and only then
// replaces the installed executable in one rename. Blocking; worker threads.
namespace updates {

// Manifest and package caps: anything larger is refused while it downloads.
inline constexpr std::uint64_t kManifestMaxBytes = 64ULL * 1024;
inline constexpr std::uint64_t kPackageMaxBytes = 256ULL * 1024 * 1024;

struct Settings {
  std::string release_origin;   // "https://host[:port]", no trailing slash
  std::string public_key;       // minisign public-key file in Base64
  std::string current_version;  // semantic version of the running program
  std::string target;           // the manifest's platform key, "linux-x86_64"
  // The file a release's signature must name ("file:" of its trusted comment).
  std::string program_name = "quillory-companion";
  // The file an install replaces; none: the running executable.
  std::optional<std::filesystem::path> install_path;
  Trust trust;
};

// This build's settings: the release server, key, version and target it was
// built with; installs replace the running executable.
Settings release_settings();

// An update a check found: what the page is shown, and what an install needs.
// Its implicit constructor is noexcept, and clang-tidy follows the JSON
// member's null construction into a throw that a null value never reaches.
struct FoundUpdate {  // NOLINT(bugprone-exception-escape)
  std::string current_version;
  std::string version;
  std::optional<std::string> date;  // "2026-12-01 12:00:00 +00:00"
  std::optional<std::string> body;
  nlohmann::ordered_json raw_json;  // the manifest as read
  std::string url;                  // the package, https
  std::string signature;            // minisign signature file in Base64
};

// Semantic-version precedence: -1, 0 or 1; none when either is not a version.
// One leading "v" is allowed.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// RFC 3339 ("2026-12-01T12:00:00Z", "...+02:00", fractions dropped) as date,
// time of day and UTC offset; none for anything else.
std::optional<std::string> release_date(std::string_view rfc3339);

// Reads the manifest at `manifest_url`. None when its version is not strictly
// newer than the running one. Errors: those of `https_get`, "update manifest
// is not valid JSON", "update manifest has no valid version", "update manifest
// has no build for {target}", "update package url must use https", "update
// manifest entry for {target} has no signature".
[[nodiscard]] Result<std::optional<FoundUpdate>> check(const Settings& settings, const std::string& manifest_url);

// What a release's signature vouches for, read from its trusted comment:
// fields separated by spaces or tabs, among them "version:<semantic version>"
// and "file:<program name>", each exactly once (others, such as minisign's
// own "timestamp:" and "hashed", are passed over). The comment is the
// signer's only once `minisign::verify_trusted_comment` has passed. Errors:
// "update signature names no version", "update signature names no file".
struct SignedRelease {
  std::string version;
  std::string file;
};
[[nodiscard]] Result<SignedRelease> signed_release(std::string_view trusted_comment);

struct Progress {
  std::function<void(std::optional<std::uint64_t>)> started;  // content length, when announced
  std::function<void(std::size_t)> chunk;                     // bytes received
  std::function<void()> finished;                             // download complete
};

// Downloads the update's package into a file beside the installed one,
// verifies its signature against the settings' key and renames it over the
// installed file (keeping its permission bits). The signature's trusted
// comment must name the settings' program and exactly the update's version,
// which must be newer than the running one; that is judged before the
// download, so a signed older release offered as new is never fetched. On
// any error the installed file is untouched and nothing is left beside it.
// Errors: those of `minisign`, `signed_release` and `https_get`, "update
// signature is for {file}, not {program}", "update signature is for version
// {signed}, not {offered}", "update version {signed} is not newer than
// {running}", "cannot find the installed program: {reason}", "cannot write
// the update: {reason}".
[[nodiscard]] Result<void> download_and_install(const Settings& settings, const FoundUpdate& update,
                                                const Progress& progress);

}  // namespace updates
