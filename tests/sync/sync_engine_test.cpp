// The sync engine end to end on a real store file: upload plans and their
// keys, completion into the baseline, back-off, renames, exclusions,
// screenplay re-keying, identity conflicts and unreadable units.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "diagnostics/log_event.hpp"
#include "helpers/db_test_access.hpp"
#include "helpers/log_capture.hpp"
#include "host/dispatch.hpp"
#include "support/hash.hpp"
#include "support/json_text.hpp"
#include "sync/offline_queue_store.hpp"
#include "sync/source_resolution.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using sync_test::Doc;
using sync_test::Scene;

// The source id for a bundle whose manifest carries PROJ-1, the identifier these bundles are
// written with. No account scope is set, so it has no "acct:" prefix.
const std::string kSource = "scrivener:scrivx-id:PROJ-1";

// A unit's row id is its source's id and its own external id: unit("A1") is
// "scrivener:scrivx-id:PROJ-1:A1". Idempotency keys begin with the same text.
std::string unit(const std::string& external) { return kSource + ":" + external; }

std::string text_of(const syncing::ChangedUnit& changed) {
  std::string text;
  support::json_text::Writer out(text);
  syncing::write_json(out, changed);
  return text;
}

// Gives "operation key" for each unit in plan order, so one comparison checks what is uploaded,
// under which key and in what sequence.
std::vector<std::string> keys_of(const syncing::SyncOutcome& o) {
  std::vector<std::string> keys;
  for (const auto& c : o.changed_units) keys.push_back(c.operation + " " + c.idempotency_key);
  return keys;
}

// Tests edit docs_ and write the bundle again to play the writer's changes; the project's identity
// stays the same, so each sync meets the same source.
class SyncEngine : public sync_test::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    sync_test::write_bundle(book_, docs_);
  }
  std::vector<Doc> docs_{{"A1", "Opening", "It was dark."}, {"B2", "Middle", "Rain fell."}, {"C3", "End", "Dawn."}};
  sync_test::fs::path book_ = dir_ / "Book.scriv";
};

// Planning the same upload twice must not queue it twice: an unchanged unit yields the same key,
// and the key finds the existing operation.
TEST_F(SyncEngine, FirstSyncCreatesEveryUnitAndARepeatRevivesTheSameRows) {
  const auto first = sync(book_);
  EXPECT_EQ(first.source_id, kSource);
  EXPECT_TRUE(first.accepted_unit_hashes.empty());
  std::vector<std::string> expected;
  // A create key is the unit id, the hash of the text and a closing "3", the value parser_version
  // has in the JSON below. It holds no time or counter, which is why the repeat can produce it
  // again.
  for (const auto& d : docs_)
    expected.push_back("create " + unit(d.uuid) + ":" + support::hash::fnv1a_hex(d.text) + ":3");
  EXPECT_EQ(keys_of(first), expected);
  EXPECT_TRUE(first.status.syncing);

  EXPECT_EQ(rows("SELECT id, platform, canonical_path, display_name, fingerprint, status FROM sources"),
            std::vector<std::string>{kSource + "|scrivener|" + book_.string() + "|Book|scrivx-id:PROJ-1|active"});
  // The hashes stay NULL although the plan carries them: a unit gets its baseline when the upload
  // is accepted, not when it is planned.
  EXPECT_EQ(rows("SELECT external_id, title, content_hash, order_index FROM source_units ORDER BY order_index"),
            (std::vector<std::string>{"A1|Opening|NULL|0", "B2|Middle|NULL|1", "C3|End|NULL|2"}));
  // The scope is only staged at this point, under a "pending" key; completion moves it to the
  // "accepted" one.
  EXPECT_EQ(one("SELECT value_json FROM settings WHERE key = 'source_scope_pending:" + kSource + "'"),
            R"({"includeResearch":false,"includeNonCompile":false,"excludedUnitIds":[]})");

  const auto second = sync(book_);
  EXPECT_EQ(keys_of(second), expected);
  // The second sync raised the attempts of the three rows and added none.
  EXPECT_EQ(rows("SELECT DISTINCT attempts, status FROM sync_operations"), std::vector<std::string>{"2|pending"});
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_operations"), "3");

  // The exact text is compared because the page reads these fields by name. The single paragraph
  // runs from 0 to 12, the length of "It was dark.".
  EXPECT_EQ(text_of(second.changed_units.front()),
            R"({"external_id":"A1","title":"Opening","order_index":0,"content_hash":")" +
                support::hash::fnv1a_hex("It was dark.") +
                R"(","quillory_document_id":null,"quillory_version":null,"operation":"create",)"
                R"("idempotency_key":")" +
                second.changed_units.front().idempotency_key +
                R"(","parser_version":"3","paragraph_map":[{"index":0,"start":0,"end":12}],)"
                R"("code_page_warning":null})");
}

// Follows the baseline through three states: set by the first completion, moved by an edit, then
// kept while the scope alone changes.
TEST_F(SyncEngine, AcceptedCompletionBecomesTheBaselineAndANoChangeSyncAcceptsItsScope) {
  sync(book_);
  const auto status = complete(book_, true);
  EXPECT_FALSE(status.syncing);
  ASSERT_TRUE(status.last_synced_at);
  // A time such as YYYY-MM-DDTHH:MM:SSZ has 20 characters, so this allows neither fractions of a
  // second nor a numeric offset.
  EXPECT_EQ(status.last_synced_at->size(), 20u);
  EXPECT_EQ(status.last_synced_at->back(), 'Z');
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_EQ(syncing::to_json(*syncing::get_sync_status(state_)).dump(),
            R"({"syncing":false,"last_synced_at":")" + *status.last_synced_at + R"(","error":null})");

  EXPECT_EQ(rows("SELECT external_id, content_hash FROM source_units ORDER BY order_index"),
            (std::vector<std::string>{"A1|" + support::hash::fnv1a_hex("It was dark."),
                                      "B2|" + support::hash::fnv1a_hex("Rain fell."),
                                      "C3|" + support::hash::fnv1a_hex("Dawn.")}));
  EXPECT_EQ(rows("SELECT DISTINCT status FROM sync_operations"), std::vector<std::string>{"accepted"});
  // Only the accepted key is left, so completion removed the staged scope and did not merely copy
  // it.
  EXPECT_EQ(rows("SELECT key FROM settings WHERE key LIKE 'source_scope_%'"),
            std::vector<std::string>{"source_scope_accepted:" + kSource});

  // Nothing changed: no operation, and the scope sent along is accepted at once.
  syncing::SourceScope research{true, false, {}};
  docs_[1].text = "Rain fell harder.";
  sync_test::write_bundle(book_, docs_);
  auto changed = sync(book_);
  // An update key holds the old hash and then the new one, so it names the step between two
  // versions: a later edit from another baseline gets a different key.
  EXPECT_EQ(keys_of(changed),
            std::vector<std::string>{"update " + unit("B2") + ":" + support::hash::fnv1a_hex("Rain fell.") + ":" +
                                     support::hash::fnv1a_hex("Rain fell harder.")});
  // The plan still reports the old hash as accepted; the new one takes its place with the
  // completion that follows.
  EXPECT_EQ(changed.accepted_unit_hashes.at("B2"), support::hash::fnv1a_hex("Rain fell."));
  complete(book_, true);
  EXPECT_TRUE(sync(book_).changed_units.empty());

  // A changed scope puts every unit into the upload, with equal hashes.
  const auto widened = sync(book_, research);
  ASSERT_EQ(widened.changed_units.size(), 3u);
  // The old and new hash in the key are equal because the text is unchanged. The unit is sent on
  // account of the scope, not of its content.
  EXPECT_EQ(widened.changed_units[0].idempotency_key, unit("A1") + ":" + support::hash::fnv1a_hex("It was dark.") +
                                                          ":" + support::hash::fnv1a_hex("It was dark."));
  complete(book_, true);
  EXPECT_EQ(one("SELECT value_json FROM settings WHERE key = 'source_scope_accepted:" + kSource + "'"),
            R"({"includeResearch":true,"includeNonCompile":false,"excludedUnitIds":[]})");
}

// Every statement of a save (its sync, its completion with a failed unit and
// without, its mapping, the status) finds the operations it needs through an
// index: none reads the whole history or sorts it, so a save costs the same
// however long the store has been in use.
TEST_F(SyncEngine, EveryStatementOfASaveFindsItsOperationsThroughAnIndex) {
  // One full save runs before tracing starts, so the traced saves meet a store that already has
  // accepted operations.
  sync(book_);
  complete(book_, true);
  std::set<std::string> statements;
  // SQLite hands the callback the context pointer second and the statement's SQL text fourth. The
  // lambda must capture nothing to serve as a C callback, so the set reaches it through that
  // pointer.
  sqlite3_trace_v2(
      db::DbTestAccess::connection(store()), SQLITE_TRACE_STMT,
      [](unsigned, void* seen, void*, void* sql) {
        const std::string text = static_cast<const char*>(sql);
        // The set folds repeats of a statement together, so each distinct text is explained once
        // below.
        if (text.find("sync_operations") != std::string::npos) static_cast<std::set<std::string>*>(seen)->insert(text);
        return 0;
      },
      &statements);
  // Accepted, accepted with the unit failed, then rejected while it waits.
  const std::vector<std::optional<std::vector<std::string>>> failed = {std::nullopt, std::vector<std::string>{"B2"},
                                                                       std::nullopt};
  // B2 gets a new text in each round, so each sync has an edit to deal with. Rounds 0 and 1 are
  // completed as accepted, round 2 as rejected.
  for (std::size_t save = 0; save < failed.size(); ++save) {
    docs_[1].text = "Rain fell, take " + std::to_string(save) + ".";
    sync_test::write_bundle(book_, docs_);
    sync(book_);
    complete(book_, save < 2, failed[save]);
    ASSERT_TRUE(
        syncing::record_unit_mapping(state_, book_.string(), "B2", "doc-b", std::to_string(save), std::nullopt, 0)
            .ok());
    ASSERT_TRUE(syncing::get_sync_status(state_).ok());
  }
  // Tracing is switched off before the set is walked: the callback holds the address of this local
  // and could otherwise add to it during the loop, or write to it after the test has returned.
  sqlite3_trace_v2(db::DbTestAccess::connection(store()), 0, nullptr, nullptr);

  // Guards the loop below, which would pass without checking anything if no statement had been
  // caught.
  EXPECT_GE(statements.size(), 8u);
  // The statements are explained with their parameters unbound, which is enough to get a plan.
  for (const auto& sql : statements) {
    std::string plan;
    for (const auto& step : rows("EXPLAIN QUERY PLAN " + sql)) plan += step + "\n";
    SCOPED_TRACE(sql + "\n" + plan);
    // SQLite's plan says SCAN when it walks a table or index from end to end, SEARCH when it looks
    // rows up, and TEMP B-TREE when it has to sort or group by itself.
    EXPECT_EQ(plan.find("SCAN sync_operations"), std::string::npos);
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos);
  }
}

// Covers who fails and for how long: the named unit or all pending ones, and a delay that depends
// on the attempts, 60 seconds after one and 120 after two.
TEST_F(SyncEngine, RejectedCompletionsFailOperationsWithTheirBackOff) {
  sync(book_);
  sync(book_);  // attempts 2 everywhere
  // Rejected naming one unit: only its operation fails, the others stay pending.
  auto status = complete(book_, false, std::vector<std::string>{"A1"}, "push_failed");
  // B2 and C3 are still waiting for their outcome, so the sync is not over.
  EXPECT_TRUE(status.syncing);
  // The delay after two attempts is 120 seconds; the range down to 118 allows for the time the
  // test itself takes. The comparison yields 1 when it holds and NULL for rows without a retry
  // time.
  EXPECT_EQ(rows("SELECT source_unit_id, status, attempts, error_code, next_retry_at - unixepoch() BETWEEN 118 AND "
                 "120 FROM sync_operations ORDER BY source_unit_id"),
            (std::vector<std::string>{unit("A1") + "|failed|2|push_failed|1", unit("B2") + "|pending|2|NULL|NULL",
                                      unit("C3") + "|pending|2|NULL|NULL"}));

  // Accepted with one failure: that one fails with attempts + 1, the rest is accepted.
  status = complete(book_, true, std::vector<std::string>{"B2"});
  // B2 now counts three attempts, yet its delay is still the 120 seconds of the two it had before.
  // A1 had already failed and is left as it was by the accepted completion.
  EXPECT_EQ(rows("SELECT source_unit_id, status, attempts, next_retry_at - unixepoch() BETWEEN 118 AND 120 "
                 "FROM sync_operations ORDER BY source_unit_id"),
            (std::vector<std::string>{unit("A1") + "|failed|2|1", unit("B2") + "|failed|3|1",
                                      unit("C3") + "|accepted|2|NULL"}));
  // The failed units have no baseline hash, so they still count as not uploaded, though their
  // last_synced_at is set like that of C3.
  EXPECT_EQ(rows("SELECT external_id, content_hash IS NOT NULL, last_synced_at IS NOT NULL FROM source_units "
                 "ORDER BY order_index"),
            (std::vector<std::string>{"A1|0|1", "B2|0|1", "C3|1|1"}));

  // Units waiting for their retry are left out of the next plan.
  EXPECT_TRUE(sync(book_).changed_units.empty());

  // Rejected without ids or error: every pending operation fails as "sync_rejected".
  sync_test::write_bundle(dir_ / "Other.scriv", {{"Z9", "Z", "z"}}, "PROJ-2");
  // A second project with one unit synced once: its single attempt shows the 60-second delay,
  // apart from the counts above.
  sync(dir_ / "Other.scriv");
  status = complete(dir_ / "Other.scriv", false);
  // The caller gave no error text, so the default code lands in both the status and the operation.
  EXPECT_EQ(status.error, "sync_rejected");
  EXPECT_EQ(one("SELECT status || ' ' || error_code || ' ' || (next_retry_at - unixepoch() BETWEEN 58 AND 60) "
                "FROM sync_operations WHERE source_id = 'scrivener:scrivx-id:PROJ-2'"),
            "failed sync_rejected 1");
}

// A push that never reached the service is due again at the next sync; a
// refusal waits for its retry, and the plan names what it holds back.
TEST_F(SyncEngine, WhatTheServiceNeverReceivedIsNotHeldBack) {
  // This one error code changes how a failure is treated: its operations get no retry time, while
  // those failed by any other code used here have to wait.
  const std::string unreachable(syncing::kServiceUnreachable);
  sync(book_);
  // Two rejections in a row, each naming one unit, put a refusal and an unreachable service side
  // by side, with C3 still pending.
  complete(book_, false, std::vector<std::string>{"A1"}, "too_large");
  complete(book_, false, std::vector<std::string>{"B2"}, unreachable);
  // The last column is 1 where no retry time is set. B2 is failed like A1 but has none, so the
  // next sync may take it up at once.
  EXPECT_EQ(rows("SELECT source_unit_id, status, error_code, next_retry_at IS NULL FROM sync_operations "
                 "ORDER BY source_unit_id"),
            (std::vector<std::string>{unit("A1") + "|failed|too_large|0", unit("B2") + "|failed|" + unreachable + "|1",
                                      unit("C3") + "|pending|NULL|1"}));
  // B2 and C3 are planned again. A1 is left out, but not silently: it is named in held_back_units.
  const auto next = sync(book_);
  EXPECT_EQ(keys_of(next).size(), 2u);
  for (const auto& c : next.changed_units) EXPECT_NE(c.external_id, "A1");
  EXPECT_EQ(next.held_back_units, std::vector<std::string>{"A1"});

  // Without unit ids every pending operation fails, and none of them waits.
  complete(book_, false, std::nullopt, unreachable);
  // The one remaining retry time is A1's, from its refusal; the rejection without ids neither
  // cleared it nor set others.
  EXPECT_EQ(one("SELECT count(*) FROM sync_operations WHERE next_retry_at IS NOT NULL"), "1");
  EXPECT_EQ(sync(book_).changed_units.size(), 2u);
  // Accepted, the held-back unit stays held until its retry time.
  complete(book_, true);
  // B2 and C3 are now in the baseline and drop out. A1 is still named, since a completion that
  // accepts the others does not shorten its wait.
  const auto after = sync(book_);
  EXPECT_TRUE(after.changed_units.empty());
  EXPECT_EQ(after.held_back_units, std::vector<std::string>{"A1"});
}

// A rename leaves the content hash as it was, so a key of old and new hash would be the same for
// every rename. The key therefore carries the title and a generation that goes up with each
// accepted one.
TEST_F(SyncEngine, TitleOnlyEditsCarryTheTitleGenerationInTheirKey) {
  sync(book_);
  complete(book_, true);
  docs_[0].title = "Prologue: Night";
  sync_test::write_bundle(book_, docs_);
  const std::string hash = support::hash::fnv1a_hex("It was dark.");
  auto renamed = sync(book_);
  // The parts are unit, hash, "title", generation and title. The title stands last and may itself
  // contain colons, as this one does.
  EXPECT_EQ(keys_of(renamed),
            std::vector<std::string>{"update " + unit("A1") + ":" + hash + ":title:0:Prologue: Night"});
  // Until the rename is accepted the unit row keeps the old title and the new one waits in the
  // operation; completion then copies it over and raises the generation from 0 to 1.
  EXPECT_EQ(one("SELECT title FROM source_units WHERE external_id = 'A1'"), "Opening");
  EXPECT_EQ(one("SELECT document_title FROM sync_operations WHERE status = 'pending'"), "Prologue: Night");
  complete(book_, true);
  EXPECT_EQ(one("SELECT title || ' ' || title_generation FROM source_units WHERE external_id = 'A1'"),
            "Prologue: Night 1");

  // Back to the first title: a new generation, so a new key.
  docs_[0].title = "Opening";
  sync_test::write_bundle(book_, docs_);
  // The generation in the key is now 1. Without it, going back and forth between two titles would
  // repeat earlier keys, and the repeat could be taken for an upload already made.
  EXPECT_EQ(keys_of(sync(book_)), std::vector<std::string>{"update " + unit("A1") + ":" + hash + ":title:1:Opening"});
}

// The reply's text, written while the rows are, is the dump of the value it
// stands for, keys in order; written afterwards from the outcome it is the same.
TEST_F(SyncEngine, TheReplysTextIsTheDumpOfItsValue) {
  sync(book_);
  complete(book_, true);
  // The title mixes what JSON text is easily got wrong on: a two-byte letter, the line separator
  // U+2028 and quotation marks. The research note's title adds a four-byte character.
  docs_[0].title = "Caf\xc3\xa9\xe2\x80\xa8\"Noir\"";
  // Together with the edits around it this puts an entry in most lists of the plan: A1 renamed, C3
  // gone, B2 unreadable and R1 set aside as research.
  docs_.pop_back();
  sync_test::write_bundle(book_, docs_, "PROJ-1",
                          "<BinderItem UUID=\"RF\" Type=\"ResearchFolder\"><Title>Research</Title><Children>"
                          "<BinderItem UUID=\"R1\" Type=\"Text\"><Title>Notes \xf0\x9f\x93\x9d</Title></BinderItem>"
                          "</Children></BinderItem>");
  sync_test::make_unreadable(book_, "B2");
  auto outcome = sync(book_);
  ASSERT_TRUE(outcome.text);
  const std::string written = host::answer_text(syncing::json_text_reply(outcome));
  // With the prepared text gone, the reply has to be written from the outcome's values, which
  // exercises the second way to the same bytes.
  outcome.text.reset();
  EXPECT_EQ(host::answer_text(syncing::json_text_reply(outcome)), written);

  const auto answer = host::json::parse(written);
  // Parsing and dumping gives back the identical text, so the written reply has the dump's own
  // escaping and spacing and is valid JSON.
  EXPECT_EQ(support::json_text::dump(answer), written);
  std::vector<std::string> keys;
  for (const auto& [key, _] : answer["ok"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"source_id", "accepted_unit_hashes", "status", "changed_units",
                                            "unreadable_units", "set_aside_units", "held_back_units"}));
  const auto& plan = answer["ok"];
  // All three hashes are there, those of the deleted and the unreadable unit included: they are
  // the baseline before this plan, not its result.
  EXPECT_EQ(plan["accepted_unit_hashes"].size(), 3u);
  // The rename of A1 and the deletion of C3. B2 could not be read, so it is neither updated nor
  // deleted.
  ASSERT_EQ(plan["changed_units"].size(), 2u);
  EXPECT_EQ(plan["changed_units"][0]["title"], docs_[0].title);
  EXPECT_EQ(plan["changed_units"][1]["operation"], "delete");
  EXPECT_EQ(plan["unreadable_units"][0]["external_id"], "B2");
  EXPECT_EQ(plan["set_aside_units"][0]["title"], "Notes \xf0\x9f\x93\x9d");
  EXPECT_EQ(plan["status"]["syncing"], true);
}

// A unit absent from the parse is not always gone. Three causes of absence are set up at once, and
// only the one where the writer removed the document may lead to a delete.
TEST_F(SyncEngine, DeletesSpareExcludedAndUnreadableUnitsAndNeverFollowAnEmptyParse) {
  sync(book_);
  complete(book_, true);

  // C3 leaves the binder, B2 becomes unreadable, A1 is excluded.
  docs_.pop_back();
  sync_test::write_bundle(book_, docs_);
  sync_test::fs::remove(book_ / "Files" / "Data" / "C3" / "content.rtf");
  sync_test::make_unreadable(book_, "B2");
  sync_test::fs::remove_all(book_ / "Files" / "Data" / "C3");
  auto outcome = sync(book_, {false, false, {"A1"}});
  // A delete key ends in the hash of the accepted text, so it refers to the version being removed.
  EXPECT_EQ(keys_of(outcome),
            std::vector<std::string>{"delete " + unit("C3") + ":delete:" + support::hash::fnv1a_hex("Dawn.")});
  ASSERT_EQ(outcome.unreadable_units.size(), 1u);
  EXPECT_EQ(outcome.unreadable_units[0].external_id, "B2");
  // The unreadable unit is also announced as an event, with the project's path and the same code
  // as in the plan. Nothing else is sent: the exclusion and the deletion raise no event.
  const auto events = sink_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "watcher:error");
  EXPECT_EQ(events[0].payload["path"], book_.string());
  EXPECT_EQ(events[0].payload["code"], outcome.unreadable_units[0].code);
  // A delete has no text to map, but the field is still written, as an empty list.
  EXPECT_NE(text_of(outcome.changed_units[0]).find(R"("paragraph_map":[],"code_page_warning":null)"),
            std::string::npos);
  complete(book_, true);
  // The excluded and the unreadable unit are still live after the accepted completion, so a later
  // sync can pick them up against their old baseline.
  EXPECT_EQ(rows("SELECT external_id FROM source_units WHERE deleted_at IS NULL ORDER BY external_id"),
            (std::vector<std::string>{"A1", "B2"}));

  // Every document excluded: the parse yields nothing, so nothing is deleted.
  auto* capture = test_support::LogCapture::get();
  ASSERT_NE(capture, nullptr);
  capture->take();
  // B2 is made readable again, so that the exclusions alone account for the empty parse.
  sync_test::fs::remove_all(book_ / "Files" / "Data" / "B2" / "content.rtf");
  test_support::write_file(book_ / "Files" / "Data" / "B2" / "content.rtf", "{\\rtf1\\ansi Rain fell.}");
  auto none = sync(book_, {false, false, {"A1", "B2"}});
  EXPECT_TRUE(none.changed_units.empty());
  const auto lines = capture->take();
  // The line is searched for among all that was logged, as other messages may stand beside it. The
  // 2 stored units it counts are A1 and B2.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN quillory_companion::commands::sync skipping delete pass for source " + kSource +
                          ": current parse yielded zero units while 2 are stored (suspected empty/partial parse); "
                          "refusing to mass-delete canon"),
            lines.end());
}

// A scene's id should survive edits of the script. It is made from the paragraph id where there is
// one and by another rule where there is none, and gaining a paragraph id must not look like a
// delete and a create.
TEST_F(SyncEngine, ScreenplayScenesKeepTheirBaselineAcrossRenumberingAndImprovedKeys) {
  const auto script = dir_ / "Pilot.fdx";
  // The first scene has a paragraph id from the start; the second has none, which puts it on the
  // fallback id until it gains one.
  std::vector<Scene> scenes{{"INT. KITCHEN - DAY", "1", "p-1", "She cooks."},
                            {"EXT. YARD - NIGHT", "2", "", "He waits."}};
  test_support::write_file(script, sync_test::screenplay(scenes));
  const auto first = sync(script);
  // Three units from two scenes: what comes before the first heading is a unit of its own.
  ASSERT_EQ(first.changed_units.size(), 3u);
  EXPECT_EQ(first.changed_units[0].external_id, "fdx-preamble");
  const std::string yard_by_number = first.changed_units[2].external_id;
  EXPECT_TRUE(yard_by_number.starts_with("fdx-scene-n-"));
  complete(script, true);
  const std::string source = first.source_id;
  EXPECT_TRUE(source.starts_with("final_draft:"));

  // A paragraph id the yard scene gained: its stored row moves to the new
  // id, and nothing is uploaded. Then both scenes are renumbered: their ids
  // do not depend on the numbers, so again nothing is.
  scenes[1].id = "p-2";
  test_support::write_file(script, sync_test::screenplay(scenes));
  const auto second = sync(script);
  // The text after << is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(second.changed_units.empty()) << keys_of(second).front();
  // The script's contents differ from those it was registered with, yet the source keeps its id,
  // and with it the units stored under it.
  EXPECT_EQ(second.source_id, source);
  scenes[0].number = "7";
  scenes[1].number = "8";
  test_support::write_file(script, sync_test::screenplay(scenes));
  const auto third = sync(script);
  EXPECT_TRUE(third.changed_units.empty()) << keys_of(third).front();
  EXPECT_EQ(third.accepted_unit_hashes.size(), 3u);
  // Both scenes now have ids made from the hash of their paragraph id, and neither the number nor
  // the heading goes into them.
  EXPECT_EQ(rows("SELECT external_id FROM source_units WHERE deleted_at IS NULL ORDER BY order_index"),
            (std::vector<std::string>{"fdx-preamble", "fdx-scene-g-" + support::hash::fnv1a_hex("p-1"),
                                      "fdx-scene-g-" + support::hash::fnv1a_hex("p-2")}));
  // Counts deleted rows as well: the old row was given the new id, not marked deleted beside a new
  // one.
  EXPECT_EQ(one("SELECT COUNT(*) FROM source_units WHERE external_id = '" + yard_by_number + "'"), "0");
}

// A copy has the same identifier in its manifest, so two paths claim one source. Taking the copy
// silently would move the source's path or mix the edits of both, so the sync stops with an error.
TEST_F(SyncEngine, ACopiedBundleNeedsTheWritersChoiceAndWritesNothing) {
  sync(book_);
  const auto copy = dir_ / "Book copy.scriv";
  sync_test::fs::copy(book_, copy, sync_test::fs::copy_options::recursive);
  // Whole rows are compared, so a changed path or timestamp of the source would be noticed as well
  // as a new row.
  const auto before = rows("SELECT * FROM sources");
  const auto ops = one("SELECT COUNT(*) FROM sync_operations");
  EXPECT_EQ(try_sync(copy).error(), "identity_choice_required");
  EXPECT_EQ(rows("SELECT * FROM sources"), before);
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_operations"), ops);
  // The refused copy leaves the original usable: it still syncs at its own path.
  EXPECT_TRUE(try_sync(book_).ok());
}

// A source bound to one project must not take document ids from another. A mismatch or an unknown
// unit answers false; a project id that breaks the limits is an error.
TEST_F(SyncEngine, BindingToAProjectAndItsMappings) {
  sync(book_, {}, std::string("proj-1"));
  // The column is called value_json, but the project id is stored bare, without JSON quotes.
  EXPECT_EQ(one("SELECT value_json FROM settings WHERE key = 'sync_bound_project:" + kSource + "'"), "proj-1");
  const auto path = book_.string();
  struct Case {
    const char* name;
    std::optional<std::string> project;
    const char* external;
    const char* version;
    Result<bool> expected;
  };
  // The cases run in order on one store, and the checks after the loop read what the accepted ones
  // wrote: A1 and B2 with documents, C3 with an empty version.
  const Case cases[] = {
      {"bound project", std::string("proj-1"), "A1", "v1", true},
      {"another project", std::string("proj-2"), "B2", "v1", false},
      {"no project given", std::nullopt, "B2", "v1", true},
      {"empty version", std::nullopt, "C3", "", true},
      {"unknown unit", std::nullopt, "ZZ", "v1", false},
      {"project id too long", std::string(201, 'p'), "C3", "v1",
       Err{"Invalid parameter name: project id exceeds limits"}},
      {"project id empty", std::string(), "C3", "v1", Err{"Invalid parameter name: project id exceeds limits"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = syncing::record_unit_mapping(state_, path, c.external, std::string("doc-") + c.external, c.version,
                                          c.project, 0);
    // Asserted first, as reading the value of a failed result, or the error of a good one, would
    // not be valid.
    ASSERT_EQ(r.ok(), c.expected.ok());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.expected);
    } else {
      EXPECT_EQ(r.error(), c.expected.error());
    }
  }
  EXPECT_EQ(syncing::get_unit_mapping(state_, path, "A1").value(), (db::UnitMapping{"doc-A1", "v1"}));
  // Recording C3 with an empty version answered true, yet it reads back as no mapping: a document
  // without a version is not treated as mapped.
  EXPECT_EQ(syncing::get_unit_mapping(state_, path, "C3").value(), std::nullopt);
  EXPECT_EQ(syncing::resolve_external_id(state_, path, "doc-B2").value(), "B2");
  EXPECT_EQ(syncing::resolve_external_id(state_, path, "doc-none").value(), std::nullopt);
  // An id of 200 characters is the longest allowed. It gets past the limit and is then turned down
  // for not being the bound project.
  EXPECT_EQ(syncing::record_unit_mapping(state_, path, "A1", "d", "v", std::string(200, 'p'), 0).value(), false);

  // The next plan names the mapped documents; an empty version counts as none.
  docs_[0].text = "x";
  docs_[2].text = "y";
  sync_test::write_bundle(book_, docs_);
  const auto plan = sync(book_, {}, std::string("proj-1"));
  // No completion has been sent, so all three units are still to be created, B2 included although
  // its text is unchanged.
  ASSERT_EQ(plan.changed_units.size(), 3u);
  EXPECT_EQ(plan.changed_units[0].quillory_document_id, "doc-A1");
  EXPECT_EQ(plan.changed_units[0].quillory_version, "v1");
  EXPECT_EQ(plan.changed_units[2].quillory_document_id, std::nullopt);
  EXPECT_EQ(plan.changed_units[2].quillory_version, std::nullopt);
}

// Goes from the cheap checks of the request alone to those that need the epoch, the file and the
// store.
TEST_F(SyncEngine, RefusalsOfTheCommandAndItsFrame) {
  struct Case {
    const char* name;
    syncing::SyncRequest request;
    const char* error;
  };
  const std::string path = book_.string();
  // Exactly at the limits: 500 ids of 256 characters each. It is accepted further down, and adding
  // one short id to a copy is enough for a refusal.
  syncing::SourceScope full{false, false, std::vector<std::string>(500, std::string(256, 'x'))};
  syncing::SourceScope over = full;
  over.excluded_unit_ids.push_back("x");
  const Case cases[] = {
      {"501 ids", {path, over, std::nullopt, 0}, "source scope exceeds limits"},
      {"empty id", {path, {false, false, {""}}, std::nullopt, 0}, "source scope exceeds limits"},
      {"empty project", {path, {}, std::string(), 0}, "Invalid parameter name: project id exceeds limits"},
      {"long project", {path, {}, std::string(201, 'p'), 0}, "Invalid parameter name: project id exceeds limits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(syncing::check_sync_request(c.request).error(), c.error);
  }
  EXPECT_TRUE(syncing::check_sync_request({path, full, std::string(200, 'p'), 0}).ok());

  EXPECT_EQ(syncing::run_sync(app_, state_, {path, {}, std::nullopt, 3}).error(), "stale account transition");
  // rfind with position 0 can only match at the start, so this asks whether the message begins
  // with the prefix; the rest of the text is left open.
  EXPECT_EQ(syncing::run_sync(app_, state_, {(dir_ / "gone.fdx").string(), {}, std::nullopt, 0})
                .error()
                .rfind("Failed to read ", 0),
            0u);
  // Neither the stale epoch nor the unreadable file got as far as registering a source.
  EXPECT_EQ(one("SELECT COUNT(*) FROM sources"), "0");

  // A state that was never given a store. The bundle at this path is readable, so the answer is
  // down to the missing store.
  state::CoreState without_store;
  EXPECT_EQ(syncing::run_sync(app_, without_store, {path, {}, std::nullopt, 0}).error(),
            "local metadata store is unavailable");
  EXPECT_EQ(syncing::get_sync_status(without_store).error(), "local metadata store is unavailable");
  EXPECT_EQ(syncing::mark_sync_complete(without_store, path, true, std::nullopt, std::nullopt, 0).error(),
            "local metadata store is unavailable");
}

// Parsing takes time, and a newer sync of the same path may start meanwhile. Each start raises the
// path's generation, and the body compares its own with the current one before it writes, so an
// old parse cannot overwrite a newer one.
TEST_F(SyncEngine, ASyncOvertakenByANewerOneWritesNothing) {
  auto* capture = test_support::LogCapture::get();
  ASSERT_NE(capture, nullptr);
  const std::string path = book_.string();
  // The second bump plays the newer sync: "older" is no longer current when the body runs with it.
  // A path that was never bumped stands at 0.
  const auto older = state_.parse_generations.bump(path);
  EXPECT_EQ(state_.parse_generations.bump(path), older + 1);
  EXPECT_EQ(state_.parse_generations.current(dir_.path().string() + "/never"), 0u);
  auto derived = syncing::derive_units_detailed_with_scope(path, {});
  ASSERT_TRUE(derived.ok());
  capture->take();
  // The body is called directly, with units that parsed well, so the outdated generation is the
  // only thing against it.
  auto stale = syncing::sync_body(store(), state_.fingerprints, state_.parse_generations, {path, {}, std::nullopt, 0},
                                  older, *derived);
  // Being overtaken is no error: the caller gets the source id with empty lists, and so nothing to
  // upload.
  ASSERT_TRUE(stale.ok()) << stale.error();
  EXPECT_EQ(stale->source_id, kSource);
  EXPECT_TRUE(stale->changed_units.empty());
  EXPECT_TRUE(stale->accepted_unit_hashes.empty());
  // Both counts are text, and + joins them: "00" means that neither a source nor a scope was
  // written.
  EXPECT_EQ(one("SELECT COUNT(*) FROM sources") + one("SELECT COUNT(*) FROM settings WHERE key LIKE 'source_scope%'"),
            "00");
  const auto lines = capture->take();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN quillory_companion::commands::sync event=sync.stale_parse_generation generation=" +
                          std::to_string(older) + " project=" + diagnostics::log_event::path_id(path)),
            lines.end());
}

TEST_F(SyncEngine, CanonVersionChangeMarksOtherVersionsStale) {
  // The sync is there for its unit rows, which the cache rows below refer to.
  sync(book_);
  auto& raw = raw_;
  raw.exec(
      "INSERT INTO validation_cache (id, source_unit_id, content_hash, canon_version) VALUES "
      "('v1', '" +
      unit("A1") + "', 'h', 'c1'), ('v2', '" + unit("B2") +
      "', 'h', 'c2'), "
      "('v3', '" +
      unit("C3") + "', 'h', NULL)");
  // Only v1 was checked against another version. The repeat finds it already stale and counts 0,
  // so the answer is the number of rows newly marked.
  EXPECT_EQ(syncing::mark_canon_version_changed(state_, "c2", 0).value(), 1u);
  EXPECT_EQ(syncing::mark_canon_version_changed(state_, "c2", 0).value(), 0u);
  // v3 records no version, so it cannot be said to differ and stays as it is.
  EXPECT_EQ(rows("SELECT id, stale_reason FROM validation_cache ORDER BY id"),
            (std::vector<std::string>{"v1|canon_updated", "v2|NULL", "v3|NULL"}));
  EXPECT_EQ(syncing::mark_canon_version_changed(state_, "c3", 9).error(), "stale account transition");
}

}  // namespace

namespace {

// The diff is one transaction: if an operation cannot be queued, the unit rows and the scope must
// not be left behind as if it had been.
TEST_F(SyncEngine, AFailureInsideTheDiffLeavesNothingOfIt) {
  // The third operation of the plan is refused: the first two and every unit
  // row and staged scope written before it go with the rollback.
  raw_.exec(
      "CREATE TRIGGER refuse_op BEFORE INSERT ON sync_operations WHEN NEW.source_unit_id LIKE '%:C3' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  // The trigger's message comes back unchanged as the error of the sync.
  EXPECT_EQ(try_sync(book_).error(), "injected failure");
  EXPECT_EQ(one("SELECT COUNT(*) FROM sync_operations"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM source_units"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM settings WHERE key LIKE 'source_scope%'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM sources"), "1");  // written before the transaction, as it always is
  // A transaction left open would take in every later write on this connection, which a rollback
  // or a close could then undo.
  EXPECT_FALSE(db::DbTestAccess::in_transaction(store())) << "left inside a transaction";
  raw_.exec("DROP TRIGGER refuse_op");
  // With the trigger gone the same sync plans all three units, so the failed attempt left nothing
  // that holds one back.
  EXPECT_EQ(sync(book_).changed_units.size(), 3u);
}

// Differs from the failure above in how far the rollback goes: the diff is complete and stays, and
// only the step that accepts the scope is undone.
TEST_F(SyncEngine, AFailedScopePromotionKeepsTheRestOfTheSync) {
  // An unchanged re-sync promotes its scope in the sync's own transaction:
  // refused, only the promotion is undone and its text is the answer.
  sync(book_);
  complete(book_, true);
  const auto units = rows("SELECT id, order_index, content_hash FROM source_units ORDER BY id");
  // Promotion removes the pending key from the settings, so refusing deletes there stops it
  // without touching the diff, which has already written the staged scope.
  raw_.exec("CREATE TRIGGER refuse_promotion BEFORE DELETE ON settings BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(try_sync(book_).error(), "kept");
  EXPECT_EQ(rows("SELECT id, order_index, content_hash FROM source_units ORDER BY id"), units);
  // The staged scope was written by the diff and stays staged.
  EXPECT_EQ(rows("SELECT key FROM settings WHERE key LIKE 'source_scope%' ORDER BY key"),
            (std::vector<std::string>{"source_scope_accepted:" + kSource, "source_scope_pending:" + kSource}));
  EXPECT_FALSE(db::DbTestAccess::in_transaction(store())) << "left inside a transaction";
}

class FingerprintCache : public ::testing::Test {
 protected:
  // Gives the number of fingerprints computed during the step. The cache's counter only matters as
  // a difference, so lookups made before the step do not disturb it.
  std::uint64_t computed_by(const std::function<void()>& step) {
    const auto before = cache_.computations();
    step();
    return cache_.computations() - before;
  }
  test_support::TempDir dir_;
  state::FingerprintCache cache_;
};

// Hashing a script on each look-up would be costly, so the cache keeps the result for as long as
// the file looks the same; the counter shows when it was really computed.
TEST_F(FingerprintCache, RecomputedOnlyWhenTheFileItComesFromChanges) {
  const auto script = dir_ / "Pilot.fdx";
  const auto book = dir_ / "Book.scriv";
  test_support::write_file(script, "<FinalDraft><Content/></FinalDraft>");
  sync_test::write_bundle(book, {{"A1", "One", "x"}}, "FIRST");
  const auto first = syncing::cached_fingerprint(cache_, script.string());
  ASSERT_TRUE(first);
  // This also puts the bundle into the cache, which the check for zero computations after the loop
  // relies on.
  ASSERT_EQ(syncing::cached_fingerprint(cache_, book.string()), "scrivx-id:FIRST");

  const auto pin_time = std::filesystem::last_write_time(script);
  struct Case {
    const char* name;
    std::function<void()> change;
    std::uint64_t computations;
  };
  // The cases share one cache and one script and run in order, each starting from the file the
  // last one left.
  const Case cases[] = {
      {"nothing changed", [] {}, 0},
      {"modification time", [&] { std::filesystem::last_write_time(script, pin_time + std::chrono::seconds(5)); }, 1},
      {"size", [&] { test_support::write_file(script, "<FinalDraft><Content></Content></FinalDraft>"); }, 1},
      {"inode, same size and time",
       [&] {
         const auto now = std::filesystem::last_write_time(script);
         test_support::write_file(dir_ / "new.fdx", "<FinalDraft><Content>..</Content></FinalDraft>");
         std::filesystem::last_write_time(dir_ / "new.fdx", now);
         std::filesystem::rename(dir_ / "new.fdx", script);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three look-ups follow each change: at most the first computes, and the others must be
    // answered from the cache, so a change costs 1 and not 3.
    EXPECT_EQ(computed_by([&] {
                c.change();
                for (int i = 0; i < 3; ++i) (void)syncing::cached_fingerprint(cache_, script.string());
              }),
              c.computations);
  }
  EXPECT_NE(syncing::cached_fingerprint(cache_, script.string()), first);

  // A bundle's fingerprint follows its manifest.
  EXPECT_EQ(computed_by([&] { (void)syncing::cached_fingerprint(cache_, book.string()); }), 0u);
  sync_test::write_bundle(book, {{"A1", "One", "x"}}, "SECOND");
  EXPECT_EQ(syncing::cached_fingerprint(cache_, book.string()), "scrivx-id:SECOND");
  // A file that does not exist has no fingerprint: the answer is empty, not an error.
  EXPECT_EQ(syncing::cached_fingerprint(cache_, (dir_ / "gone.fdx").string()), std::nullopt);
}

}  // namespace
