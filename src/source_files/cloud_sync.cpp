/*
 * Recognises cloud-synced folders from path text and duplicate files from their names, and returns
 * the matching advisory texts. The path checks never touch the disk, while the conflict-copy scan
 * lists folders and stops at its first match. That scan and the watch share one name test, so they
 * agree on what a copy is. The watch also keeps the paths it has reported, to stay silent when one
 * turns up again.
 */
#include "source_files/cloud_sync.hpp"

#include <array>
#include <system_error>

#include "support/text.hpp"

namespace source_files::cloud_sync {

namespace {

// The markers are ASCII, and ASCII bytes are the same in any path text,
// valid UTF-8 or not: they are looked for in the bytes as they are, with
// backslashes read as slashes.
bool contains_any(std::string_view path, std::initializer_list<std::string_view> markers) {
  std::string slashed;
  if (path.find('\\') != std::string_view::npos) {
    slashed.assign(path);
    for (char& c : slashed) {
      if (c == '\\') c = '/';
    }
    // The view now points into slashed, which is declared outside this block so that it outlives
    // the search below.
    path = slashed;
  }
  for (const auto m : markers) {
    if (path.find(m) != std::string_view::npos) return true;
  }
  return false;
}

bool ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A name that is not valid UTF-8 is not tested and counts as no copy.
bool name_is_conflict_copy(const std::filesystem::path& name) {
  const std::string& n = name.native();
  return support::text::is_valid_utf8(n) && is_conflict_copy_name(n);
}

}  // namespace

std::optional<std::string> detect_cloud_sync(std::string_view path) {
  if (contains_any(path, {"Library/Mobile Documents", "iCloud Drive", "/iCloudDrive/"})) {
    return std::string(kICloudAdvisory);
  }
  // The closing slash keeps a folder such as /OneDriveOld/ from matching.
  if (contains_any(path, {"/OneDrive/", "/OneDrive -"})) return std::string(kOneDriveAdvisory);
  if (contains_any(path, {"/Google Drive/", "/My Drive/"})) return std::string(kGoogleDriveAdvisory);
  return std::nullopt;
}

std::optional<std::string> detect_dropbox_advisory(std::string_view path) {
  if (contains_any(path, {"/Dropbox/", "/Dropbox ("})) return std::string(kDropboxAdvisory);
  return std::nullopt;
}

bool is_conflict_copy_name(std::string_view name) {
  if (support::text::ascii_lower(name).find("conflicted copy") != std::string::npos) return true;
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  if (support::text::char_count(stem) < 7) return false;
  if (stem.starts_with("content")) {
    // Seven is the length of "content". For "content (2).rtf" the rest " (2)" is trimmed and
    // stripped to "2" and matches; plain "content" leaves nothing, which ascii_digits refuses.
    std::string_view rest = support::text::trim_unicode_whitespace(stem.substr(7));
    while (!rest.empty() && rest.front() == '(') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
    if (ascii_digits(rest)) return true;
  }
  // Something must follow the hyphen: "content-" has 8 bytes and fails, "content-a" has 9 and
  // passes.
  return stem.starts_with("content-") && stem.size() > 8;
}

std::optional<std::string> detect_conflict_copies(const std::filesystem::path& source) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path folder;
  if (fs::is_directory(source, ec)) {
    folder = source / "Files" / "Data";
  } else {
    if (!source.has_parent_path()) return std::nullopt;
    folder = source.parent_path();
  }
  fs::directory_iterator it(folder, ec);
  // A folder that is missing or cannot be listed gives no advisory rather than an error.
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    if (name_is_conflict_copy(entry.path().filename())) return std::string(kConflictCopyAdvisory);
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    fs::directory_iterator inner(entry.path(), type_ec);
    if (type_ec) continue;
    for (; inner != fs::directory_iterator(); inner.increment(type_ec)) {
      if (type_ec) break;
      if (name_is_conflict_copy(inner->path().filename())) return std::string(kConflictCopyAdvisory);
    }
  }
  return std::nullopt;
}

bool ConflictWatch::observe(const std::filesystem::path& path) {
  if (!path.has_filename() || !name_is_conflict_copy(path.filename())) return false;
  const std::string& key = path.native();
  if (!seen_.insert(key).second) return false;
  order_.push_back(key);
  if (seen_.size() > kBound) {
    // Copies that are gone no longer need remembering.
    std::deque<std::string> kept;
    for (auto& p : order_) {
      std::error_code ec;
      if (!std::filesystem::exists(p, ec)) {
        seen_.erase(p);
      } else {
        kept.push_back(std::move(p));
      }
    }
    order_ = std::move(kept);
    // If more than 256 copies still exist, the oldest are forgotten first; a forgotten one is
    // reported again when next observed.
    while (seen_.size() > kBound && !order_.empty()) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
  }
  return true;
}

}  // namespace source_files::cloud_sync
