/*
 * Exercises the guarded reading of source files: the size cap, cloud placeholders, special files,
 * UTF-8 checking, path segments and confinement below a root. Tests that touch the disk build
 * their files in a temporary directory of their own, so none depends on another. A refusal is
 * checked from several sides: the typed record inside the error, the failure code derived from it,
 * and the kind, errno or message. Two tests call the detail functions directly, to set up a state
 * that a plain read by path could not reach reliably.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "diagnostics/log_event.hpp"
#include "helpers/temp_dir.hpp"
#include "source_files/source_guard.hpp"

namespace fs = std::filesystem;
using namespace source_files::source_guard;

namespace {

// Returns void because gtest's ASSERT macros need it. A failed ASSERT leaves this helper but not
// the calling test, which then carries on and fails at its own checks.
void make_sized(const fs::path& p, off_t size) {
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The hole reads back as zero bytes, which are valid UTF-8, so a file of exactly the cap's size
  // can still be read successfully.
  ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: no block allocated
  ::close(fd);
}

// An empty file also satisfies this, and a failed stat counts as false.
bool has_no_blocks(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && st.st_blocks == 0;
}

// Gives nullopt both for a successful read and for an error that has no code, so a test expecting
// nullopt must first assert that the read failed.
std::optional<std::string_view> code_of(const Outcome<std::string, source_files::source_guard::ReadError>& r) {
  return r.ok() ? std::nullopt : source_read_failure_code(r.error());
}

TEST(SourceGuard, SizeCap) {
  test_support::TempDir dir;
  const auto exact = dir / "exact.fdx";
  // The cap is inclusive: 50 * 1024 * 1024 = 52428800 bytes pass, and the file below with one byte
  // more is refused.
  make_sized(exact, MAX_SOURCE_BYTES);
  auto ok = read_source_to_string(exact);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok.value().size(), MAX_SOURCE_BYTES);

  const auto over = dir / "over.fdx";
  make_sized(over, MAX_SOURCE_BYTES + 1);
  auto big = read_source_to_string(over);
  ASSERT_FALSE(big.ok());
  // as<>() gives null when the error holds another record, hence the assertion before the pointer
  // is used.
  const auto* rec = big.error().as<SourceTooLarge>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->size, 52'428'801u);
  EXPECT_EQ(big.error().message(),
            "source file " + over.string() + " is 52428801 bytes, exceeds the 52428800-byte cap");
  EXPECT_EQ(code_of(big), "source_too_large");
  EXPECT_EQ(big.error().kind(), "InvalidData");
  EXPECT_EQ(diagnostics::log_event::error_kind(big.error()), "InvalidData");
}

// A file that grows after its size was checked is still cut at the cap.
TEST(SourceGuard, GrowingInputIsCutAtTheCap) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer needs its own thread: a pipe holds far less than the cap, so writing everything
  // before reading would block for good.
  std::thread writer([fd = fds[1]] {
    const std::string chunk(1 << 16, 'x');
    // The cap is 800 chunks of 65536 bytes, so the last write carries the 100 extra bytes. A pipe
    // takes so small a write whole, so once the reader sees the first byte past the cap, the other
    // 99 are in the pipe too and the writer is not left blocked.
    std::uint64_t left = MAX_SOURCE_BYTES + 100;
    while (left > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      const ssize_t w = ::write(fd, chunk.data(), n);
      if (w <= 0) break;
      left -= static_cast<std::uint64_t>(w);
    }
    ::close(fd);
  });
  // The third argument is far below what arrives, so the cut has to come from counting the bytes
  // read.
  auto r = detail::read_bounded(fds[0], "grown.fdx", 10);
  ::close(fds[0]);
  // Joined before the first ASSERT, since a failed one returns and destroying a joinable thread
  // terminates the process.
  writer.join();
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().as<SourceTooLarge>(), nullptr);
  // The size is the count at which reading stopped, one past the cap, not the 52428900 bytes sent.
  EXPECT_EQ(r.error().as<SourceTooLarge>()->size, MAX_SOURCE_BYTES + 1);
}

TEST(SourceGuard, CloudPlaceholders) {
  test_support::TempDir dir;
  // Two signs have to meet: a cloud folder's name in the path, and a size of 1000 with no blocks
  // behind it.
  const auto in_cloud = dir / "Dropbox/Scripts/script.fdx";
  make_sized(in_cloud, 1000);
  // Skipping leaves the whole test, so the cases further down are not checked on such a file
  // system either.
  if (!has_no_blocks(in_cloud)) GTEST_SKIP() << "this file system allocates blocks for sparse files";
  auto r = read_source_to_string(in_cloud);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().as<CloudPlaceholder>(), nullptr);
  EXPECT_EQ(code_of(r), "cloud_placeholder");
  EXPECT_EQ(r.error().message(),
            "source file " + in_cloud.string() + " is a cloud-only placeholder and was not downloaded");

  // The same sparse file outside a cloud folder is read as usual.
  const auto outside = dir / "Local/script.fdx";
  make_sized(outside, 1000);
  EXPECT_TRUE(read_source_to_string(outside).ok());

  // An empty file has no blocks even when fully present, so a size of zero must not count as a
  // placeholder.
  const auto empty = dir / "OneDrive/empty.fdx";
  make_sized(empty, 0);
  auto e = read_source_to_string(empty);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value(), "");

  auto missing = read_source_to_string(dir / "iCloud Drive/missing.fdx");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
  EXPECT_EQ(code_of(missing), std::nullopt);
}

TEST(SourceGuard, SpecialFilesAreRefusedWithoutBlocking) {
  test_support::TempDir dir;
  const auto fifo = dir / "script.fdx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, so the read runs on another thread
  // where a hang can be noticed.
  auto pending = std::async(std::launch::async, [&] { return read_source_to_string(fifo); });
  if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Release a reader stuck waiting for a writer before failing.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // The release matters because the future's destructor waits for its task, so FAIL would
    // otherwise hang on return. The open fails if no reader is there, hence the check on w.
    if (w >= 0) ::close(w);
    FAIL() << "reading a FIFO blocked";
  }
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().as<NotRegularFile>(), nullptr);
  EXPECT_EQ(code_of(r), "source_unreadable");

  // A character device and a directory get the same code as the FIFO.
  for (const fs::path& p : {fs::path("/dev/null"), dir.path()}) {
    auto s = read_source_to_string(p);
    ASSERT_FALSE(s.ok()) << p;
    EXPECT_EQ(code_of(s), "source_unreadable") << p;
  }
}

TEST(SourceGuard, Utf8AndOsErrors) {
  test_support::TempDir dir;
  const auto bom = dir / "bom.fdx";
  // The byte order mark and the CRLF must come back unchanged.
  test_support::write_file(bom, "\xEF\xBB\xBF<a/>\r\n");
  auto ok = read_source_to_string(bom);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "\xEF\xBB\xBF<a/>\r\n");

  const auto bad = dir / "bad.fdx";
  // The byte C0 cannot occur in valid UTF-8, so the valid part ends after "abc", at offset 3.
  test_support::write_file(bad, "abc\xC0\xAF");
  auto r = read_source_to_string(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), "InvalidData");
  EXPECT_EQ(r.error().as<InvalidUtf8>()->valid_up_to, 3u);
  EXPECT_EQ(code_of(r), std::nullopt);

  // Both errnos for a denied access share one code, while a missing file has none.
  EXPECT_EQ(source_read_failure_code(ReadError::os(EACCES)), "permission_denied");
  EXPECT_EQ(source_read_failure_code(ReadError::os(EPERM)), "permission_denied");
  EXPECT_EQ(source_read_failure_code(ReadError::os(ENOENT)), std::nullopt);
  EXPECT_EQ(diagnostics::log_event::error_kind(ReadError::os(ENOENT)), "NotFound");
}

TEST(SourceGuard, ContentRtfPath) {
  const fs::path data = "/b/Files/Data";
  auto ok = content_rtf_path(data, "ABC-123");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), fs::path("/b/Files/Data/ABC-123/content.rtf"));
  // Three dots are an ordinary file name; just "." and ".." have a special meaning.
  EXPECT_TRUE(content_rtf_path(data, "...").ok());
  // The last string is given its length because construction from the literal alone would stop at
  // the NUL and test a plain "a".
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("a\\b"), std::string("a\0b", 3)}) {
    auto r = content_rtf_path(data, bad);
    ASSERT_FALSE(r.ok()) << bad;
    ASSERT_NE(r.error().as<InvalidSourceSegment>(), nullptr);
    EXPECT_EQ(r.error().as<InvalidSourceSegment>()->segment, bad);
    EXPECT_EQ(source_read_failure_code(r.error()), "invalid_source_segment");
    EXPECT_EQ(r.error().kind(), "InvalidInput");
  }
  // Five bytes go in: a, a quote, a backslash, a newline and a NUL. The last four each appear in
  // the message as a two-character escape.
  auto quoted = content_rtf_path(data, std::string("a\"\\\n\0", 5));
  EXPECT_EQ(quoted.error().message(), "source path segment \"a\\\"\\\\\\n\\0\" is not a single normal component");
}

TEST(SourceGuard, ConfinedReads) {
  test_support::TempDir dir;
  const fs::path root = dir / "r";
  test_support::write_file(root / "doc/content.rtf", "inside");
  test_support::write_file(dir / "outside/file", "outside");
  // One link leaves the root and the other stays inside it, so the cases show that the target
  // decides, not the presence of a link.
  fs::create_directory_symlink(dir / "outside", root / "link");
  fs::create_directory_symlink(root / "doc", root / "alias");
  // Refusals name the root with its links resolved, and the temporary directory may itself lie
  // behind one.
  const std::string canon_root = fs::canonical(root).string();

  auto in = read_source_to_string_under("doc/content.rtf", root);
  ASSERT_TRUE(in.ok()) << in.error().message();
  EXPECT_EQ(in.value(), "inside");
  EXPECT_EQ(read_source_to_string_under(root / "alias/content.rtf", root).value(), "inside");

  // In the first case x does not exist, yet the path is refused as unconfined rather than reported
  // missing: x/.. cancels out and the next .. leaves the root. The last case climbs out, re-enters
  // r and climbs out again.
  struct Case {
    fs::path path;
  } refused[] = {{"x/../../outside/file"}, {"link/file"}, {root / "link/file"}, {"../r/../outside/file"}};
  for (const auto& c : refused) {
    auto r = read_source_to_string_under(c.path, root);
    ASSERT_FALSE(r.ok()) << c.path;
    const auto* rec = r.error().as<SourcePathNotConfined>();
    ASSERT_NE(rec, nullptr) << c.path << ": " << r.error().message();
    EXPECT_EQ(rec->path, c.path.string());
    EXPECT_EQ(rec->root, canon_root);
    EXPECT_EQ(source_read_failure_code(r.error()), "source_path_not_confined");
    EXPECT_EQ(r.error().message(), "source path " + c.path.string() + " is outside confined root " + canon_root);
  }

  // Missing folders inside the root are a plain ENOENT, not a breach of confinement.
  auto not_yet = read_source_to_string_under("new/dir/content.rtf", root);
  ASSERT_FALSE(not_yet.ok());
  EXPECT_EQ(not_yet.error().os_errno(), ENOENT);

  // A ".." is fine while the path stays inside: this one comes down to missing.rtf in the root.
  auto climbs_back = read_source_to_string_under("doc/../missing.rtf", root);
  ASSERT_FALSE(climbs_back.ok());
  EXPECT_EQ(climbs_back.error().os_errno(), ENOENT);

  // Refused before any read, named as the walk resolves it.
  ASSERT_EQ(::mkfifo((root / "doc/pipe").c_str(), 0600), 0);
  auto fifo = read_source_to_string_under("alias/pipe", root);
  ASSERT_FALSE(fifo.ok());
  ASSERT_NE(fifo.error().as<NotRegularFile>(), nullptr);
  EXPECT_EQ(fifo.error().as<NotRegularFile>()->path, canon_root + "/doc/pipe");

  auto below_file = read_source_to_string_under("doc/content.rtf/more", root);
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error().os_errno(), ENOTDIR);

  auto no_root = read_source_to_string_under("a", dir / "missing");
  ASSERT_FALSE(no_root.ok());
  EXPECT_EQ(no_root.error().os_errno(), ENOENT);
  EXPECT_EQ(source_read_failure_code(no_root.error()), std::nullopt);
}

// A look below a root tells nothing there from a folder and from anything
// else, never following a final link; a folder's stamp moves when an entry
// is added to it.
TEST(SourceGuard, LooksBelowARoot) {
  test_support::TempDir dir;
  const fs::path root = dir / "r";
  test_support::write_file(root / "doc/content.rtf", "inside");
  fs::create_directory_symlink(root / "doc", root / "alias");
  auto opened = ConfinedRoot::open(root);
  ASSERT_TRUE(opened.ok());
  const ConfinedRoot& confined = opened.value();
  using Kind = Look::Kind;
  // "alias" points to a folder but is Other, as the link itself is judged. An absent parent still
  // gives Missing, whereas a file used as a folder gives Failed.
  struct Case {
    const char* relative;
    Kind kind;
  } cases[] = {
      {"", Kind::Folder},
      {"doc", Kind::Folder},
      {"doc/content.rtf", Kind::Other},
      {"alias", Kind::Other},
      {"missing", Kind::Missing},
      {"missing/content.rtf", Kind::Missing},
      {"doc/content.rtf/more", Kind::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const Look look = confined.look_below(c.relative);
    EXPECT_EQ(look.kind, c.kind);
    // The root itself has no stamp below it.
    if (*c.relative != '\0' && (c.kind == Kind::Folder || c.kind == Kind::Other)) {
      EXPECT_EQ(confined.stamp_below(c.relative), look.stamp);
    }
  }
  // Backdating by an hour keeps the new entry's time from falling on the same clock tick as the
  // old stamp, which would make the two equal.
  const auto back = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(root / "doc", back);
  const Look before = confined.look_below("doc");
  test_support::write_file(root / "doc/notes.rtf", "new");
  EXPECT_NE(confined.look_below("doc").stamp, before.stamp);
}

// The descriptor itself is judged: a link swapped in after the path walk
// cannot pull in a file outside the root.
TEST(SourceGuard, ConfinementJudgesTheOpenedDescriptor) {
  test_support::TempDir dir;
  const fs::path root = dir / "r";
  fs::create_directories(root);
  test_support::write_file(dir / "outside.rtf", "outside");
  fs::create_symlink(dir / "outside.rtf", root / "swapped.rtf");
  // Passed by pointer, this serves both as the root to judge against and as the error to return.
  // The second read below shows that passing it does not by itself refuse a file.
  const SourcePathNotConfined refusal{"swapped.rtf", fs::canonical(root).string()};
  auto r = detail::read_path(root / "swapped.rtf", &refusal);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().as<SourcePathNotConfined>(), nullptr);
  test_support::write_file(root / "real.rtf", "inside");
  EXPECT_EQ(detail::read_path(root / "real.rtf", &refusal).value(), "inside");
}

}  // namespace
