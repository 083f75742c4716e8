/*
 * Gives shell tests an application handle over a real SQLite store in a temporary directory, with
 * doubles in place of the event sink and the windows. A test drives app code through the handle,
 * then compares the sink's events and the window log with what it expects. SetUp has to fill the
 * store slot and attach the state and the windows before a test body uses the handle. An operation
 * on a window reaches the log when that window is open, so an expected log also says which windows
 * were open.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"
#include "host/app_handle.hpp"
#include "host/windows.hpp"
#include "store/db.hpp"
#include "store/db_settings.hpp"

namespace shell_test {

using json = nlohmann::ordered_json;

// Events as the page would receive them: target window, name, payload.
class RecordingSink : public host::EventSink {
 public:
  void deliver(const std::string& window, const std::string& event, const json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back(json::array({window, event, payload}));
    }
    // The lock is released first, so a woken waiter can take it at once.
    arrived_.notify_all();
  }
  std::vector<json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events once there are `count` of them (sent from any thread), or
  // those there are when `limit` passes first.
  std::vector<json> wait_for(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    // The wait also ends at once if enough events are already there. Its result is dropped, so a
    // caller tells a timeout by a size below count.
    arrived_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<json> events_;
};

// Window operations written down in order, over a set of existing labels.
class RecordingWindows : public host::Windows {
 public:
  bool exists(const std::string& label) override {
    std::lock_guard l(mu_);
    return open_.contains(label);
  }
  void create(const host::WindowConfig& w, const host::WindowExtras& e) override {
    std::lock_guard l(mu_);
    // A second create for an open label changes neither the log nor the last extras.
    if (open_.insert(w.label).second) {
      log_.push_back("create " + w.label);
      last_extras_ = e;
    }
  }
  // erase gives 0 for a label that is not open, so closing twice is logged once.
  void destroy(const std::string& label) override { record("destroy", label, open_.erase(label) > 0); }
  void show(const std::string& label) override { record("show", label, open_.contains(label)); }
  void hide(const std::string& label) override { record("hide", label, open_.contains(label)); }
  void unminimize(const std::string& label) override { record("unminimize", label, open_.contains(label)); }
  void minimize(const std::string& label) override { record("minimize", label, open_.contains(label)); }
  void reveal_minimized(const std::string& label) override { record("reveal_minimized", label, open_.contains(label)); }
  void focus(const std::string& label) override { record("focus", label, open_.contains(label)); }
  std::optional<bool> is_focused(const std::string& label) override {
    std::lock_guard l(mu_);
    if (!open_.contains(label)) return std::nullopt;
    return focused_ == label;
  }
  bool listening(const std::string& label, const std::string& event) override {
    std::lock_guard l(mu_);
    return listened_.contains(label + " " + event);
  }
  host::DisplayBackend display_backend() override { return backend_; }
  std::vector<host::MonitorInfo> monitors() override { return monitors_; }
  // With no primary monitor, current monitor or outer position, code under test can place a window
  // only by the list given to set_monitors.
  std::optional<host::MonitorInfo> primary_monitor() override { return std::nullopt; }
  std::optional<host::MonitorInfo> current_monitor(const std::string&) override { return std::nullopt; }
  std::optional<host::Point> outer_position(const std::string&) override { return std::nullopt; }
  void on_close_requested(const std::string& label, std::function<void()> handler) override {
    std::lock_guard l(mu_);
    close_handlers_[label] = std::move(handler);
  }
  void on_moved(const std::string&, std::function<void()>) override {}
  // Written down instead of ending the test process.
  void exit(int code) override { record("exit", std::to_string(code), true); }

  // Opens a window without a log entry, so the log holds just what the code under test did.
  void add(const std::string& label) {
    std::lock_guard l(mu_);
    open_.insert(label);
  }
  void set_focused(const std::string& label) { focused_ = label; }
  void set_listening(const std::string& label, const std::string& event) {
    std::lock_guard l(mu_);
    listened_.insert(label + " " + event);
  }
  void set_monitors(std::vector<host::MonitorInfo> m) { monitors_ = std::move(m); }
  void set_backend(host::DisplayBackend backend) { backend_ = backend; }
  std::vector<std::string> take_log() {
    std::lock_guard l(mu_);
    // Emptied on reading, so each call covers the operations since the one before.
    return std::exchange(log_, {});
  }
  std::optional<host::WindowExtras> last_extras() {
    std::lock_guard l(mu_);
    return last_extras_;
  }
  std::function<void()> close_handler(const std::string& label) {
    std::lock_guard l(mu_);
    // An unknown label yields an empty function, which tests false and must not be called.
    return close_handlers_[label];
  }

 private:
  void record(const std::string& op, const std::string& label, bool happened) {
    std::lock_guard l(mu_);
    if (happened) log_.push_back(op + " " + label);
  }

  std::mutex mu_;
  std::set<std::string> open_;
  std::set<std::string> listened_;  // "label event"
  std::string focused_;
  std::vector<std::string> log_;
  std::vector<host::MonitorInfo> monitors_;
  host::DisplayBackend backend_ = host::DisplayBackend::x11;
  std::optional<host::WindowExtras> last_extras_;
  std::map<std::string, std::function<void()>> close_handlers_;
};

// An application handle with shared state over a real store in a temporary
// directory, recorded events and recorded windows.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(path_.string());
    // A failure here is fatal in SetUp, so googletest skips the test body.
    ASSERT_TRUE(opened.ok());
    *state_->db.lock().value() = std::move(opened).value();
    app::manage(app_, state_);
    app_.set_windows(&windows_);
  }
  // Empties the slot but keeps the state. After this get() gives nullopt, while set(), del() and
  // set_scope() still need a store.
  void drop_store() { state_->db.lock().value()->reset(); }
  // A failed assertion returns from this helper, not from the calling test.
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE((*state_->db.lock().value())->settings().set_setting(key, value).ok());
  }
  void del(const std::string& key) { ASSERT_TRUE((*state_->db.lock().value())->settings().delete_setting(key).ok()); }
  std::optional<std::string> get(const std::string& key) {
    auto locked = state_->db.lock();
    auto& slot = *locked.value();
    if (!slot) return std::nullopt;
    auto v = slot->settings().get_setting(key);
    return v.ok() ? v.value() : std::nullopt;
  }
  void set_scope(std::optional<std::string> scope) {
    (*state_->db.lock().value())->set_account_scope(std::move(scope));
  }

  // Order matters: path_ is built from dir_, and app_ from sink_. Destruction runs backwards, so
  // app_ goes before the windows, sink and state it uses, and the directory goes last.
  test_support::TempDir dir_;
  std::filesystem::path path_ = dir_ / "companion.sqlite3";
  std::shared_ptr<app::AppState> state_ = std::make_shared<app::AppState>();
  RecordingSink sink_;
  RecordingWindows windows_;
  host::AppHandle app_{sink_};
};

}  // namespace shell_test
