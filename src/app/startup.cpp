#include "app/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/command_table.hpp"
#include "app/mini_window/floating.hpp"
#include "app/notice.hpp"
#include "app/tray.hpp"
#include "diagnostics/debug_log.hpp"
#include "diagnostics/log_event.hpp"
#include "diagnostics/logging.hpp"
#include "diagnostics/panic_handler.hpp"
#include "host/config.hpp"
#include "store/db.hpp"
#include "store/store_open.hpp"
#include "support/app_dirs.hpp"
#include "support/build_info.hpp"
#include "support/thread_start.hpp"
#include "sync/offline_queue_store.hpp"
#include "updates/commands.hpp"
#include "watching/watch_registry.hpp"

namespace app::startup {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr auto kWatcherStopLimit = std::chrono::seconds(1);

struct ContextJob {
  std::function<host::Config()> build;
  std::optional<host::Config> config;
  bool panicked = false;
};

void* build_context(void* data) {
  const support::SignalStack signal_stack;
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->config = job->build ? job->build() : host::build_config();
  } catch (...) {
    diagnostics::panic_handler::report_exception(std::current_exception());
    job->panicked = true;
  }
  return nullptr;
}

// The configuration, built on a thread of its own with an 8 MiB stack.
host::Config context_on_own_thread(std::function<host::Config()> build) {
  ContextJob job;
  job.build = std::move(build);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) diagnostics::panic_handler::fatal("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (job.panicked) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.config);
}

// The store at `path`, kept aside when damaged (store_open.hpp), told in
// the log; a handle that opens has its offline queues swept before any
// command can reach it. Opened `again` (a store command found none), only a
// kept file and the success are logged, not each failure of every command.
db::OpenedStore open_store_at(const std::string& path, bool again) {
  auto opened = db::open_store(path, std::chrono::system_clock::now());
  const db::StoreReport& report = opened.report;
  const bool told = !again || report.fault == db::StoreFault::KeptDamaged;
  if (told && report.fault != db::StoreFault::None &&
      diagnostics::logging::enabled(diagnostics::logging::Level::Error)) {
    std::string line = "failed to open companion metadata db: file=" + diagnostics::log_event::path_id(path) +
                       " kind=" + std::string(db::fault_name(report.fault));
    if (!report.kept_path.empty()) line += " kept=" + diagnostics::log_event::path_id(report.kept_path);
    diagnostics::logging::error(diagnostics::logging::kRootTarget, line);
  }
  if (again && opened.db && diagnostics::logging::enabled(diagnostics::logging::Level::Info)) {
    diagnostics::logging::info(diagnostics::logging::kRootTarget,
                               "event=store.reopened file=" + diagnostics::log_event::path_id(path));
  }
  // Only a store found sound (or made fresh) is tuned: a kept or newer
  // file must stay as it is.
  if (opened.db) {
    opened.db->tune_for_saves();
    (void)syncing::purge_persisted_offline_queue_content(*opened.db);
  }
  return opened;
}

}  // namespace

std::optional<std::string> information_request(std::span<const std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      return std::string(
          "Usage: quillory-companion [--debug-log] [quillory://...]\n"
          "\n"
          "Quillory Companion watches your manuscripts and shows the findings of Quillory.\n"
          "\n"
          "Options:\n"
          "  --debug-log  write a debug log for this launch\n"
          "  --help       show this help and exit\n"
          "  --version    show the version and exit\n");
    }
    if (args[i] == "--version" || args[i] == "-V") {
      return std::string("Quillory Companion ") + support::build_info::kVersion + "\n";
    }
  }
  return std::nullopt;
}

std::string prepare_store(AppState& state) {
  const auto data_dir = support::app_dirs::app_data_dir();
  std::filesystem::path dir = data_dir.value_or(std::filesystem::path("."));
  (void)support::app_dirs::create_private_dir(dir);
  // Whatever modes an earlier version (or the umask) left, the program's
  // folders are the user's alone from here on; "." is not the program's.
  for (const auto& own : {data_dir, support::app_dirs::app_config_dir(), support::app_dirs::app_cache_dir()}) {
    if (own) support::app_dirs::make_private_tree(*own);
  }
  diagnostics::panic_handler::remove_legacy_crash_log_at(dir.string());

  const std::string path = (dir / "companion.sqlite3").string();
  auto opened = open_store_at(path, false);
  auto guard = state.db.lock();
  if (!guard) return dir.string();
  if (auto opening = state.store_opening.lock()) {
    (*opening)->report = std::move(opened.report);
    // A store that could not be opened now is opened again by the first
    // store command that finds none.
    (*opening)->open = [path] { return open_store_at(path, true); };
  }
  if (opened.db) **guard = std::move(opened.db);
  return dir.string();
}

Result<void> setup(host::Shell& shell, AppState& state, std::span<const std::string> args) {
  diagnostics::debug_log::init(support::app_dirs::app_data_dir(), args);
  diagnostics::logging::info(diagnostics::logging::kRootTarget, "event=app.started");
  shell.register_url_schemes();
  if (auto tray = tray::setup_tray(shell.app()); !tray.ok()) return tray;
  prepare_store(state);
  notice::mark_started();
  floating::reopen_if_enabled(shell.app());
  return {};
}

void run(int argc, char** argv, Options options) {
  diagnostics::panic_handler::setup_panic_handler();
  const std::vector<std::string> args(argv, argv + argc);
  // Answered here, before any window or hand-over to a running instance.
  if (auto info = information_request(args)) {
    std::fputs(info->c_str(), stdout);
    std::fflush(stdout);
    std::_Exit(0);
  }
  auto state = std::make_shared<AppState>();
  host::Config config = context_on_own_thread(std::move(options.build_config));

  // Lives until the process ends; never destroyed (see below).
  auto* shell = new host::Shell(std::move(config), std::move(options.acl), std::move(options.shell));
  manage(shell->app(), state);
#if QC_SELF_UPDATE
  updates::updater::manage(shell->app(), updates::release_settings());
#endif
  command_table::register_all(shell->router().commands());
  command_table::register_plugins(shell->router().plugins());
  if (options.extra_commands) options.extra_commands(shell->router().commands());
  shell->on_setup([state, args, after = std::move(options.after_setup)](host::Shell& s) {
    if (auto r = setup(s, *state, args); !r.ok()) diagnostics::panic_handler::fatal(r.error());
    if (after) after(s);
  });
  shell->on_exit([state] {
    // Watchers stop first (each gets at most what is left of one second), so
    // none is still sending when the marker says the session ended cleanly.
    watching::stop_all_watchers(state->watchers, std::chrono::steady_clock::now() + kWatcherStopLimit);
    // Closed before the marker goes, so a clean session never leaves an
    // open transaction behind.
    state::close_store(*state);
    (void)diagnostics::panic_handler::mark_session_clean();
  });
  const int status = shell->run(argc, argv);
  // Nothing else of ours runs at exit: a watcher thread that outlived its
  // second may still hold the shared state, so it is left to the operating
  // system with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace app::startup
