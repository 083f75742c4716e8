#pragma once

// Manuscripts written by the tests, and a store file shared the way the
// program shares it, for driving the sync engine end to end.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"
#include "host/app_handle.hpp"
#include "state/core_state.hpp"
#include "store/db.hpp"
#include "sync/sync_engine.hpp"
#include "watching/watcher_test_sink.hpp"

namespace sync_test {

namespace fs = std::filesystem;

struct Doc {
  std::string uuid;
  std::string title;
  std::string text;  // written as the body of a minimal RTF file
};

// Name.scriv/Name.scrivx with the documents in the draft folder, each in
// Files/Data/<uuid>/content.rtf.
inline void write_bundle(const fs::path& root, const std::vector<Doc>& docs, std::string_view identifier = "PROJ-1",
                         std::string_view research = "") {
  std::string binder = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ScrivenerProject Version=\"2.0\" Identifier=\"" +
                       std::string(identifier) +
                       "\"><Binder>\n<BinderItem UUID=\"DRAFT\" Type=\"DraftFolder\"><Title>Draft</Title><Children>\n";
  for (const auto& d : docs) {
    binder += "<BinderItem UUID=\"" + d.uuid + "\" Type=\"Text\"><Title>" + d.title + "</Title></BinderItem>\n";
    test_support::write_file(root / "Files" / "Data" / d.uuid / "content.rtf", "{\\rtf1\\ansi " + d.text + "}");
  }
  binder += "</Children></BinderItem>\n" + std::string(research) + "</Binder></ScrivenerProject>\n";
  test_support::write_file(root / (root.stem().string() + ".scrivx"), binder);
}

// A document whose text cannot be read: a folder where its content.rtf belongs.
inline void make_unreadable(const fs::path& bundle, const std::string& uuid) {
  const auto file = bundle / "Files" / "Data" / uuid / "content.rtf";
  fs::remove_all(file);
  fs::create_directories(file);
}

struct Scene {
  std::string heading;
  std::string number;  // empty: no Number attribute
  std::string id;      // empty: no id attribute
  std::string action;
};

inline std::string screenplay(const std::vector<Scene>& scenes, std::string_view title = "Pilot") {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FinalDraft DocumentType=\"Script\" Version=\"1\">"
      "<Content>\n<Paragraph Type=\"Action\"><Text>" +
      std::string(title) + "</Text></Paragraph>\n";
  for (const auto& s : scenes) {
    xml += "<Paragraph Type=\"Scene Heading\"";
    if (!s.number.empty()) xml += " Number=\"" + s.number + "\"";
    if (!s.id.empty()) xml += " id=\"" + s.id + "\"";
    xml += "><Text>" + s.heading + "</Text></Paragraph>\n<Paragraph Type=\"Action\"><Text>" + s.action +
           "</Text></Paragraph>\n";
  }
  return xml + "</Content></FinalDraft>\n";
}

// A store file moved into the shared state, events recorded, rows read back
// over a connection of the test's own.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(db_path_.string());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    // As the program keeps it: with its sync indexes and write-ahead log.
    opened->tune_for_saves();
    **state_.db.lock() = std::move(opened).value();
  }

  syncing::SyncOutcome sync(const fs::path& path, syncing::SourceScope scope = {},
                            std::optional<std::string> project = std::nullopt) {
    auto r = try_sync(path, std::move(scope), std::move(project));
    if (!r.ok()) throw std::runtime_error("sync failed: " + r.error());
    return std::move(r).value();
  }
  Result<syncing::SyncOutcome> try_sync(const fs::path& path, syncing::SourceScope scope = {},
                                        std::optional<std::string> project = std::nullopt) {
    return syncing::run_sync(app_, state_, {path.string(), std::move(scope), std::move(project), 0});
  }
  db::SyncStatus complete(const fs::path& path, bool accepted,
                          std::optional<std::vector<std::string>> failed = std::nullopt,
                          std::optional<std::string> error = std::nullopt) {
    auto r = syncing::mark_sync_complete(state_, path.string(), accepted, error, failed, 0);
    if (!r.ok()) throw std::runtime_error("completion failed: " + r.error());
    return std::move(r).value();
  }
  std::vector<std::string> rows(const std::string& sql) { return raw_.rows(sql); }
  std::string one(const std::string& sql) { return raw_.one(sql); }
  db::Db& store() { return ***state_.db.lock(); }

  test_support::TempDir dir_;
  fs::path db_path_ = dir_ / "companion.sqlite3";
  state::CoreState state_;
  watcher_test::RecordingSink sink_;
  host::AppHandle app_{sink_};
  test_support::SqliteFile raw_{db_path_};
};

}  // namespace sync_test
