/*
 * Checks how a path is tied to its volume: the root read from the text of the path, the mount
 * table and the search in it for network drives, and the verdict on whether a missing project was
 * moved or its drive is gone. Nearly all of this works on fixed strings, with the table passed in
 * as text, so the results do not depend on the machine. The last test mounts a real tmpfs and
 * skips itself where that is not allowed.
 */
#include "watching/volume_probe.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helpers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using watching::volume_probe::MissingSourceKind;

TEST(VolumeProbe, VolumeRoots) {
  // Below /Volumes and /mnt the root is one name deep. Below /media and /run/media it is two deep,
  // user and then label, when the path goes that far; /run/media/alice alone is its own root.
  struct Case {
    const char* path;
    std::optional<std::string> root;
  };
  // The three ways to write a network path give one root, and a server without a share gives none.
  // Drive letters are raised, so `c:\Users\x` gives `C:\`, and doubled slashes count as one.
  const Case cases[] = {
      {R"(\\nas\books\Novel.scriv)", R"(\\nas\books)"},
      {"//nas/books/Novel.scriv", R"(\\nas\books)"},
      {R"(\\?\UNC\nas\books\x)", R"(\\nas\books)"},
      {"//nas", std::nullopt},
      {"//nas//", std::nullopt},
      {R"(c:\Users\x)", R"(C:\)"},
      {R"(\\?\d:\x)", R"(D:\)"},
      {"/Volumes/Backup/Novel.scriv", "/Volumes/Backup"},
      {"/Volumes/", std::nullopt},
      {"/run/media/alice", "/run/media/alice"},
      {"/run/media/alice/USB/Novel.scriv", "/run/media/alice/USB"},
      {"/media//alice//USB/x", "/media/alice/USB"},
      {"/mnt/share/x/y", "/mnt/share"},
      {"/mnt", std::nullopt},
      {"/home/alice/Novel.scriv", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(watching::volume_probe::volume_root_str(c.path), c.root);
  }
}

TEST(VolumeProbe, MountTableLines) {
  // A backslash starts an octal code: 040 is a space, 011 a tab, 134 a backslash, and 351 is 233,
  // which becomes the two UTF-8 bytes C3 A9. A code above one byte, such as 400 (256), or one that
  // is not octal stays as written.
  const std::string table =
      "sysfs /sys sysfs rw 0 0\r\n"
      "short line\n"
      "\n"
      "server:/export /mnt/My\\040Books nfs4 rw 0 0\n"
      "x /mnt/tab\\011and\\134slash tmpfs rw 0 0\n"
      "x /mnt/plus\\+12 tmpfs rw 0 0\n"
      "x /mnt/latin\\351 tmpfs rw 0 0\n"
      "x /mnt/kept\\400\\9x\\ tmpfs rw 0 0\n"
      "   x    /spaced   ext4   rw\n";
  // Nine lines give seven entries: the empty line and the one with two fields have no type and are
  // passed over. The numbers at the end of a line are not required, as /spaced shows.
  const std::vector<watching::volume_probe::MountEntry> expected = {
      {"/sys", "sysfs"},        {"/mnt/My Books", "nfs4"},       {"/mnt/tab\tand\\slash", "tmpfs"},
      {"/mnt/plus\n", "tmpfs"}, {"/mnt/latin\xC3\xA9", "tmpfs"}, {"/mnt/kept\\400\\9x\\", "tmpfs"},
      {"/spaced", "ext4"},
  };
  EXPECT_EQ(watching::volume_probe::parse_mount_table(table), expected);
}

TEST(VolumeProbe, NetworkVolumeReasons) {
  const std::string table =
      "/dev/sda1 / ext4 rw 0 0\n"
      "//nas/share /mnt/share CIFS rw 0 0\n"
      "srv:/e /mnt/nfs nfs rw 0 0\n"
      "/dev/sdb1 /mnt/nfs/local ext4 rw 0 0\n"
      "srv:/a /mnt/My\\040Books nfs4 rw 0 0\n"
      "srv:/b /mnt/dup sshfs rw 0 0\n"
      "/dev/sdc1 /mnt/dup ext4 rw 0 0\n";
  struct Case {
    const char* name;
    std::string path;
    // Without a table only the network form of the path itself can give a reason, which is why the
    // first two cases still have one.
    std::optional<std::string_view> table;
    std::optional<std::string> reason;
  };
  // The longest mount point that holds the path decides. /mnt/nfs/local/Novel.scriv lies below /,
  // /mnt/nfs and /mnt/nfs/local, and the last is ext4, so there is no reason. /mnt/shared is not
  // below /mnt/share and falls to the root mount.
  const Case cases[] = {
      {"UNC with backslashes", R"(\\nas\books\Novel.scriv)", std::nullopt, "shared network folder"},
      {"UNC with slashes", "//nas/books/Novel.scriv", std::nullopt, "shared network folder"},
      {"UNC without a share goes on to the table", "//nas", table, std::nullopt},
      {"type in capitals", "/mnt/share/Novel.scriv", table, "network drive"},
      {"the mount point itself", "/mnt/share", table, "network drive"},
      {"a longer sibling name", "/mnt/shared/x", table, std::nullopt},
      {"nested local mount wins", "/mnt/nfs/local/Novel.scriv", table, std::nullopt},
      {"under the network mount", "/mnt/nfs/other/Novel.scriv", table, "network drive"},
      {"escaped space", "/mnt/My Books/Play.fdx", table, "network drive"},
      {"equal length: the earlier line", "/mnt/dup/x", table, "network drive"},
      {"root mount", "/home/a/Novel.scriv", table, std::nullopt},
      {"no table", "/mnt/share/x", std::nullopt, std::nullopt},
      {"not UTF-8", "/mnt/share/\xff", table, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watching::volume_probe::network_volume_reason_in(c.path, c.table), c.reason);
  }
  // The running system's own table: a temp folder is not on a network drive here.
  test_support::TempDir dir;
  EXPECT_EQ(watching::volume_probe::network_volume_reason(dir.path()), std::nullopt);
}

TEST(VolumeProbe, MissingSourceWithoutAVolumeForm) {
  test_support::TempDir dir;
  EXPECT_EQ(watching::volume_probe::missing_source_kind(dir / "gone.fdx"), MissingSourceKind::MovedProject);
  // No name follows /Volumes/, so there is no volume whose absence could be noticed, and the
  // answer falls back to a moved project.
  EXPECT_EQ(watching::volume_probe::missing_source_kind("/Volumes/"), MissingSourceKind::MovedProject);
  EXPECT_EQ(watching::volume_probe::missing_source_kind(std::string("/media/\xff/x")), MissingSourceKind::MovedProject);
  EXPECT_EQ(watching::volume_probe::missing_kind_text(MissingSourceKind::MovedProject), "moved_project");
  EXPECT_EQ(watching::volume_probe::missing_kind_text(MissingSourceKind::DriveDisconnected), "drive_disconnected");
}

// A drive as a desktop mounts one: /media/<user>/<label>, the label folder
// made for the mount and removed after it.
TEST(VolumeProbe, VanishedDrive) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // mkdtemp writes the final name over the X characters, so the string must be one that can be
  // changed.
  std::string pattern = "/media/qc-test-XXXXXX";
  std::error_code ec;
  fs::create_directories("/media", ec);
  if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "cannot make a folder under /media";
  const fs::path user = pattern;
  const fs::path label = user / "USB";
  fs::create_directories(label);
  if (::mount("tmpfs", label.c_str(), "tmpfs", 0, "size=1m") != 0) {
    // Kept before the cleanup, whose own system calls may overwrite errno.
    const int error = errno;
    fs::remove_all(user);
    GTEST_SKIP() << "tmpfs mount refused here: " << std::strerror(error);
  }
  const fs::path project = label / "Novel.scriv";
  fs::create_directories(project);

  // The label folder is still there, so a project missing from it must have been moved.
  fs::rename(project, label / "Renamed.scriv");
  EXPECT_EQ(watching::volume_probe::missing_source_kind(project), MissingSourceKind::MovedProject);

  ASSERT_EQ(::umount(label.c_str()), 0) << std::strerror(errno);
  // Unmounting uncovers the empty folder the drive was mounted on. It has to go as well, since the
  // drive counts as gone only when its label folder is missing.
  fs::remove(label);
  // The user folder still exists here, so the verdict rests on the label folder below it.
  EXPECT_EQ(watching::volume_probe::missing_source_kind(project), MissingSourceKind::DriveDisconnected);
  fs::remove_all(user);
}

}  // namespace
