/*
 * Tests the inotify layer from two sides: with real changes in a temporary tree, read back until
 * the expected notification turns up, and with hand-built kernel records given straight to decode.
 * The remaining tests take the results one step further, to the set of documents a notification
 * touches and to the error event sent for a folder without a watch. The tests on a real tree keep
 * one order: build the starting folders, begin the watch, make the change, then read, since only
 * changes made after the watch began are queued by the kernel.
 */
#include "watching/file_changes.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include "helpers/temp_dir.hpp"
#include "host/app_handle.hpp"
#include "watching/scrivener_documents.hpp"
#include "watching/watcher_events.hpp"
#include "watching/watcher_support.hpp"
#include "watching/watcher_test_sink.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;
using watching::file_changes::Inotify;
using watching::file_changes::Kind;
using watching::file_changes::Mode;
using watching::file_changes::Notification;

// A null `add` leaves the layer's own way of adding watches in place; a test passes a function to
// make chosen folders fail. It throws because the ASSERT macros need a function that returns void,
// and GoogleTest turns the exception into a failure of the running test.
Inotify make_inotify(Inotify::AddWatch add = nullptr) {
  auto made = Inotify::create(add);
  if (!made.ok()) throw std::runtime_error("inotify: " + made.error().message());
  return std::move(made).value();
}

// Reads until `seen` holds or two seconds pass; the kernel queues records
// as the writes happen, so this only waits for the test's own writes.
std::vector<Notification> read_until(Inotify& changes,
                                     const std::function<bool(const std::vector<Notification>&)>& seen) {
  // Batches are gathered, because the records of one change may arrive over several reads; `seen`
  // is asked about everything so far and not just about the last batch.
  std::vector<Notification> all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (true) {
    auto batch = changes.read();
    EXPECT_TRUE(batch.ok());
    if (batch.ok()) std::move(batch->begin(), batch->end(), std::back_inserter(all));
    // Rounded up so that a rest of 0.4 ms becomes a wait of 1 ms; cut down to 0 it would end the
    // loop before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Asked between the read and the poll, so records already queued are answered without waiting.
    // At the deadline the loop ends with whatever has come, and the caller's own expectation then
    // fails in place of a hang.
    if (seen(all) || left.count() <= 0) break;
    // The result of the poll is not needed: after a timeout or a signal the loop reads again and
    // tests the deadline again.
    pollfd queued{changes.fd(), POLLIN, 0};
    ::poll(&queued, 1, static_cast<int>(left.count()));
  }
  return all;
}

// Kinds are compared by their order in the enum, so the default accepts Create and whatever ranks
// above it, while a caller that passes Modify is not satisfied by a Create. The path has to be
// equal as a whole; a notification for its parent or for a file below it does not count.
bool has(const std::vector<Notification>& all, const fs::path& path, Kind at_least = Kind::Create) {
  return std::any_of(all.begin(), all.end(), [&](const Notification& n) {
    return n.kind >= at_least && std::find(n.paths.begin(), n.paths.end(), path) != n.paths.end();
  });
}

// read_until depends on this: it reads before it polls, so a read that blocked on an empty queue
// would never get as far as its deadline.
TEST(FileChanges, ReadingAnEmptyQueueReturnsAtOnce) {
  TempDir dir;
  auto changes = make_inotify();
  ASSERT_TRUE(changes.watch(dir.path(), Mode::Recursive).ok());
  auto batch = changes.read();
  ASSERT_TRUE(batch.ok());
  EXPECT_TRUE(batch->empty());
}

TEST(FileChanges, FolderCreatedAfterTheWatchStartsAndAFileInsideIt) {
  TempDir dir;
  const fs::path data = dir / "Files" / "Data";
  fs::create_directories(data / "OLD");
  auto changes = make_inotify();
  ASSERT_TRUE(changes.watch(data, Mode::Recursive).ok());
  // One watch for Data and one for OLD. An inotify watch covers a single folder, so a recursive
  // watch needs one for every folder of the tree.
  EXPECT_EQ(changes.watch_count(), 2u);

  // Written at once, before the layer could have seen the folder.
  write_file(data / "NEW" / "content.rtf", "{\\rtf1 a}");
  fs::create_directories(data / "NEW" / "deeper" / "still");
  // While NEW has no watch of its own, the kernel queues its creation in Data but nothing for the
  // file written inside. The file is then reported only because the layer looks into a folder it
  // has just learned of.
  auto all = read_until(changes, [&](const auto& a) { return has(a, data / "NEW" / "content.rtf"); });
  EXPECT_TRUE(has(all, data / "NEW"));
  EXPECT_TRUE(has(all, data / "NEW" / "content.rtf"));

  // A later write deep inside is seen through the watches added for it.
  write_file(data / "NEW" / "deeper" / "still" / "notes.rtf", "x");
  all = read_until(changes, [&](const auto& a) { return has(a, data / "NEW" / "deeper" / "still" / "notes.rtf"); });
  EXPECT_TRUE(has(all, data / "NEW" / "deeper" / "still" / "notes.rtf"));
  // Data, OLD, NEW, deeper and still: each folder is counted once, even if it was found both by a
  // record and by looking into its parent.
  EXPECT_EQ(changes.watch_count(), 5u);
}

TEST(FileChanges, FolderMovedInIsSeenAndFollowed) {
  TempDir dir;
  const fs::path data = dir / "Data";
  fs::create_directories(data);
  // Placed beside Data and not below it, so that the folder and its file exist before anything is
  // watched there.
  write_file(dir / "outside" / "DOC" / "content.rtf", "{\\rtf1 b}");
  auto changes = make_inotify();
  ASSERT_TRUE(changes.watch(data, Mode::Recursive).ok());

  // A rename queues a record for DOC alone and none for what it holds, so content.rtf must again
  // be found by looking inside.
  fs::rename(dir / "outside" / "DOC", data / "DOC");
  auto all = read_until(changes, [&](const auto& a) { return has(a, data / "DOC" / "content.rtf"); });
  EXPECT_TRUE(has(all, data / "DOC"));
  EXPECT_TRUE(has(all, data / "DOC" / "content.rtf"));

  write_file(data / "DOC" / "content.rtf", "{\\rtf1 changed}");
  // Asks for Modify, because a Create of the same path would not show that this later write was
  // noticed.
  all = read_until(changes, [&](const auto& a) { return has(a, data / "DOC" / "content.rtf", Kind::Modify); });
  EXPECT_TRUE(has(all, data / "DOC" / "content.rtf", Kind::Modify));

  // Moved out again: its watches go, so nothing is reported under a stale name.
  fs::rename(data / "DOC", dir / "outside" / "DOC2");
  all = read_until(changes, [&](const auto& a) { return has(a, data / "DOC", Kind::Remove); });
  EXPECT_TRUE(has(all, data / "DOC", Kind::Remove));
  // Only Data is left. A watch belongs to the folder itself and not to its path, so the kernel
  // would keep it through the rename and go on sending records, which the layer would still name
  // after the old place.
  EXPECT_EQ(changes.watch_count(), 1u);
}

TEST(FileChanges, NonRecursiveWatchDoesNotFollowFolders) {
  TempDir dir;
  auto changes = make_inotify();
  ASSERT_TRUE(changes.watch(dir.path(), Mode::NonRecursive).ok());
  fs::create_directories(dir / "sub");
  // The creation of sub is an event of the watched folder, so it is reported in this mode too;
  // only the watch on sub is left out.
  auto all = read_until(changes, [&](const auto& a) { return has(a, dir / "sub"); });
  EXPECT_TRUE(has(all, dir / "sub"));
  EXPECT_EQ(changes.watch_count(), 1u);
}

// Raw records as the kernel writes them, for the bits a test cannot
// provoke cheaply.
std::vector<std::byte> record(int wd, std::uint32_t mask, std::string_view name = {}) {
  // Names are padded to a multiple of 16 with at least one zero byte at the end: "f.rtf" takes 16
  // bytes, while a name of 16 characters takes 32. The vector starts out zeroed, which supplies
  // the padding. Without a name the length is 0 and the header stands alone.
  const std::size_t len = name.empty() ? 0 : (name.size() / 16 + 1) * 16;
  std::vector<std::byte> bytes(sizeof(inotify_event) + len);
  inotify_event event{};
  event.wd = wd;
  event.mask = mask;
  event.len = static_cast<std::uint32_t>(len);
  std::memcpy(bytes.data(), &event, sizeof event);
  if (!name.empty()) std::memcpy(bytes.data() + sizeof event, name.data(), name.size());
  return bytes;
}

TEST(FileChanges, KindsOfRawRecords) {
  TempDir dir;
  auto changes = make_inotify();
  ASSERT_TRUE(changes.watch(dir.path(), Mode::NonRecursive).ok());
  // decode finds the folder by this number; a wrong one would make it drop the records below as
  // those of an unknown watch.
  const int wd = 1;  // the first watch of a fresh instance
  struct Case {
    const char* name;
    std::uint32_t mask;
    Kind kind;
  };
  // The two halves of a rename count as Create and Remove, so a file moved in or out looks like
  // one made or deleted. Closing after a write is only Access, because the write itself has
  // already been told as Modify.
  const Case cases[] = {
      {"create", IN_CREATE, Kind::Create},  {"moved to", IN_MOVED_TO, Kind::Create},
      {"modify", IN_MODIFY, Kind::Modify},  {"attributes", IN_ATTRIB, Kind::Modify},
      {"delete", IN_DELETE, Kind::Remove},  {"moved from", IN_MOVED_FROM, Kind::Remove},
      {"access", IN_ACCESS, Kind::Access},  {"close after write", IN_CLOSE_WRITE, Kind::Access},
      {"unmount", IN_UNMOUNT, Kind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = record(wd, c.mask, "f.rtf");
    const auto out = changes.decode(bytes);
    ASSERT_EQ(out.size(), 1u);
    // Compares the whole notification, so the name must also have been joined to the watched
    // folder and the overflow flag left off.
    EXPECT_EQ(out[0], (Notification{c.kind, {dir / "f.rtf"}, false}));
  }
  // A record without a name concerns the watched folder itself.
  EXPECT_EQ(changes.decode(record(wd, IN_DELETE_SELF)), (std::vector{Notification{Kind::Remove, {dir.path()}, false}}));
  // Records of an unknown watch are dropped.
  EXPECT_TRUE(changes.decode(record(wd + 100, IN_CREATE, "x")).empty());
}

TEST(FileChanges, InjectedOverflowNamesTheWatchedRoots) {
  TempDir dir;
  fs::create_directories(dir / "Files" / "Data" / "A");
  auto changes = make_inotify();
  ASSERT_TRUE(changes.watch(dir / "Files" / "Data", Mode::Recursive).ok());
  // The recursive watch has a second folder, A, below its root. A must not appear in the result:
  // an overflow names the folders given to watch, not each folder that carries a watch.
  ASSERT_TRUE(changes.watch(dir.path(), Mode::NonRecursive).ok());
  // The kernel gives an overflow the watch number -1, as it belongs to no single folder. It must
  // therefore be recognised before the lookup that drops unknown watches.
  const auto out = changes.decode(record(-1, IN_Q_OVERFLOW));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].overflow);
  EXPECT_EQ(out[0].kind, Kind::Other);
  auto roots = out[0].paths;
  // Sorted because the order of the roots is not part of what is tested.
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<fs::path>{dir.path(), dir / "Files" / "Data"}));
}

// Gives 0 when the file cannot be opened or read, which the caller takes as an unknown limit.
std::size_t max_queued_events() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  std::size_t n = 0;
  in >> n;
  return n;
}

TEST(FileChanges, RealOverflowMakesEveryDocumentTouched) {
  const std::size_t limit = max_queued_events();
  // The test makes one file more than the limit, so the upper bound keeps its run time and the
  // number of files within reason.
  if (limit == 0 || limit > 200000) GTEST_SKIP() << "inotify queue limit unknown or too large to fill: " << limit;
  TempDir dir;
  const fs::path data = dir / "Files" / "Data";
  for (const char* id : {"DOC-1", "DOC-2", "DOC-3"}) write_file(data / id / "content.rtf", "{\\rtf1 x}");
  // Made before the watch starts so that it gets a watch of its own; without one the files below
  // would queue nothing.
  fs::create_directories(data / "DOC-1" / "noise");
  auto changes = make_inotify();
  ASSERT_TRUE(changes.watch(data, Mode::Recursive).ok());

  // More records than the kernel queues, without reading in between.
  for (std::size_t i = 0; i <= limit; ++i) {
    // Each file has a new name, because inotify merges a record with the one before it when both
    // are the same. With a limit of 16384 this makes 16385 files, so their creations alone
    // overfill the queue.
    std::ofstream(data / "DOC-1" / "noise" / std::to_string(i)).put('x');
  }
  // Made while the queue is full: its creation is lost with the rest.
  fs::create_directories(data / "DOC-4");
  auto all = read_until(changes, [](const auto& a) {
    return std::any_of(a.begin(), a.end(), [](const Notification& n) { return n.overflow; });
  });
  const auto lost = std::find_if(all.begin(), all.end(), [](const Notification& n) { return n.overflow; });
  ASSERT_NE(lost, all.end());
  // Only the root is named, so the ids of the documents have to come from the folder on disk.
  EXPECT_EQ(lost->paths, std::vector<fs::path>{data});
  // The watcher then takes every document as touched; unchanged ones are
  // dropped later by the dedupe.
  const auto touch = watching::document_touch(data, *lost);
  EXPECT_TRUE(touch.matched);
  // DOC-4 has no content file yet and its creation was lost; its id can come only from listing the
  // data folder.
  EXPECT_EQ(touch.ids, (std::set<std::string>{"DOC-1", "DOC-2", "DOC-3", "DOC-4"}));
  // And the folder whose creation was lost is watched from then on.
  write_file(data / "DOC-4" / "content.rtf", "{\\rtf1 new}");
  all = read_until(changes, [&](const auto& a) { return has(a, data / "DOC-4" / "content.rtf"); });
  EXPECT_TRUE(has(all, data / "DOC-4" / "content.rtf"));
}

// Refuses folders named "blocked" as the kernel does at the per-user limit.
int add_watch_unless_blocked(int fd, const char* path, std::uint32_t mask) {
  // Looks at the last component alone, so the folders above a blocked one are watched as usual.
  if (fs::path(path).filename() == "blocked") {
    // A replacement must fail in the way of the real call, with -1 and the reason in errno, since
    // the error checked below carries that number.
    errno = ENOSPC;
    return -1;
  }
  return ::inotify_add_watch(fd, path, mask);
}

TEST(FileChanges, WatchesThatCannotBeAddedAreNeverSilent) {
  TempDir dir;
  fs::create_directories(dir / "start" / "blocked");
  auto at_start = make_inotify(&add_watch_unless_blocked);
  // A failure during the first walk is returned to the caller, with the folder and the error
  // number. For a folder that appears later there is no call to answer, so the layer keeps the
  // failure until take_watch_failures asks for it.
  const auto failed = at_start.watch(dir / "start", Mode::Recursive);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().path, dir / "start" / "blocked");
  EXPECT_EQ(failed.error().error, ENOSPC);

  fs::create_directories(dir / "later");
  auto changes = make_inotify(&add_watch_unless_blocked);
  ASSERT_TRUE(changes.watch(dir / "later", Mode::Recursive).ok());
  fs::create_directories(dir / "later" / "blocked");
  // Called for its reading: the layer meets the new folder, and with it the first failure, only
  // when it takes the record from the queue.
  read_until(changes, [&](const auto& a) { return has(a, dir / "later" / "blocked"); });
  // Made again: the folder was reported already.
  fs::remove(dir / "later" / "blocked");
  fs::create_directories(dir / "later" / "blocked");
  read_until(changes, [&](const auto& a) { return has(a, dir / "later" / "blocked", Kind::Remove); });
  const auto failures = changes.take_watch_failures();
  // Two folders were made in turn under one path, yet the path is listed once.
  ASSERT_EQ(failures.size(), 1u);
  // Taking the failures also empties the list, so a caller that asks again does not report them
  // twice.
  EXPECT_TRUE(changes.take_watch_failures().empty());

  watcher_test::RecordingSink sink;
  host::AppHandle app(sink);
  watching::emit_watch_failures(app, failures, 5);
  const auto events = sink.take();
  ASSERT_EQ(events.size(), 1u);
  const std::string folder = (dir / "later" / "blocked").string();
  EXPECT_EQ(events[0].name, "watcher:error");
  // Compared as text, so the order of the keys is checked along with their values; the 5 given
  // above comes back unchanged as the epoch.
  EXPECT_EQ(events[0].payload.dump(),
            nlohmann::ordered_json({{"path", folder},
                                    {"code", "source_unreadable"},
                                    {"message", "the folder " + folder +
                                                    " cannot be watched: the per-user limit of inotify watches "
                                                    "(fs.inotify.max_user_watches) is reached"},
                                    {"transition_epoch", 5}})
                .dump());
}

TEST(DocumentTouch, WhichNotificationsTouchWhichDocuments) {
  TempDir dir;
  const fs::path data = dir / "Files" / "Data";
  // Only A and B exist on disk. C is just a path in the cases, so the overflow case must answer
  // with A and B from a listing, while the case that names C takes its id from the path.
  for (const char* id : {"A", "B"}) fs::create_directories(data / id);
  struct Case {
    const char* name;
    Notification notification;
    bool matched;
    std::set<std::string> ids;
  };
  // `matched` and `ids` are separate answers. The removal of an ancestor matches without naming a
  // document, and a new folder C alone does not match, but does give its id when the data folder
  // is named beside it.
  const Case cases[] = {
      {"content file", {Kind::Modify, {data / "A" / "content.rtf"}, false}, true, {"A"}},
      {"RTF in capitals", {Kind::Create, {data / "B" / "notes.RTF"}, false}, true, {"B"}},
      {"new folder alone", {Kind::Create, {data / "C"}, false}, false, {}},
      {"folder with the data folder", {Kind::Create, {data, data / "C"}, false}, true, {"C"}},
      {"an ancestor", {Kind::Remove, {dir.path()}, false}, true, {}},
      {"other file below", {Kind::Modify, {data / "A" / "synopsis.txt"}, false}, false, {}},
      {"overflow", {Kind::Other, {data}, true}, true, {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto touch = watching::document_touch(data, c.notification);
    EXPECT_EQ(touch.matched, c.matched);
    EXPECT_EQ(touch.ids, c.ids);
  }
}

TEST(DocumentIds, FirstComponentBelowTheDataFolder) {
  const fs::path data = "/w/Novel.scriv/Files/Data";
  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> id;
  };
  // The comparison goes by whole components: DataX begins with the same letters as Data but is a
  // sibling, so nothing below it is a document. The byte 0xff cannot occur in UTF-8, so that
  // folder name yields no id.
  const Case cases[] = {
      {"content file", data / "UUID-1" / "content.rtf", "UUID-1"},
      {"document folder", data / "UUID-2", "UUID-2"},
      {"the data folder", data, std::nullopt},
      {"outside", "/w/Novel.scriv/Novel.scrivx", std::nullopt},
      {"sibling with a longer name", "/w/Novel.scriv/Files/DataX/A", std::nullopt},
      {"not UTF-8", data / std::string("\xff") / "content.rtf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watching::document_id_of(data, c.path), c.id);
  }
}

}  // namespace
