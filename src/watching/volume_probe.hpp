#pragma once

// Two questions about a source path, answered from its text and the mount
// table without touching the source: did a vanished source leave with its
// drive, and does it live on a network location. Windows and macOS path
// forms are understood as well as Linux ones. Nothing here fails: unreadable
// input degrades to "moved_project" or to none. Any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace watching::volume_probe {

enum class MissingSourceKind : std::uint8_t { MovedProject, DriveDisconnected };

// "moved_project" or "drive_disconnected": the failure code the watchers send.
std::string_view missing_kind_text(MissingSourceKind kind);

// The volume a path lives on, by its form: \\server\share, C:\, /Volumes/x,
// /run/media/user/label, /media/user/label, /mnt/x; none for other paths.
std::optional<std::string> volume_root_str(std::string_view path);

// DriveDisconnected when the path's volume root can no longer be queried.
MissingSourceKind missing_source_kind(const std::filesystem::path& path);

struct MountEntry {
  std::string mount_point;  // octal escapes ("\040" for a space) undone
  std::string fs_type;
  bool operator==(const MountEntry&) const = default;
};

// The lines of /proc/self/mounts with at least three fields.
std::vector<MountEntry> parse_mount_table(std::string_view table);

// The longest mount point containing `path` (the earlier line among equals).
const MountEntry* containing_mount(const std::vector<MountEntry>& mounts, std::string_view path);

// nfs, cifs, sshfs and the other network file systems, in any letter case.
bool is_network_fs_type(std::string_view fs_type);

// "shared network folder" for a UNC path with a server and a share,
// "network drive" for a path on a network mount of `mount_table`; none
// otherwise, or when the table is absent.
std::optional<std::string> network_volume_reason_in(std::string_view path, std::optional<std::string_view> mount_table);
// The same against /proc/self/mounts, read on every call.
std::optional<std::string> network_volume_reason(const std::filesystem::path& path);

}  // namespace watching::volume_probe
