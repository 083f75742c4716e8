// Which source a path stands for: stored-path probes, the identity check over
// the candidates, and the id a path resolves to.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>

#include "helpers/core_store_fixture.hpp"
#include "store/source_identity.hpp"
#include "sync/identity.hpp"
#include "sync/unit_derivation.hpp"

namespace {

namespace fs = std::filesystem;
using syncing::StoredPath;
using Kind = syncing::IdentityCheck::Kind;

// Missing is reported only when the folder above the path is there and the entry is not. With that
// folder gone, with a plain file in its place, or with no parent in the path at all, the probe
// answers Unreachable. The difference matters to `identity_check`, which takes Missing as proof
// that a source left its place and counts Unreachable as still there.
TEST(StoredPathProbe, Verdicts) {
  test_support::TempDir dir;
  test_support::write_file(dir / "here.fdx", "x");
  const struct {
    const char* name;
    fs::path path;
    StoredPath expected;
  } cases[] = {
      {"existing file", dir / "here.fdx", StoredPath::Present},
      {"existing folder", dir.path(), StoredPath::Present},
      {"gone, parent readable", dir / "gone.fdx", StoredPath::Missing},
      {"gone with its parent", dir / "unmounted/gone.scriv", StoredPath::Unreachable},
      {"below a file", dir / "here.fdx/inner", StoredPath::Unreachable},
      {"no parent", "no-such-relative-path", StoredPath::Unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(syncing::probe_stored_path(c.path), c.expected);
  }
}

TEST(StoredPathProbe, OneProbePerPathAndASilentOneCountsAsNoAnswer) {
  // A caller arriving while a probe of the path is in flight waits for it
  // rather than starting another; the probe's answer reaches its caller.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // `entered` tells the test that the probe is running, and `release` holds it there. The probe
  // captures shared pointers and a shared future by value, so it can run on after its caller has
  // given up.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  const syncing::StoredPathProbe slow = [calls, entered, released](const fs::path&) {
    // A promise can be set only once, so only the first call sets it. A second probe would then
    // show up as a count of 2 below and not as an exception.
    if (++*calls == 1) entered->set_value();
    released.wait();
    return StoredPath::Present;
  };
  auto first = std::async(std::launch::async, [&] {
    return syncing::probe_stored_path_bounded("/probe/shared", slow, std::chrono::seconds(30));
  });
  // Without this wait the call below might arrive first and start the probe itself, and joining
  // would not be tested.
  entered->get_future().wait();
  // The probe cannot answer before it is released: this caller joins it and
  // runs out of its own time.
  EXPECT_EQ(syncing::probe_stored_path_bounded("/probe/shared", slow, std::chrono::milliseconds(1)), std::nullopt);
  // Released only after the joining caller has timed out. The first caller, with its 30 seconds,
  // still gets Present, and the count of 1 shows that the second caller started no probe of its
  // own.
  release->set_value();
  EXPECT_EQ(first.get(), StoredPath::Present);
  EXPECT_EQ(calls->load(), 1);

  // A probe that outlasts the wait gives no verdict; its late answer goes nowhere.
  auto let_go = std::make_shared<std::promise<void>>();
  // Set by the probe after it has been let go, so the test can tell that the late answer was
  // really produced.
  auto late = std::make_shared<std::promise<void>>();
  auto finished = late->get_future();
  const syncing::StoredPathProbe hanging = [late, held = let_go->get_future().share()](const fs::path&) {
    held.wait();
    late->set_value();
    return StoredPath::Present;
  };
  EXPECT_EQ(syncing::probe_stored_path_bounded("/probe/hanging", hanging, std::chrono::milliseconds(20)), std::nullopt);
  // By now the caller has had its empty result after 20 ms. Letting the probe go and waiting for
  // `late` keeps it from still hanging when the test ends.
  let_go->set_value();
  finished.wait();
}

class IdentityCheckTest : public test_support::StoreTest {
 protected:
  // The default fingerprint makes every added source a candidate for "fp". `updated_at` is set by
  // raw SQL after the upsert, so the order of the candidates does not depend on when the rows were
  // written.
  void add(const std::string& id, const std::string& path, std::int64_t updated_at,
           std::optional<std::string> fingerprint = "fp") {
    ASSERT_TRUE(db().upsert_source({id, "scrivener", path, std::nullopt, fingerprint, std::nullopt, "active"}).ok());
    raw().exec("UPDATE sources SET updated_at = " + std::to_string(updated_at) + " WHERE id = '" + id + "'");
  }
};

// Candidates are tried from the latest update back, and the first one not known to be Missing is
// the conflict. With newer Missing and older Present, the conflict names older. With no answer for
// either, both count as there and newer is named, which shows the order. Only when all are Missing
// is the path a moved source, and then it takes the newest id.
TEST_F(IdentityCheckTest, CandidatesInOrderOfTheirLastUpdate) {
  add("scrivener:newer", "/s/newer", 200);
  add("scrivener:older", "/s/older", 100);
  using Verdict = std::optional<StoredPath>;
  const struct {
    const char* name;
    std::string path;
    // An empty verdict stands for a probe that gave no answer in time.
    Verdict newer, older;
    std::optional<std::string> decision;
    syncing::IdentityCheck expected;
  } cases[] = {
      {"newer gone, older there",
       "/copy",
       StoredPath::Missing,
       StoredPath::Present,
       std::nullopt,
       {Kind::Conflict, "scrivener:older", "/s/older"}},
      {"every stored path gone: moved",
       "/moved",
       StoredPath::Missing,
       StoredPath::Missing,
       std::nullopt,
       {Kind::SameSource, "scrivener:newer", ""}},
      {"unreachable counts as there",
       "/copy",
       StoredPath::Unreachable,
       std::nullopt,
       std::nullopt,
       {Kind::Conflict, "scrivener:newer", "/s/newer"}},
      {"no answer counts as there",
       "/copy",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {Kind::Conflict, "scrivener:newer", "/s/newer"}},
      {"separate decided", "/copy", StoredPath::Present, std::nullopt, "separate", {Kind::Separate, "", ""}},
      {"replace decided still conflicts",
       "/copy",
       StoredPath::Present,
       std::nullopt,
       "replace",
       {Kind::Conflict, "scrivener:newer", "/s/newer"}},
      {"the stored path itself",
       "/s/older",
       StoredPath::Missing,
       StoredPath::Missing,
       std::nullopt,
       {Kind::SameSource, "scrivener:older", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Most cases share the path /copy and the fingerprint "fp", so a decision left by one could
    // settle the next.
    raw().exec("DELETE FROM source_identity_decisions");
    if (c.decision) {
      ASSERT_TRUE(db().set_identity_decision(c.path, "fp", *c.decision).ok());
    }
    const std::map<std::string, Verdict> verdicts = {{"/s/newer", c.newer}, {"/s/older", c.older}};
    // `at` throws for a path that is not stored, so a probe of anything but the two candidates,
    // such as the opened path itself, fails the test.
    const auto probe = [&](const std::string& stored) { return verdicts.at(stored); };
    EXPECT_EQ(syncing::identity_check(db(), "scrivener", c.path, "fp", probe), c.expected);
  }
  // Throws when called, which proves that another fingerprint, a blank one or another platform
  // ends in NoMatch before any stored path is touched.
  const auto never = [](const std::string&) -> std::optional<StoredPath> { throw std::logic_error("probed"); };
  EXPECT_EQ(syncing::identity_check(db(), "scrivener", "/copy", "other", never).kind, Kind::NoMatch);
  EXPECT_EQ(syncing::identity_check(db(), "scrivener", "/copy", " \t", never).kind, Kind::NoMatch);
  EXPECT_EQ(syncing::identity_check(db(), "final_draft", "/copy", "fp", never).kind, Kind::NoMatch);
}

// Resolves real paths in a fixed account scope. The bundle holds just the project file, whose
// Identifier "P-1" gives the fingerprint "scrivx-id:P-1".
class ResolveTest : public test_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db().set_account_scope(kScope);
    test_support::write_file(bundle_ / "Novel.scrivx",
                             R"(<ScrivenerProject Identifier="P-1"><Binder></Binder></ScrivenerProject>)");
  }
  // The id a path gets when no fingerprint is passed: it is built from platform, path and account
  // scope.
  std::string path_id(const std::string& path) const {
    return db::source_identity::source_id_for_account(syncing::platform_for_path(path), std::nullopt, path, kScope);
  }
  syncing::PathIdentity identity_of(const std::string& path) {
    return syncing::source_identity_of_path(db(), fingerprints_, path, support::kind_of(path));
  }
  std::optional<std::pair<std::string, std::string>> conflict_of(const std::string& path) {
    return syncing::find_identity_conflict(db(), fingerprints_, path, support::kind_of(path));
  }
  void add(const std::string& id, const std::string& path, std::optional<std::string> fingerprint) {
    ASSERT_TRUE(db().upsert_source({id, "scrivener", path, std::nullopt, fingerprint, std::nullopt, "active"}).ok());
  }

  static constexpr const char* kScope = "00000000000000aa";
  state::FingerprintCache fingerprints_;
  // The id built from the fingerprint instead: "acct:00000000000000aa:scrivener:scrivx-id:P-1".
  const std::string fingerprinted_ = std::string("acct:") + kScope + ":scrivener:scrivx-id:P-1";
  fs::path bundle_ = dir_ / "Novel.scriv";
};

// Resolving a path is not a plain read: it can rename stored rows. The source starts under its
// path-derived id without a fingerprint. Once the bundle's fingerprint is known, the source, its
// unit's id prefix and `source_id`, and its scoped setting must move together, or the unit and the
// pause would be left under an id that is no longer used.
TEST_F(ResolveTest, APathDerivedSourceMovesToItsFingerprintedIdWithItsUnitsAndKeys) {
  const std::string path = bundle_.string();
  const std::string old_id = path_id(path);
  add(old_id, path, std::nullopt);
  ASSERT_TRUE(db().upsert_source_unit({old_id + ":u1", old_id, "u1", "T", "text", 0, "h", "doc-1", "3"}).ok());
  ASSERT_TRUE(db().set_setting(db().scoped_source_setting_key("global_pause", old_id), "1").ok());

  EXPECT_EQ(identity_of(path), (syncing::PathIdentity{fingerprinted_, std::string("scrivx-id:P-1")}));
  EXPECT_EQ(raw().rows("SELECT id, source_id FROM source_units"),
            std::vector<std::string>{fingerprinted_ + ":u1|" + fingerprinted_});
  EXPECT_EQ(db().get_setting(db().scoped_source_setting_key("global_pause", fingerprinted_)).value(), "1");
}

// Another row already owns the fingerprinted id, so moving this source there would merge two
// sources. It keeps its path-derived id.
TEST_F(ResolveTest, ATakenFingerprintedIdLeavesTheSourceWhereItIs) {
  const std::string path = bundle_.string();
  add(path_id(path), path, std::nullopt);
  add(fingerprinted_, "/elsewhere/Novel.scriv", "scrivx-id:P-1");
  EXPECT_EQ(identity_of(path).source_id, path_id(path));
}

// The steps build on each other: the same bundle is resolved again as the store, the disk and the
// decision change around it.
TEST_F(ResolveTest, UnregisteredPaths) {
  const std::string copy = bundle_.string();
  // Unreadable: its path-derived id.
  EXPECT_EQ(identity_of("/gone/Draft.fdx"), (syncing::PathIdentity{path_id("/gone/Draft.fdx"), std::nullopt}));
  // No stored source carries the fingerprint: the fingerprinted id.
  EXPECT_EQ(identity_of(copy).source_id, fingerprinted_);
  // The only stored path is gone: the manuscript moved, so it is that source.
  add("acct:00000000000000aa:stored", (dir_ / "Moved.scriv").string(), "scrivx-id:P-1");
  // Moved.scriv does not exist but its folder does, so the probe says Missing and the stored
  // source is taken over.
  EXPECT_EQ(identity_of(copy).source_id, "acct:00000000000000aa:stored");
  // The stored path exists: a copy, which never takes the stored id.
  test_support::write_file(dir_ / "Moved.scriv/Moved.scrivx", "<ScrivenerProject Identifier=\"P-1\"/>");
  // The id is path-derived both while the choice is open and after "separate" is decided. Only
  // `conflict_of` tells the two apart: it names the stored source first and is empty afterwards.
  EXPECT_EQ(identity_of(copy).source_id, path_id(copy));
  EXPECT_EQ(conflict_of(copy),
            (std::pair<std::string, std::string>{"acct:00000000000000aa:stored", (dir_ / "Moved.scriv").string()}));
  ASSERT_TRUE(db().set_identity_decision(copy, "scrivx-id:P-1", "separate").ok());
  EXPECT_EQ(identity_of(copy).source_id, path_id(copy));
  EXPECT_EQ(conflict_of(copy), std::nullopt);
}

class IdentityCommands : public test_support::CoreStoreTest {};

// The state's epoch is 0 here, so 3 is stale. Choices are matched by exact case. A valid choice
// for a path without a conflict is no error but answers false, as nothing was there to settle.
TEST_F(IdentityCommands, FrameAndChoiceRefusals) {
  EXPECT_EQ(syncing::get_identity_conflict(state_, "/p", 3).error(), "stale account transition");
  EXPECT_EQ(syncing::resolve_identity_conflict(state_, "/p", "separate", 3).error(), "stale account transition");
  EXPECT_EQ(syncing::resolve_identity_conflict(state_, "/p", "SEPARATE", 0).error(), "unknown identity choice");
  EXPECT_EQ(syncing::resolve_identity_conflict(state_, "/p", "separate", 0).value(), false);
  EXPECT_EQ(syncing::get_identity_conflict(state_, "/p", 0).value(), std::nullopt);
  state::CoreState empty;
  EXPECT_EQ(syncing::get_identity_conflict(empty, "/p", 0).error(), "local metadata store is unavailable");
}

}  // namespace
