// The source registry commands: listing, settings, removal with its watcher
// hand-back, and the legacy import.
#include <gtest/gtest.h>

#include "app/source_removal.hpp"
#include "helpers/core_store_fixture.hpp"
#include "helpers/log_capture.hpp"
#include "helpers/temp_dir.hpp"
#include "store/db_settings.hpp"
#include "store/db_sources.hpp"
#include "store/source_identity.hpp"
#include "support/json_strict.hpp"
#include "sync/registry_commands.hpp"
#include "watching/registry.hpp"
#include "watching/watch_registry.hpp"

namespace {

namespace sources = syncing::sources;
using json = nlohmann::ordered_json;

// Swallows what the app handle delivers. The tests judge a command by its result, the store, the
// watcher registry and the log, so events need no record.
class NoEvents : public host::EventSink {
  void deliver(const std::string&, const std::string&, const json&) override {}
};

db::SourceSettings settings(std::string_view text) { return db::SourceSettings::from_json_text(text).value(); }

// The "paused" inside this text is the source's own setting. The global pause flag travels beside
// it as a separate argument and is stored under a key of its own, so a test can change one and
// leave the other.
const char* kPaused = R"({"frequency":"idle","paused":true,"includeNonCompile":false,"includeResearch":true,
                          "title":"T","excludedUnitIds":["u"]})";

// Ties a real store to a real watcher registry. The hooks reach both through app_, while the tests
// read the same two objects directly through store(), raw() and watched(), so what a command did
// shows without asking the command.
class RegistryCommands : public test_support::CoreStoreTest {
 protected:
  // The base runs first because state_, which it sets up, is handed to the app handle here. Both
  // objects have to be managed before a test calls a hook, since the hooks are given only the app
  // handle to find them through.
  void SetUp() override {
    CoreStoreTest::SetUp();
    app_.manage<watching::Registry>(watchers_);
    // Borrowed: the fixture owns the state the watchers' start locks.
    app_.manage<state::CoreState>(std::shared_ptr<state::CoreState>(std::shared_ptr<void>(), &state_));
    // Watchers are started on this path alone, so it is the one source in the fixture with a file
    // behind it. Paths such as "/a.fdx" exist only as rows.
    test_support::write_file(play_, "<FinalDraft/>");
  }
  // A watcher left running would outlive the app handle it reports to.
  void TearDown() override {
    // The limit is a point in time, not a length: the watchers together get two seconds from now.
    // This has to happen while app_ and watchers_ are still alive, hence here and not in a
    // destructor.
    watching::stop_all_watchers(*watchers_, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  // Registers an active Final Draft source under the scope that is current at the call, because
  // the id is derived from that scope as well as from the path. A test that wants a row in another
  // scope changes the scope first. The assertion inside ends only this helper, not the test that
  // called it.
  void add(const std::string& path, std::optional<std::string> project = std::nullopt) {
    const std::string id = db::source_identity::source_id_for_account("final_draft", std::nullopt, path,
                                                                      store().account_scope());
    ASSERT_TRUE(
        store().sources().upsert_source({id, "final_draft", path, std::nullopt, std::nullopt, project, "active"}).ok());
  }
  // Renders the registry as "path@epoch". With the epoch in the text, a watcher handed back to its
  // old owner ("@0") can be told from one started by a later account ("@1").
  std::vector<std::string> watched() {
    std::vector<std::string> out;
    for (const auto& [path, w] : **watchers_->lock()) out.push_back(path + "@" + std::to_string(w.owner_epoch));
    return out;
  }

  const std::string play_ = (dir_ / "a.fdx").string();
  // Declared before app_, which is built on it and has to be destroyed first.
  NoEvents sink_;
  host::AppHandle app_{sink_};
  // Shared with app_ in SetUp, so a watcher the hooks start or stop is seen by watched() at once.
  std::shared_ptr<watching::Registry> watchers_ = std::make_shared<watching::Registry>();
  // The application's hooks over the registry above.
  sources::SourceRemovalHooks hooks_ = app::source_removal::hooks();
};

// Two sources in two scopes: one with unreadable settings in the scope without an account, one
// with good settings and the pause flag in a named scope. Each listing must return its own row and
// nothing of the other.
TEST_F(RegistryCommands, ListingReadsSettingsAndPauseFlagsOfTheCurrentScopeOnly) {
  add("/a.fdx", "proj");
  // Written with SQL because the settings command takes an already parsed value and could not
  // store broken text.
  raw().exec("UPDATE sources SET settings_json = '{broken' WHERE canonical_path = '/a.fdx'");
  store().set_account_scope("00000000000000bb");
  add("/b.fdx");
  // The last two arguments are the global pause flag and the epoch the caller believes in. A fresh
  // state stands at epoch 0.
  ASSERT_TRUE(sources::update_source_settings(state_, "/b.fdx", std::nullopt, settings(kPaused), true, 0).ok());

  auto listed = sources::list_watched_sources(state_).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "/b.fdx");
  EXPECT_EQ(listed[0].settings, settings(kPaused));
  EXPECT_TRUE(listed[0].globally_paused);

  // Back in the scope without an account, the first row is listed again and the second one's pause
  // flag does not leak into it.
  store().set_account_scope(std::nullopt);
  listed = sources::list_watched_sources(state_).value();
  ASSERT_EQ(listed.size(), 1u);
  // Comparing dumped text checks the key order as well as the values, as this json type keeps
  // insertion order. The broken settings come out as the platform's defaults and do not fail the
  // listing, and the project binding is unharmed.
  EXPECT_EQ(sources::to_json(listed[0]).dump(),
            json({{"id", listed[0].id},
                  {"platform", "final_draft"},
                  {"path", "/a.fdx"},
                  {"projectId", "proj"},
                  {"status", "active"},
                  {"settings", db::SourceSettings::for_platform("final_draft").to_json()},
                  {"globallyPaused", false}})
                .dump());
}

// The pause argument has three states: true stores "1", nothing leaves the stored flag alone, and
// false removes it. The project argument has no such middle state, since leaving it out clears the
// binding.
TEST_F(RegistryCommands, SettingsPauseFlagAndBinding) {
  add("/a.fdx");
  const std::string id = store().sources().source_id_for_canonical_path("/a.fdx").value().value();
  const std::string pause_key = sources::global_pause_key(store(), id);
  // Reads past the command into the settings table. An empty optional means there is no row, which
  // is how "not paused" is stored.
  const auto flag = [&] { return store().settings().get_setting(pause_key).value(); };

  EXPECT_EQ(sources::update_source_settings(state_, "/a.fdx", "proj-1", settings(kPaused), true, 0).value(), id);
  EXPECT_EQ(flag(), "1");
  // No pause argument this time, so the "1" from the call before must survive.
  EXPECT_EQ(sources::update_source_settings(state_, "/a.fdx", "proj-1", settings(kPaused), std::nullopt, 0).value(),
            id);
  EXPECT_EQ(flag(), "1");
  EXPECT_EQ(sources::update_source_settings(state_, "/a.fdx", std::nullopt, settings(kPaused), false, 0).value(), id);
  EXPECT_EQ(flag(), std::nullopt);
  // quote() turns an SQL NULL into the text NULL, which tells a cleared binding from an empty
  // string. The call before passed no project over the stored "proj-1".
  EXPECT_EQ(raw().one("SELECT quote(quillory_project_id) FROM sources"), "NULL");

  // An absent project id is allowed but an empty one is not, and 201 characters are too many. The
  // last row claims epoch 9 while the state is still at 0.
  const struct {
    const char* name;
    std::string path;
    std::optional<std::string> project;
    std::uint64_t epoch;
    std::string error;
  } refusals[] = {
      {"not registered", "/other.fdx", std::nullopt, 0, "source is no longer linked"},
      {"project id too long", "/a.fdx", std::string(201, 'p'), 0, "Invalid parameter name: project id exceeds limits"},
      {"empty project id", "/a.fdx", std::string(), 0, "Invalid parameter name: project id exceeds limits"},
      {"stale epoch", "/a.fdx", std::nullopt, 9, "stale account transition"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    // Passes true for the pause flag on purpose: if a refusal came only after the flag was
    // written, flag() would read "1" below.
    EXPECT_EQ(sources::update_source_settings(state_, c.path, c.project, settings(kPaused), true, c.epoch).error(),
              c.error);
    EXPECT_EQ(flag(), std::nullopt);
  }
}

// Removal stops the watcher before it deletes the row, so a failed delete has to start the watcher
// again. The three parts cover a restart that works, a restart that fails, and a stop that fails
// before the store is touched.
TEST_F(RegistryCommands, RemovalStopsTheWatcherAndHandsItBackWhenTheStoreFails) {
  add(play_);
  ASSERT_TRUE(hooks_.start_watcher(app_, play_, 0).ok());
  // Makes the delete itself fail inside SQLite with a known message, which the command must pass
  // on unchanged.
  raw().exec("CREATE TRIGGER keep BEFORE DELETE ON sources BEGIN SELECT RAISE(ABORT, 'store refused'); END");
  EXPECT_EQ(sources::remove_source(app_, state_, hooks_, play_, 0).error(), "store refused");
  // The same epoch as before shows that the watcher went back to its former owner.
  EXPECT_EQ(watched(), std::vector<std::string>{play_ + "@0"});
  EXPECT_EQ(state_.parse_generations.current(play_), 1u);

  // A restart that fails too says so.
  auto failing = hooks_;
  // Only the restart is replaced. The stop hook is still the real one, so the watcher really ends
  // and the registry is left empty afterwards.
  failing.start_watcher = [](host::AppHandle&, const std::string&, std::uint64_t) -> Result<void> {
    return Err{"no watcher today"};
  };
  EXPECT_EQ(sources::remove_source(app_, state_, failing, play_, 0).error(),
            "store refused; watcher could not be restored, retry or restart Quillory");
  EXPECT_EQ(watched(), std::vector<std::string>{});

  // A watcher that cannot be stopped keeps the source.
  ASSERT_TRUE(hooks_.start_watcher(app_, play_, 0).ok());
  auto stuck = hooks_;
  stuck.stop_watcher = [](host::AppHandle&, const std::string&, std::uint64_t) -> Result<bool> {
    return Err{"registry poisoned"};
  };
  // With the trigger gone a delete would succeed, so the row that survives below can only be due
  // to the failed stop.
  raw().exec("DROP TRIGGER keep");
  EXPECT_EQ(sources::remove_source(app_, state_, stuck, play_, 0).error(), "registry poisoned");
  EXPECT_EQ(raw().one("SELECT count(*) FROM sources"), "1");
}

// The watcher is started at epoch 0 and the removal is asked for at epoch 1, so the row goes while
// the watcher, which belongs to the earlier owner, stays.
TEST_F(RegistryCommands, RemovalLeavesAWatcherOfAnotherOwnerAndEverySettingOfTheSourceGoes) {
  ASSERT_TRUE(hooks_.start_watcher(app_, play_, 0).ok());
  ASSERT_TRUE(state_.begin_account_transition().ok());  // the epoch is now 1
  add(play_);
  const std::string id = store().sources().source_id_for_canonical_path(play_).value().value();
  // Plants one value under each per-source prefix, so a prefix the removal forgets would show up
  // as a leftover row.
  for (auto prefix : db::kPerSourceSettingPrefixes) {
    ASSERT_TRUE(store().settings().set_setting(store().scoped_source_setting_key(prefix, id), "1").ok());
  }
  // This key is built from the path, not from the source id, so the loop above does not cover it.
  // Its value differs from "1" and is matched separately below.
  ASSERT_TRUE(store().settings().set_setting("offline_queue:" + play_, "[]").ok());

  // An outdated epoch is refused before anything is deleted: the next call still finds the row and
  // answers true.
  EXPECT_EQ(sources::remove_source(app_, state_, hooks_, play_, 0).error(), "stale account transition");
  EXPECT_EQ(sources::remove_source(app_, state_, hooks_, play_, 1).value(), true);
  EXPECT_EQ(watched(), std::vector<std::string>{play_ + "@0"});
  EXPECT_EQ(raw().one("SELECT count(*) FROM settings WHERE value_json IN ('1', '[]')"), "0");
  // Not registered: false, and its watcher stays stopped.
  ASSERT_EQ(hooks_.stop_watcher(app_, play_, 0).value(), true);
  // Started at epoch 1 so that it belongs to the caller of the next removal and may be stopped by
  // it.
  ASSERT_TRUE(hooks_.start_watcher(app_, play_, 1).ok());
  EXPECT_EQ(sources::remove_source(app_, state_, hooks_, play_, 1).value(), false);
  EXPECT_EQ(watched(), std::vector<std::string>{});
}

TEST_F(RegistryCommands, LegacyImportChecksEveryEntryFirstAndWritesOnlyWhatIsNew) {
  auto* log = test_support::LogCapture::get();
  ASSERT_NE(log, nullptr);
  add("/bound.fdx", "stored-proj");
  add("/unbound.fdx");
  const auto entry = [](std::string path, std::optional<std::string> project,
                        std::optional<db::SourceSettings> s = std::nullopt) {
    return sources::LegacySourceEntry{std::move(path), std::move(project), std::move(s)};
  };

  // One bad entry refuses them all, wherever it stands.
  EXPECT_EQ(
      sources::import_legacy_sources(state_, {entry("/new.fdx", "p"), entry("/x.fdx", std::string(201, 'p'))}).error(),
      "Invalid parameter name: project id exceeds limits");
  // Valid but for its title, so the refusal comes from the settings limit and not from the project
  // id.
  db::SourceSettings too_long = settings(kPaused);
  too_long.title = std::string(201, 't');
  EXPECT_EQ(
      sources::import_legacy_sources(state_, {entry("/new.fdx", "p"), entry("/x.fdx", std::nullopt, too_long)}).error(),
      "Invalid parameter name: source settings exceed limits");
  // Still the two rows added above. "/new.fdx" was valid and came first in both lists, yet was not
  // written, so checking is finished before writing starts.
  EXPECT_EQ(raw().one("SELECT count(*) FROM sources"), "2");

  // Empties the capture, so that the next take() returns only what the import below logs.
  log->take();
  // "/bound.fdx" keeps its stored project but takes the settings. "/unbound.fdx" gets nothing from
  // the blank project and "p-2" from the next entry. "/new.fdx" is created, then bound to "p-3".
  // The empty path is skipped. Three sources end up changed by six entries.
  EXPECT_EQ(sources::import_legacy_sources(state_,
                                           {entry("/bound.fdx", "entry-proj", settings(kPaused)),
                                            entry("/unbound.fdx", "  "), entry("/unbound.fdx", "p-2"),
                                            entry("/new.fdx", std::nullopt), entry("/new.fdx", "p-3"), entry("", "p")})
                .value(),
            3u);
  EXPECT_EQ(log->take(), std::vector<std::string>{"INFO quillory_companion::commands::sources "
                                                  "event=sources.legacy_import written_count=3 entry_count=6"});
  // The display name "new" comes from the file name of the imported path. The other two rows were
  // added without one, and the import leaves them so.
  EXPECT_EQ(raw().rows("SELECT canonical_path, quillory_project_id, display_name FROM sources ORDER BY canonical_path"),
            (std::vector<std::string>{"/bound.fdx|stored-proj|NULL", "/new.fdx|p-3|new", "/unbound.fdx|p-2|NULL"}));
  EXPECT_EQ(store().sources().source_settings("/bound.fdx").value()->settings, settings(kPaused));
}

// An entry is either an object, where only the path is required and null equals absent, or an
// array of exactly three elements in fixed order. The error texts are compared whole.
TEST(LegacyEntryReader, ShapesItTakesAndRefuses) {
  const struct {
    const char* text;
    std::optional<sources::LegacySourceEntry> entry;
    std::string error;
  } cases[] = {
      {R"({"path":"/a"})", sources::LegacySourceEntry{"/a", std::nullopt, std::nullopt}, ""},
      {R"({"path":"/a","projectId":null,"settings":null})",
       sources::LegacySourceEntry{"/a", std::nullopt, std::nullopt}, ""},
      {R"(["/a","p",null])", sources::LegacySourceEntry{"/a", "p", std::nullopt}, ""},
      {R"(["/a","p"])", std::nullopt, "invalid length 2, expected struct LegacySourceEntry with 3 elements"},
      {R"({"projectId":"p"})", std::nullopt, "missing field `path`"},
      {R"({"path":"/a","path":"/b"})", std::nullopt, "duplicate field `path`"},
      {R"({"path":"/a","title":"x"})", std::nullopt,
       "unknown field `title`, expected one of `path`, `projectId`, `settings`"},
      {R"({"path":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"("/a")", std::nullopt, "invalid type: string \"/a\", expected struct LegacySourceEntry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = support::json_strict::parse(c.text);
    // Errors of the parser and of the reader end up in the same result, so a row need not say
    // which of the two refuses its text.
    auto read = parsed ? sources::read_legacy_entry(*parsed) : Result<sources::LegacySourceEntry>(Err{parsed.error()});
    if (c.entry) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, *c.entry);
    } else {
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

}  // namespace
