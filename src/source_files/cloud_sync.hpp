#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

// Cloud-sync folders (by path), their advisories, and conflict-copy names.
namespace source_files::cloud_sync {

inline constexpr std::string_view kICloudAdvisory =
    "This manuscript is in iCloud Drive. Manuscripts stored in iCloud may experience sync conflicts. Consider "
    "moving to a local folder.";
inline constexpr std::string_view kOneDriveAdvisory =
    "This manuscript is in OneDrive. Scrivener's multi-file format may not sync reliably with OneDrive. Consider "
    "moving to a local folder.";
inline constexpr std::string_view kGoogleDriveAdvisory =
    "This manuscript is in Google Drive. Scrivener's multi-file format may not sync reliably with Google Drive. "
    "Consider moving to a local folder.";
inline constexpr std::string_view kDropboxAdvisory =
    "This manuscript is in Dropbox. Dropbox syncs these manuscripts reliably, but editing on two devices at once "
    "can leave a duplicate copy. Quillory will tell you if that happens.";
inline constexpr std::string_view kConflictCopyAdvisory =
    "Your cloud storage appears to have made a conflicting duplicate of this project's files. The duplicate was "
    "skipped.";

// iCloud Drive, OneDrive or Google Drive advisory; pure text matching.
std::optional<std::string> detect_cloud_sync(std::string_view path);
std::optional<std::string> detect_dropbox_advisory(std::string_view path);

bool is_conflict_copy_name(std::string_view file_name);

// Looks for conflict copies beside a Final Draft file, or in a bundle's
// Files/Data document folders (two levels).
std::optional<std::string> detect_conflict_copies(const std::filesystem::path& source);

// The conflict copies one watcher has already reported, at most 256.
class ConflictWatch {
 public:
  static constexpr std::size_t kBound = 256;
  // True when `path` is a conflict copy not reported before.
  bool observe(const std::filesystem::path& path);
  std::size_t size() const { return seen_.size(); }

 private:
  std::unordered_set<std::string> seen_;
  std::deque<std::string> order_;
};

}  // namespace source_files::cloud_sync
