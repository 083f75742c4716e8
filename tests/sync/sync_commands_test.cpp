// The sync commands through the program's table and permission check, as
// the page calls them: argument readers, replies and their JSON shapes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helpers/child_process.hpp"
#include "helpers/temp_dir.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using json = nlohmann::ordered_json;

class SyncCommands : public ::testing::Test {
 protected:
  SyncCommands()
      : driver_({std::string(QC_BINARY_DIR) + "/companion-test-driver"},
                {{"XDG_DATA_HOME", (dir_ / "data").string()}, {"XDG_CONFIG_HOME", (dir_ / "config").string()}}) {
    sync_test::write_bundle(book_, {{"A1", "One", "First."}, {"B2", "Two", "Second."}});
  }
  ~SyncCommands() override {
    driver_.close_stdin();
    driver_.wait();
  }
  // One call, answered before the next is sent: the reply line ({"ok"} or {"err"}).
  json call(const std::string& cmd, json args) {
    driver_.write_line(json{{"id", ++id_}, {"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    while (auto line = driver_.read_line()) {
      auto j = json::parse(*line);
      if (j.contains("id") && j["id"] == id_) return j;
    }
    return json{{"err", "no reply"}};
  }
  json sync_args(json scope) {
    return {{"projectPath", book_.string()},
            {"apiUrl", "https://example.invalid"},
            {"sourceScope", std::move(scope)},
            {"destinationProjectId", nullptr},
            {"transitionEpoch", 0}};
  }

  test_support::TempDir dir_;
  sync_test::fs::path book_ = dir_ / "Book.scriv";
  test_support::ChildProcess driver_;
  int id_ = 0;
};

TEST_F(SyncCommands, ARoundTripThroughTheTable) {
  const json scope = {{"includeResearch", false}, {"includeNonCompile", false}, {"excludedUnitIds", json::array()}};
  json extra = scope;
  extra["more"] = 1;
  EXPECT_EQ(call("sync_to_quillory", sync_args(extra))["err"],
            "invalid args `sourceScope` for command `sync_to_quillory`: unknown field `more`, expected one of "
            "`includeResearch`, `includeNonCompile`, `excludedUnitIds`");
  EXPECT_EQ(call("sync_to_quillory", sync_args(json::array({false, false, json::array({""})})))["err"],
            "source scope exceeds limits");
  EXPECT_EQ(call("scan_source_for_changes", {{"projectPath", book_.string()}})["ok"], "unknown");

  const json plan = call("sync_to_quillory", sync_args(json::array({false, false, json::array()})))["ok"];
  ASSERT_TRUE(plan.is_object()) << plan;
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
  EXPECT_EQ(call("get_unit_mapping", {{"projectPath", book_.string()}, {"externalId", "B2"}})["ok"], nullptr);
  EXPECT_EQ(call("resolve_external_id", {{"projectPath", book_.string()}, {"documentId", "d-1"}})["ok"], "A1");
  EXPECT_EQ(call("mark_canon_version_changed", {{"canonVersion", "c1"}, {"transitionEpoch", 0}})["ok"], 0);
  EXPECT_EQ(call("mark_canon_version_changed", {{"canonVersion", "c1"}, {"transitionEpoch", 4}})["err"],
            "stale account transition");
}

}  // namespace
