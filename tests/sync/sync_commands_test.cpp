// The sync commands through the program's table and permission check, as
// the page calls them: argument readers, replies and their JSON shapes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helpers/big_project.hpp"
#include "helpers/child_process.hpp"
#include "helpers/temp_dir.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using json = nlohmann::ordered_json;

// Every test gets its own driver process with data and config directories inside dir_, so no store
// state passes from one test to the next. The members' order matters: driver_ is built from dir_,
// which must therefore be declared before it.
class SyncCommands : public ::testing::Test {
 protected:
  SyncCommands()
      : driver_({std::string(QC_BINARY_DIR) + "/companion-test-driver"},
                {{"XDG_DATA_HOME", (dir_ / "data").string()}, {"XDG_CONFIG_HOME", (dir_ / "config").string()}}) {
    sync_test::write_bundle(book_, {{"A1", "One", "First."}, {"B2", "Two", "Second."}});
  }
  // Closing its input tells the driver to finish, and waiting for it here means it has ended
  // before the temporary directory is removed.
  ~SyncCommands() override {
    driver_.close_stdin();
    driver_.wait();
  }
  // One call, answered before the next is sent: the reply line ({"ok"} or {"err"}).
  json call(const std::string& cmd, json args) {
    // A fresh id for each call ties the reply to its request.
    driver_.write_line(json{{"id", ++id_}, {"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    // Lines without this id, such as events, are passed over. When the output ends, the made-up
    // error below is returned, so the test fails on its comparison and does not wait for ever.
    while (auto line = driver_.read_line()) {
      auto j = json::parse(*line);
      if (j.contains("id") && j["id"] == id_) return j;
    }
    return json{{"err", "no reply"}};
  }
  // The scope is taken as raw JSON so that tests can send it as an object, as an array or
  // malformed. Epoch 0 is the current one in a fresh store.
  json sync_args(json scope, const sync_test::fs::path& book) {
    return {{"projectPath", book.string()},
            {"apiUrl", "https://example.invalid"},
            {"sourceScope", std::move(scope)},
            {"destinationProjectId", nullptr},
            {"transitionEpoch", 0}};
  }
  json sync_args(json scope) { return sync_args(std::move(scope), book_); }
  json complete_args(const sync_test::fs::path& book) {
    return {{"projectPath", book.string()},
            {"accepted", true},
            {"error", nullptr},
            {"failedUnitIds", nullptr},
            {"transitionEpoch", 0}};
  }
  // A paged plan with every further page read in, as the page gathers it;
  // `pages` counts the further pages asked.
  json gathered(const sync_test::fs::path& book, json plan, std::uint64_t size, int& pages) {
    // Copied before it is erased, since its totals and token drive the loop. Without "paging" the
    // gathered plan can be compared directly with one answered whole.
    const json paging = plan["paging"];
    plan.erase("paging");
    for (const char* part : {"changed_units", "accepted_unit_hashes"}) {
      const auto total = paging[part].get<std::size_t>();
      // The entries held so far are the next offset. With 1250 units and a size of 500 the first
      // answer holds 500, then offsets 500 and 1000 are asked: two further pages.
      while (plan[part].size() < total) {
        ++pages;
        const json page = call("sync_plan_page", {{"projectPath", book.string()},
                                                  {"token", paging["token"]},
                                                  {"part", part},
                                                  {"offset", plan[part].size()},
                                                  {"limit", size}})["ok"];
        // A refused call has no "ok" and reads as null here. Leaving on that or on an empty page
        // keeps the loop from asking for the same offset for ever; the short plan then fails the
        // caller's comparison.
        if (!page.is_structured() || page.empty()) return plan;
        // Changed units come as an array and are appended; accepted hashes come as an object keyed
        // by unit and are merged. size() counts entries in both, so one loop serves the two.
        if (page.is_array()) {
          plan[part].insert(plan[part].end(), page.begin(), page.end());
        } else {
          plan[part].update(page);
        }
      }
    }
    return plan;
  }

  test_support::TempDir dir_;
  sync_test::fs::path book_ = dir_ / "Book.scriv";
  test_support::ChildProcess driver_;
  int id_ = 0;
};

// One project is taken through a whole save: refused arguments, scan, sync, completion, then
// mappings. The order matters, as each step reads what the ones before it stored.
TEST_F(SyncCommands, ARoundTripThroughTheTable) {
  const json scope = {{"includeResearch", false}, {"includeNonCompile", false}, {"excludedUnitIds", json::array()}};
  json extra = scope;
  extra["more"] = 1;
  EXPECT_EQ(call("sync_to_quillory", sync_args(extra))["err"],
            "invalid args `sourceScope` for command `sync_to_quillory`: unknown field `more`, expected one of "
            "`includeResearch`, `includeNonCompile`, `excludedUnitIds`");
  // A scope may also be sent as an array of its fields in order. This one is well formed, but its
  // single excluded id is empty, which the limits refuse.
  EXPECT_EQ(call("sync_to_quillory", sync_args(json::array({false, false, json::array({""})})))["err"],
            "source scope exceeds limits");
  // No sync has been accepted so far, so there is no baseline to compare with and the answer is
  // "unknown" rather than "unchanged".
  EXPECT_EQ(call("scan_source_for_changes", {{"projectPath", book_.string()}})["ok"], "unknown");

  const json plan = call("sync_to_quillory", sync_args(json::array({false, false, json::array()})))["ok"];
  ASSERT_TRUE(plan.is_object()) << plan;
  // The JSON type keeps keys in the order they arrive, so this compares the order of the reply's
  // fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, _] : plan.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source_id", "accepted_unit_hashes", "status", "changed_units",
                                            "unreadable_units", "set_aside_units", "held_back_units"}));
  EXPECT_EQ(plan["changed_units"].size(), 2u);
  EXPECT_EQ(plan["status"], json::parse(R"({"syncing":true,"last_synced_at":null,"error":null})"));

  const json status = call("mark_sync_complete", {{"projectPath", book_.string()},
                                                  {"accepted", true},
                                                  {"error", nullptr},
                                                  {"failedUnitIds", nullptr},
                                                  {"transitionEpoch", 0}})["ok"];
  EXPECT_EQ(status["syncing"], false);
  // The status returned by the completion is also the stored one: asking for it separately gives
  // the same value.
  EXPECT_EQ(call("get_sync_status", json::object())["ok"], status);
  EXPECT_EQ(call("scan_source_for_changes", {{"projectPath", book_.string()}})["ok"], "unchanged");

  EXPECT_EQ(call("record_unit_mapping", {{"projectPath", book_.string()},
                                         {"externalId", "A1"},
                                         {"documentId", "d-1"},
                                         {"version", "3"},
                                         {"transitionEpoch", 0}})["ok"],
            true);
  EXPECT_EQ(call("get_unit_mapping", {{"projectPath", book_.string()}, {"externalId", "A1"}})["ok"],
            json::parse(R"({"quillory_document_id":"d-1","quillory_version":"3"})"));
  // B2 was synced too, but no document was recorded for it, so its mapping is null.
  EXPECT_EQ(call("get_unit_mapping", {{"projectPath", book_.string()}, {"externalId", "B2"}})["ok"], nullptr);
  EXPECT_EQ(call("resolve_external_id", {{"projectPath", book_.string()}, {"documentId", "d-1"}})["ok"], "A1");
  // The answer counts the cached validations made stale. Nothing has been cached here, hence 0.
  EXPECT_EQ(call("mark_canon_version_changed", {{"canonVersion", "c1"}, {"transitionEpoch", 0}})["ok"], 0);
  EXPECT_EQ(call("mark_canon_version_changed", {{"canonVersion", "c1"}, {"transitionEpoch", 4}})["err"],
            "stale account transition");
}

TEST_F(SyncCommands, APlanAskedInPagesIsTheWholePlan) {
  const json scope = {{"includeResearch", false}, {"includeNonCompile", false}, {"excludedUnitIds", json::array()}};
  struct Case {
    const char* name;
    int documents;
    std::uint64_t page_size;
    int further_pages;  // of changed units at the first sync, of accepted hashes at the next
  };
  // The further pages are the documents divided by the page size, rounded up, less the first page:
  // 101 by 100 makes two pages, so one further; 1250 by 500 makes three, so two.
  const Case cases[] = {
      {"a small project: the first answer is the whole plan", 3, 100, 0},
      {"exactly one page", 100, 100, 0},
      {"one past a page: the last unit in a page of its own", 101, 100, 1},
      {"a large project over several pages", 1250, 500, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a bundle of its own, so accepting one case's plan gives the next no baseline.
    const auto book = dir_ / (std::to_string(c.documents) + ".scriv");
    test_support::write_big_project(book, {c.documents, 40, 1});
    json paged_args = sync_args(scope, book);
    paged_args["pageSize"] = c.page_size;

    // The one-answer plan of the same store state: a sync with nothing accepted yet plans the same.
    const json whole = call("sync_to_quillory", sync_args(scope, book))["ok"];
    const json first = call("sync_to_quillory", paged_args)["ok"];
    ASSERT_TRUE(first.contains("paging")) << first.dump().substr(0, 400);
    // "paging" comes last, so removing it leaves the other keys in the order of the whole plan.
    EXPECT_EQ(std::prev(first.end()).key(), "paging");
    EXPECT_LE(first["changed_units"].size(), c.page_size);
    int pages = 0;
    EXPECT_EQ(gathered(book, first, c.page_size, pages), whole);
    EXPECT_EQ(pages, c.further_pages);
    ASSERT_EQ(whole["changed_units"].size(), static_cast<std::size_t>(c.documents));

    ASSERT_TRUE(call("mark_sync_complete", complete_args(book)).contains("ok"));
    // After the completion nothing has changed and the long list is now that of accepted hashes,
    // one per document. It is therefore split into the same number of pages as the changed units
    // were.
    const json again = call("sync_to_quillory", paged_args)["ok"];
    pages = 0;
    const json accepted = gathered(book, again, c.page_size, pages)["accepted_unit_hashes"];
    EXPECT_EQ(pages, c.further_pages);
    EXPECT_EQ(accepted.size(), static_cast<std::size_t>(c.documents));
    EXPECT_EQ(accepted, call("sync_to_quillory", sync_args(scope, book))["ok"]["accepted_unit_hashes"]);
  }
}

TEST_F(SyncCommands, APageOfAPlanNoLongerKeptIsRefused) {
  const json scope = {{"includeResearch", false}, {"includeNonCompile", false}, {"excludedUnitIds", json::array()}};
  const auto book = dir_ / "Paged.scriv";
  test_support::write_big_project(book, {30, 10, 1});
  json args = sync_args(scope, book);
  // The offset is fixed at 10: with 30 documents and a limit of 10 this asks for the second of
  // three pages, which must be full.
  const auto page = [&](const json& token, const std::string& part, std::uint64_t limit) {
    return call("sync_plan_page",
                {{"projectPath", book.string()}, {"token", token}, {"part", part}, {"offset", 10}, {"limit", limit}});
  };
  struct Case {
    const char* name;
    std::uint64_t page_size;
    const char* error;
  };
  // Both ends of the allowed range are tried from outside, 0 and 10001; the sync itself is
  // refused, before there is a token to page with.
  for (const auto& c : {Case{"a page of none", 0, "page size exceeds limits"},
                        Case{"a page over the most", 10001, "page size exceeds limits"}}) {
    SCOPED_TRACE(c.name);
    args["pageSize"] = c.page_size;
    EXPECT_EQ(call("sync_to_quillory", args)["err"], c.error);
  }
  args["pageSize"] = 10;
  const json first = call("sync_to_quillory", args)["ok"];
  const json token = first["paging"]["token"];
  EXPECT_EQ(page(token, "changed_units", 10)["ok"].size(), 10u);
  EXPECT_EQ(page(token, "changed_units", 10001)["err"], "page size exceeds limits");
  // Only the names of the two paged lists are accepted as a part.
  EXPECT_EQ(page(token, "units", 10)["err"], "unknown plan list");

  // A second sync replaces the kept plan even though the project is unchanged. The old token is
  // refused from then on, so pages of two plans cannot be mixed.
  const json second = call("sync_to_quillory", args)["ok"];
  EXPECT_NE(second["paging"]["token"], token);
  EXPECT_EQ(page(token, "changed_units", 10)["err"], "sync plan is no longer kept; sync again");
  EXPECT_EQ(page(second["paging"]["token"], "changed_units", 10)["ok"].size(), 10u);
  // Completion drops the kept plan as well, so a token that worked a line earlier is refused after
  // it.
  ASSERT_TRUE(call("mark_sync_complete", complete_args(book)).contains("ok"));
  EXPECT_EQ(page(second["paging"]["token"], "changed_units", 10)["err"], "sync plan is no longer kept; sync again");
}

}  // namespace
