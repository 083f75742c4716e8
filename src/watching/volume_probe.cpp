/*
 * Tells from a path's spelling which volume it lies on, and from that whether a missing source was
 * moved or its drive is gone; separately, it tells whether a path lies on a network volume. The
 * first question stats the volume's root, the second looks up the longest matching mount point in
 * the system's mount table. Both recognise Windows spellings by turning backslashes into slashes
 * in a copy. Paths that are not UTF-8 get the neutral answer: moved, or no network reason.
 */
#include "watching/volume_probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

#include "support/text.hpp"

namespace watching::volume_probe {

namespace {

// Empty parts are dropped, so "srv//share/" gives "srv" and "share". The parts are views into
// `rest` and live no longer than its text.
std::vector<std::string_view> segments(std::string_view rest) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto slash = rest.find('/', start);
    const auto end = slash == std::string_view::npos ? rest.size() : slash;
    if (end > start) out.push_back(rest.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string forward_slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The part after a UNC prefix ("//?/UNC/", or "//" that is not "//?/"); none
// when the path is not written as UNC.
std::optional<std::string_view> unc_rest(std::string_view p) {
  // The longer prefix is tested first, as it also starts with "//". The result points into the
  // caller's string, which must outlive it.
  if (p.starts_with("//?/UNC/")) return p.substr(8);
  if (p.starts_with("//") && !p.starts_with("//?/")) return p.substr(2);
  return std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Mount-table escapes: a backslash and three octal digits (or "+" and two)
// worth at most 255 become that character, Latin-1 above 127.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    // Needs three characters after the backslash; a shorter tail is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      const bool plus = digits[0] == '+' && octal(digits[1]) && octal(digits[2]);
      const bool three = octal(digits[0]) && octal(digits[1]) && octal(digits[2]);
      unsigned value = 0;
      // Also runs over characters that are not octal digits; the result is used only when one of
      // the checks above held. "\040" gives 4 * 8 = 32, a space, while "\400" gives 256 and stays
      // as written.
      for (char c : digits) value = c == '+' ? value : value * 8 + static_cast<unsigned>(c - '0');
      if ((plus || three) && value <= 255) {
        if (value < 0x80) {
          out.push_back(static_cast<char>(value));
        } else {
          // Two UTF-8 bytes: 255 becomes C3 BF.
          out.push_back(static_cast<char>(0xC0 | (value >> 6)));
          out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        }
        // The loop's own step passes the fourth character.
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace

std::string_view missing_kind_text(MissingSourceKind kind) {
  return kind == MissingSourceKind::DriveDisconnected ? "drive_disconnected" : "moved_project";
}

std::optional<std::string> volume_root_str(std::string_view path) {
  const std::string p = forward_slashes(path);
  if (const auto rest = unc_rest(p)) {
    // Written as UNC but without a server and a share: no root at all.
    const auto parts = segments(*rest);
    if (parts.size() < 2) return std::nullopt;
    return "\\\\" + std::string(parts[0]) + "\\" + std::string(parts[1]);
  }
  // A "//?/" prefix in front of a drive letter is skipped, so "//?/d:/x" and "d:/x" both give
  // "D:\".
  const std::string_view drive = std::string_view(p).starts_with("//?/") ? std::string_view(p).substr(4) : p;
  if (drive.size() >= 2 && is_ascii_letter(drive[0]) && drive[1] == ':') {
    // Clearing bit 0x20 turns an ASCII lower-case letter into its capital.
    return std::string(1, static_cast<char>(drive[0] & ~0x20)) + ":\\";
  }
  struct Form {
    std::string_view prefix;
    std::size_t segments;
  };
  // The number says how many parts below the prefix name the volume:
  // "/run/media/user/USB/Book.scriv" gives "/run/media/user/USB", and "/mnt/disk/Book.scriv" gives
  // "/mnt/disk".
  static constexpr std::array<Form, 4> kForms{{{"/Volumes/", 1}, {"/run/media/", 2}, {"/media/", 2}, {"/mnt/", 1}}};
  for (const auto& form : kForms) {
    if (!p.starts_with(form.prefix)) continue;
    const auto parts = segments(std::string_view(p).substr(form.prefix.size()));
    if (parts.empty()) return std::nullopt;
    std::string root(form.prefix);
    // A path with fewer parts than the form asks for gives a root of those it has.
    for (std::size_t i = 0; i < std::min(form.segments, parts.size()); ++i) {
      if (i > 0) root += '/';
      root += parts[i];
    }
    return root;
  }
  return std::nullopt;
}

// Without a recognisable volume root there is no drive to look for, so the source counts as moved.
// Any failure to stat the root counts as a disconnected drive.
MissingSourceKind missing_source_kind(const std::filesystem::path& path) {
  if (!support::text::is_valid_utf8(path.native())) return MissingSourceKind::MovedProject;
  const auto root = volume_root_str(path.native());
  if (!root) return MissingSourceKind::MovedProject;
  struct stat st {};
  return ::stat(root->c_str(), &st) == 0 ? MissingSourceKind::MovedProject : MissingSourceKind::DriveDisconnected;
}

std::vector<MountEntry> parse_mount_table(std::string_view table) {
  std::vector<MountEntry> out;
  std::size_t start = 0;
  while (start < table.size()) {
    auto end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    // Only the first three fields matter: device, mount point and type. Splitting comes before
    // unescaping, so the line "srv:/x /mnt/my\040disk nfs4 rw" keeps "/mnt/my disk" as one field.
    // Lines with fewer fields are skipped.
    while (i < line.size() && fields.size() < 3) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      const std::size_t from = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > from) fields.push_back(line.substr(from, i - from));
    }
    if (fields.size() < 3) continue;
    out.push_back(MountEntry{unescape_mount_field(fields[1]), std::string(fields[2])});
  }
  return out;
}

// The longest mount point wins, so "/mnt/nas" is preferred to "/" for a file below it. The result
// points into `mounts`, and is null when none contains the path.
const MountEntry* containing_mount(const std::vector<MountEntry>& mounts, std::string_view path) {
  const MountEntry* best = nullptr;
  for (const auto& m : mounts) {
    const std::string_view mp = m.mount_point;
    // The character after the mount point must be a slash or the end, or "/mnt/a" would contain
    // "/mnt/ab". The root is handled apart because its own slash already ends it.
    const bool contains = mp == "/" ? path.starts_with('/')
                                    : path.starts_with(mp) && (path.size() == mp.size() || path[mp.size()] == '/');
    if (contains && (best == nullptr || mp.size() > best->mount_point.size())) best = &m;
  }
  return best;
}

bool is_network_fs_type(std::string_view fs_type) {
  static constexpr std::array<std::string_view, 15> kNetwork{"nfs",        "nfs4",   "cifs",  "smbfs", "smb3",
                                                             "afpfs",      "webdav", "ftp",   "sshfs", "fuse.sshfs",
                                                             "fuse.davfs", "davfs",  "ncpfs", "9p",    "afs"};
  const std::string lower = support::text::ascii_lower(fs_type);
  // Whole names are compared, so a type with a "fuse." prefix needs an entry of its own.
  return std::find(kNetwork.begin(), kNetwork.end(), lower) != kNetwork.end();
}

std::optional<std::string> network_volume_reason_in(std::string_view path,
                                                    std::optional<std::string_view> mount_table) {
  if (!support::text::is_valid_utf8(path)) return std::nullopt;
  const std::string p = forward_slashes(path);
  // Decided from the spelling alone, before the mount table is needed.
  if (const auto rest = unc_rest(p); rest && segments(*rest).size() >= 2) return "shared network folder";
  if (!mount_table) return std::nullopt;
  const auto mounts = parse_mount_table(*mount_table);
  // Looks up `path` as given and not the slashed copy, since a backslash is an ordinary character
  // in a Linux file name.
  const MountEntry* mount = containing_mount(mounts, path);
  if (mount != nullptr && is_network_fs_type(mount->fs_type)) return "network drive";
  return std::nullopt;
}

std::optional<std::string> network_volume_reason(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!support::text::is_valid_utf8(native)) return std::nullopt;
  std::ifstream in("/proc/self/mounts", std::ios::binary);
  // Without a readable mount table, only paths written as UNC can still be recognised.
  if (!in) return network_volume_reason_in(native, std::nullopt);
  std::ostringstream table;
  table << in.rdbuf();
  return network_volume_reason_in(native, table.str());
}

}  // namespace watching::volume_probe
