/*
 * Writes and removes the program's desktop entries, finds and sets the handler of URL schemes, and
 * opens addresses. Paths come from the XDG variables with a fallback under HOME, and both kinds of
 * entry go through one helper that writes and then renames. Registering looks for an installed
 * launcher of the running executable, reads each scheme's handler, makes a plan for each, and only
 * then writes, sets defaults, removes and refreshes, in that order. Opening launches through GIO
 * and watches the child briefly before leaving it to GLib. Nothing is cached between calls: the
 * file system and the desktop's settings hold the state.
 */
#include "host/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include "support/unique_fd.hpp"

namespace host::desktop_entry {

namespace fs = std::filesystem;

namespace {

// A relative value counts as unset and gives way to the fallback under HOME. Without an absolute
// HOME either there is no directory, which callers turn into an empty path or leave out of their
// list.
std::optional<fs::path> xdg_dir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') return fs::path(v);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home) / fallback;
  return std::nullopt;
}

Result<void> write_file(const fs::path& path, const std::string& content) {
  std::error_code ec;
  // The result is not checked here: if the directory is missing, opening the temporary file below
  // fails and reports it.
  fs::create_directories(path.parent_path(), ec);
  // The temporary file sits beside its target, so the rename stays within one directory and
  // replaces an old entry in one step; a reader does not meet a half-written one.
  const auto tmp = path.string() + ".tmp";
  {
    // The inner scope closes the stream before the file is renamed.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return Err{"WriteFailed: cannot write " + tmp};
  }
  fs::rename(tmp, path, ec);
  if (ec) return Err{"WriteFailed: " + ec.message()};
  return {};
}

// Runs a program with arguments (no shell); its output, or its error output
// on failure.
Result<std::string> run(const std::vector<std::string>& argv) {
  std::vector<char*> c_argv;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  // The vector must end in a null pointer; the others borrow from argv, which outlives this
  // blocking call.
  c_argv.push_back(nullptr);
  g_autofree gchar* out = nullptr;
  g_autofree gchar* err_out = nullptr;
  gint status = 0;
  g_autoptr(GError) error = nullptr;
  const gboolean ok = g_spawn_sync(nullptr, c_argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                                   &err_out, &status, &error);
  if (!ok) return Err{"SpawnFailed: " + argv[0] + ": " + (error != nullptr ? error->message : "cannot run")};
  // The spawn can succeed and the tool still fail: a nonzero exit or a death by signal lands here,
  // with what the tool wrote to its error output.
  if (!g_spawn_check_wait_status(status, nullptr)) {
    return Err{"ToolFailed: " + argv[0] + ": " + (err_out != nullptr ? err_out : "")};
  }
  return std::string(out != nullptr ? out : "");
}

std::string scheme_type(const std::string& scheme) { return "x-scheme-handler/" + scheme; }

// $XDG_DATA_HOME, then $XDG_DATA_DIRS (relative entries are ignored, as the
// base-directory rules say).
std::vector<fs::path> data_dirs() {
  std::vector<fs::path> dirs;
  if (auto home = xdg_dir("XDG_DATA_HOME", ".local/share")) dirs.push_back(*home);
  const char* v = std::getenv("XDG_DATA_DIRS");
  const std::string list = v != nullptr && v[0] != '\0' ? v : "/usr/local/share/:/usr/share/";
  std::size_t start = 0;
  // Empty and relative pieces are dropped: "/a::b:/c" gives /a and /c. The last piece has no
  // colon, so its end is clamped to the list's size, and the step past it ends the loop.
  while (start <= list.size()) {
    const auto end = std::min(list.find(':', start), list.size());
    const std::string dir = list.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') dirs.emplace_back(dir);
    start = end + 1;
  }
  return dirs;
}

// Whether the entry at `path` runs `exe` and declares every scheme.
bool launches_for(const fs::path& path, const fs::path& exe, const std::vector<std::string>& schemes) {
  g_autoptr(GKeyFile) entry = g_key_file_new();
  if (!g_key_file_load_from_file(entry, path.c_str(), G_KEY_FILE_NONE, nullptr)) return false;
  g_autofree gchar* exec = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
  if (exec == nullptr) return false;
  // The key file reader has already undone the string escapes, so what is left is split by quoting
  // rules. Only the first word matters here; field codes such as %u are ignored.
  g_auto(GStrv) argv = nullptr;
  if (!g_shell_parse_argv(exec, nullptr, &argv, nullptr)) return false;
  g_autofree gchar* program = g_find_program_in_path(argv[0]);
  std::error_code ec;
  // Compares the files themselves rather than their paths, so an Exec line that names a symbolic
  // link to the executable still matches.
  if (program == nullptr || !fs::equivalent(program, exe, ec)) return false;
  g_auto(GStrv) types = g_key_file_get_string_list(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE,
                                                   nullptr, nullptr);
  if (types == nullptr) return false;
  for (const auto& s : schemes) {
    if (!g_strv_contains(types, scheme_type(s).c_str())) return false;
  }
  return true;
}

// Compares the tool's answer, less its trailing newline, with the two entry names. An empty answer
// means that no default is set, which is not an error.
Result<SchemeHandler> current_handler(const std::string& scheme) {
  auto out = run({"xdg-mime", "query", "default", scheme_type(scheme)});
  if (!out.ok()) return Err{out.error()};
  std::string name = *out;
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return SchemeHandler::kNone;
  if (name == kHandlerName) return SchemeHandler::kRunTimeEntry;
  if (name == kLauncherName) return SchemeHandler::kInstalledLauncher;
  return SchemeHandler::kAnother;
}

constexpr const char* kAutostartName = "quillory-companion.desktop";

}  // namespace

std::string exec_quote(std::string_view arg) {
  // Plain arguments stay bare: simple readers of Exec lines (xdg-open's own
  // fallback among them) do not understand quotes.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`=%";
  if (!arg.empty() && arg.find_first_of(reserved) == std::string_view::npos) return std::string(arg);
  // Inside double quotes the Exec rules escape " ` $ and \ with a backslash;
  // the entry's string syntax then doubles every backslash; % is written %%.
  std::string quoted = "\"";
  // First pass, the quoting: $5 becomes "\$5", quotes included.
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // Second pass, the entry's string syntax: "\$5" becomes "\\$5". It has to come second so that
  // the backslashes just added are doubled too; a single backslash in the argument ends up as
  // four.
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

fs::path current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path autostart_file() {
  auto dir = xdg_dir("XDG_CONFIG_HOME", ".config");
  return dir ? *dir / "autostart" / kAutostartName : fs::path();
}

// Only the file's presence counts; its contents are not read.
bool autostart_enabled() {
  const auto f = autostart_file();
  std::error_code ec;
  return !f.empty() && fs::exists(f, ec);
}

// The path of the running executable is fixed in the entry, so enabling again from another place
// rewrites it.
Result<void> enable_autostart() {
  const auto f = autostart_file();
  if (f.empty()) return Err{"NoDirectory: no configuration directory"};
  const auto exe = current_executable();
  if (exe.empty()) return Err{"NoExecutable: cannot find the running executable"};
  return write_file(f,
                    "[Desktop Entry]\n"
                    "Type=Application\n"
                    "Version=1.0\n"
                    "Name=Quillory Companion\n"
                    "Comment=Starts Quillory Companion at login\n"
                    "Exec=" +
                        exec_quote(exe.string()) +
                        "\n"
                        "StartupNotify=false\n"
                        "Terminal=false\n");
}

Result<void> disable_autostart() {
  const auto f = autostart_file();
  if (f.empty()) return Err{"NoDirectory: no configuration directory"};
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  fs::remove(f, ec);
  if (ec) return Err{ec.message()};
  return {};
}

fs::path scheme_handler_file() {
  auto dir = xdg_dir("XDG_DATA_HOME", ".local/share");
  return dir ? *dir / "applications" / kHandlerName : fs::path();
}

std::optional<fs::path> installed_launcher(const std::vector<std::string>& schemes) {
  const auto exe = current_executable();
  if (exe.empty()) return std::nullopt;
  // A launcher that runs another copy or lacks a scheme is passed over, and the search goes on in
  // the next directory.
  for (const auto& dir : data_dirs()) {
    const auto entry = dir / "applications" / kLauncherName;
    if (launches_for(entry, exe, schemes)) return entry;
  }
  return std::nullopt;
}

SchemePlan plan_scheme_handler(bool installed, SchemeHandler current) {
  SchemePlan plan;
  if (installed) {
    plan.remove_entry = true;
    // The run-time entry is about to be removed, so a default that names it has to move; any other
    // default stays.
    if (current == SchemeHandler::kRunTimeEntry) plan.take_default = kLauncherName;
    return plan;
  }
  plan.write_entry = true;
  // The installed launcher hands a link to this program as well (one
  // instance per app id), so it keeps the default; another program's is the
  // user's choice.
  if (current == SchemeHandler::kNone) plan.take_default = kHandlerName;
  return plan;
}

namespace {

// One entry serves all the schemes, each adding an item such as x-scheme-handler/quillory; to the
// MimeType list. The %u is appended outside exec_quote, which would double its percent sign and
// make it plain text.
Result<void> write_handler_entry(const fs::path& f, const std::vector<std::string>& schemes) {
  const auto exe = current_executable();
  if (exe.empty()) return Err{"NoExecutable: cannot find the running executable"};
  std::string mime;
  for (const auto& s : schemes) mime += scheme_type(s) + ";";
  return write_file(f,
                    "[Desktop Entry]\n"
                    "Type=Application\n"
                    "Name=Quillory Companion\n"
                    "Exec=" +
                        exec_quote(exe.string()) +
                        " %u\n"
                        "Terminal=false\n"
                        "NoDisplay=true\n"
                        "MimeType=" +
                        mime + "\n");
}

Result<void> done(Result<std::string> r) {
  if (!r.ok()) return Err{r.error()};
  return {};
}

}  // namespace

Result<void> register_url_schemes(const std::vector<std::string>& schemes) {
  const auto f = scheme_handler_file();
  if (f.empty()) return Err{"NoDirectory: no data directory"};
  const bool installed = installed_launcher(schemes).has_value();
  std::error_code ec;
  // Installed, the desktop is asked nothing unless a build-tree run left its
  // entry (so an installed program needs no xdg-utils).
  if (installed && !fs::exists(f, ec)) return {};
  // Every handler is queried before anything is changed, so a failed query leaves the entry and
  // the defaults as they were.
  std::vector<std::pair<std::string, SchemePlan>> plans;
  for (const auto& s : schemes) {
    auto current = current_handler(s);
    if (!current.ok()) return Err{current.error()};
    plans.emplace_back(s, plan_scheme_handler(installed, *current));
  }
  // Tells whether at least one scheme's plan asks for a step; the entry is a single file, so it is
  // written or removed once for all of them.
  const auto any = [&](bool SchemePlan::*step) {
    return std::any_of(plans.begin(), plans.end(), [&](const auto& p) { return p.second.*step; });
  };
  bool entries_changed = false;
  if (any(&SchemePlan::write_entry)) {
    if (auto w = write_handler_entry(f, schemes); !w.ok()) return w;
    entries_changed = true;
  }
  // Runs after the entry is written and before an old one is removed, so that a default is not
  // pointed at a file that is missing.
  for (const auto& [scheme, plan] : plans) {
    if (!plan.take_default) continue;
    if (auto r = done(run({"xdg-mime", "default", *plan.take_default, scheme_type(scheme)})); !r.ok()) return r;
  }
  // The removal returns false when there was no file, and the database is then not refreshed for
  // it.
  if (any(&SchemePlan::remove_entry) && fs::remove(f, ec)) entries_changed = true;
  if (entries_changed) return done(run({"update-desktop-database", f.parent_path().string()}));
  return {};
}

namespace {

void keep_pid(GDesktopAppInfo*, GPid pid, gpointer out) { *static_cast<GPid*>(out) = pid; }

void reap(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

// Takes over the error and frees it, so the caller must not use its pointer afterwards.
std::string gio_failure(GError* error) {
  std::string text = error != nullptr ? error->message : "failed to open url";
  g_clear_error(&error);
  return text;
}

}  // namespace

Result<void> open_with_default_handler(const std::string& uri, std::chrono::milliseconds watch) {
  g_autofree char* scheme = g_uri_parse_scheme(uri.c_str());
  if (scheme == nullptr) return Err{"not an address: " + uri};
  g_autoptr(GAppInfo) app = g_app_info_get_default_for_uri_scheme(scheme);
  if (app == nullptr) return Err{std::string("no application is registered for ") + scheme + " addresses"};
  // A list of one node on the stack that borrows the address's text; there is nothing to free.
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  GError* error = nullptr;
  // Only a desktop entry can report the process it starts; other kinds are launched without a
  // watch.
  if (!G_IS_DESKTOP_APP_INFO(app)) {
    if (!g_app_info_launch_uris(app, &uris, nullptr, &error)) return Err{gio_failure(error)};
    return {};
  }
  GPid pid = 0;
  // Without the do-not-reap flag GLib would detach the child, and waitpid below could not read its
  // exit status.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
  if (!g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(app), &uris, nullptr, flags, nullptr, nullptr,
                                                 keep_pid, &pid, &error)) {
    return Err{gio_failure(error)};
  }
  // Started through D-Bus: no process of ours to watch.
  if (pid <= 0) return {};
  // The launcher GIO runs execs the browser in the same process, so a command
  // that cannot run ends it at once as surely as a browser that refuses to.
  const support::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // The descriptor becomes readable when the process ends, so the poll returns then or when the
  // time is up. If none could be opened, the status is checked at once without waiting.
  if (ended.valid()) {
    pollfd ready{ended.get(), POLLIN, 0};
    while (::poll(&ready, 1, static_cast<int>(watch.count())) < 0 && errno == EINTR) {
    }
  }
  int status = 0;
  // WNOHANG gives 0 for a child still running, which falls through to the watch below. A child
  // collected here must not be watched as well, since its pid may already belong to another
  // process.
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                              : "signal " + std::to_string(WTERMSIG(status));
    return Err{"the browser quit at once (" + how + ")"};
  }
  // The child outlived the watch. GLib collects it when it ends, from the default main context, so
  // no zombie stays behind while that loop runs.
  g_child_watch_add(pid, reap, nullptr);
  return {};
}

}  // namespace host::desktop_entry
