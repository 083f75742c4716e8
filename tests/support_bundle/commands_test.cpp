// The journal and support-bundle commands over a real store file.
#include <gtest/gtest.h>

#include <cstdio>

#include "diagnostics/bundle.hpp"
#include "helpers/log_capture.hpp"
#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"
#include "support_bundle/commands.hpp"

namespace {

namespace cd = support_bundle;
using host::json;
using test_support::SqliteFile;

// Fixed so that the expected bundle can be spelled out byte for byte.
constexpr const char* kBuildSha = "3f9a0c41d2e87b65a4c3f1e0d9b8a7c6e5f40312";
// Whole seconds since 1970. Multiplied by 1000000000 for the nanosecond clock it still fits in 64
// signed bits.
constexpr std::int64_t kNow = 1765000000;

// Hashes the text with the system's sha256sum tool, so that a stored digest is checked against
// something other than the program's own hash code. The result is empty if the pipe cannot be
// opened, and short or empty if the tool prints less than a digest.
std::string sha256sum(std::string_view text) {
  test_support::TempDir dir;
  test_support::write_file(dir / "text", text);
  FILE* pipe = ::popen(("sha256sum " + (dir / "text").string()).c_str(), "r");
  if (pipe == nullptr) return "";
  char out[65] = {};
  // The tool prints 64 hex digits and then the file name, so reading stops before the name.
  const std::size_t n = std::fread(out, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(out, n);
}

// Throws while the guard is alive, so the lock is released by unwinding and not by a normal exit.
// That marks the mutex as poisoned, and later attempts to lock it report an error. The guard and
// the throw must stay in the same scope for this to work.
void poison(state::CoreState& state) {
  try {
    auto held = state.db.lock();
    throw 1;
  } catch (int) {
  }
}

// A core state whose database slot cannot be used.
std::vector<std::pair<const char*, void (*)(state::CoreState&)>> broken_stores() {
  // The first entry does nothing, because a new CoreState starts with an empty database slot. Each
  // user of this list makes a new state per entry, so one kind of damage cannot hide the other.
  return {{"no database", [](state::CoreState&) {}}, {"poisoned database mutex", poison}};
}

// Gives each test a state with an open store in its own temporary directory. The tests call the
// commands through state_, and seed and inspect the same file through raw(), so they see what
// really reached the tables.
class BundleCommands : public ::testing::Test {
 protected:
  // Opens the store and moves it into the state's slot while the lock is held. A failed open is a
  // fatal failure here, so the test body does not run against an empty slot.
  void SetUp() override {
    auto opened = db::Db::open(path_.string());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    *state_.db.lock().value() = std::move(opened).value();
  }
  SqliteFile raw() { return SqliteFile(path_); }

  // Fixed build and clock: `second`, and a nanosecond reading within it.
  static cd::BundleInputs at(std::int64_t second, std::int64_t nanos_within = 0) {
    // The second clock stamps the bundle and the nanosecond clock makes the export id: at(kNow,
    // 42) reads 1765000000 and 1765000000000000042.
    return {{"0.1.24", "linux", kBuildSha},
            [second] { return second; },
            [second, nanos_within] { return second * 1000000000 + nanos_within; }};
  }
  cd::DiagnosticBundleExport must_create(const cd::BundleInputs& inputs) {
    // The first flag is the user's consent. A failure is reported with EXPECT because ASSERT
    // cannot be used in a function that returns a value; the caller then goes on with an empty
    // export.
    auto r = cd::create_diagnostic_bundle(state_, true, false, inputs);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(*r) : cd::DiagnosticBundleExport{};
  }
  // Writes the row past the commands, so a test can choose its time and state freely. Rows get ids
  // in insertion order from 1, which the id checks rely on. An acknowledged row uses its own time
  // as the acknowledgement time. The words go into the SQL as they are and must hold no quotes.
  void seed_event(const char* subsystem, const char* code, std::int64_t at, bool acknowledged = false) {
    raw().exec(std::string("INSERT INTO diagnostic_events (subsystem, code, occurred_at, acknowledged_at) VALUES ('") +
               subsystem + "', '" + code + "', " + std::to_string(at) + ", " +
               (acknowledged ? std::to_string(at) : "NULL") + ")");
  }
  // Only the digest and the time vary, as these are what the tests use to tell crashes apart.
  void seed_crash(const char* digest, std::int64_t at) {
    raw().exec(std::string("INSERT INTO crash_events (kind, location, app_version, digest, occurred_at) VALUES "
                           "('other', 'main.cpp:1', '0.1.24', '") +
               digest + "', " + std::to_string(at) + ")");
  }

  // The order of these members matters: path_ is built from dir_, and since destruction runs
  // backwards, state_ lets go of the store before its directory goes.
  test_support::TempDir dir_;
  std::filesystem::path path_ = dir_ / "companion.sqlite3";
  state::CoreState state_;
};

TEST_F(BundleCommands, RecordingAddsOneRowPerCallOrAnswersWithoutAStore) {
  // The same event twice at the same second must give two rows, since entries are not merged.
  ASSERT_TRUE(
      cd::record_diagnostic_event(state_, cd::DiagnosticSubsystem::Auth, cd::DiagnosticCode::SessionRestoreFailed, kNow)
          .ok());
  ASSERT_TRUE(
      cd::record_diagnostic_event(state_, cd::DiagnosticSubsystem::Auth, cd::DiagnosticCode::SessionRestoreFailed, kNow)
          .ok());
  // A clock before 1970 records 0.
  ASSERT_TRUE(cd::record_diagnostic_event(state_, cd::DiagnosticSubsystem::Diagnostics,
                                          cd::DiagnosticCode::DiagnosticsUploadFailed, -5)
                  .ok());
  EXPECT_EQ(
      raw().rows("SELECT id, subsystem, code, occurred_at FROM diagnostic_events ORDER BY id"),
      (std::vector<std::string>{"1|auth|session_restore_failed|1765000000", "2|auth|session_restore_failed|1765000000",
                                "3|diagnostics|diagnostics_upload_failed|0"}));

  // Both kinds of damage give the same short code, so the caller learns that the store is
  // unavailable but not why.
  for (const auto& [name, break_store] : broken_stores()) {
    SCOPED_TRACE(name);
    state::CoreState broken;
    break_store(broken);
    auto r = cd::record_diagnostic_event(broken, cd::DiagnosticSubsystem::Sync, cd::DiagnosticCode::SyncFailed, kNow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "diagnostic_store_unavailable");
  }
}

// Each value is read as a subsystem and as a code. The error texts are compared whole, including
// the list of accepted names and its order, so adding a name to either vocabulary changes the text
// expected here.
TEST(DiagnosticArguments, VocabulariesReadByExactName) {
  struct Case {
    json value;
    std::string subsystem_error;  // empty: read
    std::string code_error;
  };
  const std::string subsystems = "`parser`, `watcher`, `sync`, `validation`, `auth`, `update`, `diagnostics`";
  const std::vector<Case> cases = {
      {"parser", "",
       "unknown variant `parser`, expected one of `update_check_failed`, `update_install_failed`, "
       "`session_restore_failed`, `source_parse_failed`, `source_link_failed`, `sync_failed`, "
       "`diagnostics_upload_failed`, `validation_failed`, `store_damaged`"},
      {"sync_failed", "unknown variant `sync_failed`, expected one of " + subsystems, ""},
      {"Parser", "unknown variant `Parser`, expected one of " + subsystems, ""},
      {json{{"watcher", nullptr}}, "", ""},
      {5, "invalid type: integer `5`, expected enum DiagnosticSubsystem",
       "invalid type: integer `5`, expected enum DiagnosticCode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto s = cd::read_subsystem(c.value);
    EXPECT_EQ(s.ok() ? "" : s.error(), c.subsystem_error);
    auto k = cd::read_code(c.value);
    // An empty code_error leaves the code reading unchecked, unlike the subsystem's. The object
    // naming watcher is a subsystem, and what it gives as a code is not stated here.
    if (!c.code_error.empty()) {
      EXPECT_EQ(k.ok() ? "" : k.error(), c.code_error);
    }
  }
  // An object with the name as its single key and null as its value reads like the bare name.
  EXPECT_EQ(*cd::read_subsystem(json{{"watcher", nullptr}}), cd::DiagnosticSubsystem::Watcher);
  EXPECT_EQ(*cd::read_code("diagnostics_upload_failed"), cd::DiagnosticCode::DiagnosticsUploadFailed);
  EXPECT_EQ(*cd::read_code("validation_failed"), cd::DiagnosticCode::ValidationFailed);
  EXPECT_EQ(*cd::read_code("store_damaged"), cd::DiagnosticCode::StoreDamaged);
}

TEST_F(BundleCommands, WithoutConsentNothingIsReadOrWritten) {
  // An old acknowledged row that any pruning would remove.
  seed_event("sync", "sync_failed", 1000, true);
  // With the consent flag false the refusal must come before any work on the store, so the old row
  // survives and no manifest row appears.
  auto r = cd::create_diagnostic_bundle(state_, false, false, at(kNow));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "diagnostic bundle requires explicit user confirmation");
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM diagnostic_events"), "1");
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM diagnostic_exports"), "0");
}

TEST_F(BundleCommands, EmptyJournalGivesTheBareBundleAndItsManifest) {
  const auto result = must_create(at(kNow, 42));
  // Spelled out as text because the manifest's digest is taken over these very bytes: a change in
  // key order or spacing would change the digest too.
  const std::string expected =
      std::string(R"({"app":{"build_sha":")") + kBuildSha +
      R"(","os":"linux","version":"0.1.24"},"errors":[],"generated_at":1765000000,"included_categories":["app"],)"
      R"("manuscript_text_included":false,"redaction_version":"1","schema":"quillory.companion.diagnostics/1"})";
  EXPECT_EQ(result.bundle.dump(), expected);
  ASSERT_EQ(result.export_id, "diag-1765000000000000042");
  EXPECT_EQ(cd::to_json(result).dump(), R"({"bundle":)" + expected + R"(,"exportId":"diag-1765000000000000042"})");
  // The manifest records the consent as 1, no events and no crash, and is not yet marked as
  // uploaded.
  EXPECT_EQ(raw().one("SELECT id, user_confirmed, included_categories_json, redaction_version, event_ids_json, "
                      "crash_event_id, bundle_digest, uploaded_at FROM diagnostic_exports"),
            "diag-1765000000000000042|1|[\"app\"]|1|[]|NULL|" + sha256sum(expected) + "|NULL");
}

TEST_F(BundleCommands, CarriesTheFiftyNewestUnacknowledgedEntriesAndTheNewestCrash) {
  // 60 unacknowledged entries, two to a second, and newer acknowledged ones.
  for (int i = 0; i < 60; ++i)
    seed_event(i % 2 ? "parser" : "watcher", i % 2 ? "source_parse_failed" : "source_link_failed", kNow - 100 + i / 2);
  // These are newer than all the others, so they would head the list if acknowledged entries were
  // not left out.
  for (int i = 0; i < 3; ++i) seed_event("update", "update_check_failed", kNow - 10, true);
  // The newest by time is the second one inserted, so picking the first or the last row would give
  // the wrong digest.
  seed_crash("00000000000000aa", kNow - 50);
  seed_crash("00000000000000bb", kNow - 40);
  seed_crash("00000000000000cc", kNow - 60);

  const auto result = must_create(at(kNow));
  const auto& errors = result.bundle["errors"];
  ASSERT_EQ(errors.size(), 50u);
  // Newest first, each at its own time (not the bundle's); within one second
  // the higher id (odd: parser) first.
  EXPECT_EQ(errors[0], json({{"code", "source_parse_failed"}, {"occurred_at", kNow - 71}, {"subsystem", "parser"}}));
  EXPECT_EQ(errors[1], json({{"code", "source_link_failed"}, {"occurred_at", kNow - 71}, {"subsystem", "watcher"}}));
  // The fiftieth entry is id 11, inserted at i = 10, so its time is kNow - 100 + 5. The ten oldest
  // are left out.
  EXPECT_EQ(errors[49]["occurred_at"], kNow - 95);
  EXPECT_EQ(result.bundle["included_categories"], json({"app", "errors", "crash"}));
  // The digest comes from the row, but the seeded location main.cpp:1 does not: the bundle carries
  // the fixed text crash.log.
  EXPECT_EQ(result.bundle["crash"],
            json({{"location", "crash.log"}, {"message_digest", "00000000000000bb"}, {"panicked", true}}));

  std::string ids = "[";
  // Builds [60,59,...,11], newest first like the entries; id 11 closes the list in place of a
  // comma. The 2 after it is the id of the newest crash.
  for (int id = 60; id > 10; --id) ids += std::to_string(id) + (id > 11 ? "," : "]");
  EXPECT_EQ(raw().one("SELECT event_ids_json || ' ' || crash_event_id FROM diagnostic_exports"), ids + " 2");
}

TEST_F(BundleCommands, SameSecondReusesTheExportIdAndALaterSecondDoesNot) {
  seed_event("sync", "sync_failed", kNow - 5);
  // The bundle holds whole seconds only, so readings 1 and 999 within one second give the same
  // text. The second call then returns the first id, ending in 1, and adds no manifest. One second
  // later the text differs, and a new row is made.
  const auto first = must_create(at(kNow, 1));
  const auto again = must_create(at(kNow, 999));
  const auto later = must_create(at(kNow + 1, 5));
  EXPECT_EQ(again.bundle.dump(), first.bundle.dump());
  EXPECT_EQ(again.export_id, first.export_id);
  ASSERT_TRUE(later.export_id.has_value());
  EXPECT_EQ(*later.export_id, "diag-1765000001000000005");
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM diagnostic_exports"), "2");
}

TEST_F(BundleCommands, StoreTroubleStillGivesABundle) {
  seed_event("sync", "sync_failed", kNow - 5);
  // Unlike recording an event, making a bundle does not fail without a store: the journal part is
  // empty, and there is no id because no manifest was kept.
  for (const auto& [name, break_store] : broken_stores()) {
    SCOPED_TRACE(name);
    state::CoreState broken;
    break_store(broken);
    auto r = cd::create_diagnostic_bundle(broken, true, true, at(kNow));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->bundle["errors"], json::array());
    EXPECT_FALSE(r->export_id.has_value());
  }

  // The manifest cannot be written: the bundle comes back without an id and
  // the failure is logged by its kind.
  raw().exec("DROP TABLE diagnostic_exports");
  auto* capture = test_support::LogCapture::get();
  // Empties the capture first, so that the single line expected below can only come from this
  // call.
  if (capture != nullptr) capture->take();
  const auto result = must_create(at(kNow));
  // Only the manifest table is gone, so the journal is still read and its entry carried.
  EXPECT_EQ(result.bundle["errors"].size(), 1u);
  EXPECT_FALSE(result.export_id.has_value());
  if (capture != nullptr) {
    const auto lines = capture->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "WARN quillory_companion::commands::diagnostics failed to record diagnostic export: kind="))
        << lines[0];
  }
}

TEST_F(BundleCommands, AFreshBundlePassesTheUploadCheckAndIsAcknowledgedOnce) {
  seed_event("sync", "sync_failed", kNow - 5);
  seed_event("auth", "session_restore_failed", kNow - 4);
  seed_crash("00000000000000aa", kNow - 50);
  // Runs with the fixed inputs and with the program's real ones, so that real build values are
  // also shown to pass the check. The prepared bundle must come back unchanged, or it would no
  // longer match its manifest.
  for (const auto& inputs : {at(kNow), cd::BundleInputs::current()}) {
    const auto created = must_create(inputs);
    const json bundle = created.bundle;
    auto prepared = cd::prepare_diagnostic_upload(bundle, true);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_EQ(prepared->dump(), bundle.dump());
  }
  auto refused = cd::prepare_diagnostic_upload(json(must_create(at(kNow)).bundle), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "diagnostic upload requires explicit user confirmation");

  // Made in the same second from the same entries as before, so it stands for the manifest already
  // stored for that text.
  const auto created = must_create(at(kNow));
  const json bundle = created.bundle;
  json changed = bundle;
  changed["generated_at"] = kNow + 1;
  json leaking = bundle;
  // This bundle does not match its manifest either, yet the expected error is the scan's: the leak
  // scan has to come before the manifest lookup.
  leaking["errors"][0]["code"] = "x@y.zz";
  struct Case {
    const char* name;
    json bundle;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {"another generated_at", changed, "diagnostic manifest not found"},
      {"a planted address", leaking, "bundle_leak_scan_failed:1"},
  };
  // The export id is right in both cases, so it is the bundle's content that gets them refused.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = cd::acknowledge_diagnostic_export(state_, *created.export_id, c.bundle, kNow + 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // A refused acknowledgement must leave the entries open, so that a later bundle still carries
  // them.
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM diagnostic_events WHERE acknowledged_at IS NOT NULL"), "0");

  // The second round, at kNow + 11, succeeds but changes nothing: both events and the crash keep
  // 1765000010. UNION ALL is needed below, as UNION would fold the three equal times into one row.
  for (int round = 0; round < 2; ++round) {
    auto r = cd::acknowledge_diagnostic_export(state_, *created.export_id, bundle, kNow + 10 + round);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // The first acknowledgement's time stays.
  EXPECT_EQ(raw().rows("SELECT acknowledged_at FROM diagnostic_events UNION ALL SELECT acknowledged_at FROM "
                       "crash_events"),
            (std::vector<std::string>{"1765000010", "1765000010", "1765000010"}));
  // With the events and the crash acknowledged, a new bundle has nothing but the app part left.
  EXPECT_EQ(must_create(at(kNow + 20)).bundle["included_categories"], json({"app"}));

  state::CoreState without_store;
  auto r = cd::acknowledge_diagnostic_export(without_store, *created.export_id, bundle, kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "diagnostic_store_unavailable");
}

}  // namespace
