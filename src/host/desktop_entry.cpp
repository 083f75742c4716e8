#include "host/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include "support/unique_fd.hpp"

namespace host::desktop_entry {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> xdg_dir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') return fs::path(v);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home) / fallback;
  return std::nullopt;
}

Result<void> write_file(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return Err{"WriteFailed: cannot write " + tmp};
  }
  fs::rename(tmp, path, ec);
  if (ec) return Err{"WriteFailed: " + ec.message()};
  return {};
}

// Runs a program with arguments (no shell); its error output on failure.
Result<void> run(const std::vector<std::string>& argv) {
  std::vector<char*> c_argv;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  g_autofree gchar* err_out = nullptr;
  gint status = 0;
  g_autoptr(GError) error = nullptr;
  const gboolean ok = g_spawn_sync(nullptr, c_argv.data(), nullptr,
                                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                                   nullptr, nullptr, &err_out, &status, &error);
  if (!ok) return Err{"SpawnFailed: " + argv[0] + ": " + (error != nullptr ? error->message : "cannot run")};
  if (!g_spawn_check_wait_status(status, nullptr)) {
    return Err{"ToolFailed: " + argv[0] + ": " + (err_out != nullptr ? err_out : "")};
  }
  return {};
}

constexpr const char* kAutostartName = "quillory-companion.desktop";
constexpr const char* kHandlerName = "quillory-companion-handler.desktop";

}  // namespace

std::string exec_quote(std::string_view arg) {
  // Plain arguments stay bare: simple readers of Exec lines (xdg-open's own
  // fallback among them) do not understand quotes.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`=%";
  if (!arg.empty() && arg.find_first_of(reserved) == std::string_view::npos) return std::string(arg);
  // Inside double quotes the Exec rules escape " ` $ and \ with a backslash;
  // the entry's string syntax then doubles every backslash; % is written %%.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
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

bool autostart_enabled() {
  const auto f = autostart_file();
  std::error_code ec;
  return !f.empty() && fs::exists(f, ec);
}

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
  fs::remove(f, ec);
  if (ec) return Err{ec.message()};
  return {};
}

fs::path scheme_handler_file() {
  auto dir = xdg_dir("XDG_DATA_HOME", ".local/share");
  return dir ? *dir / "applications" / kHandlerName : fs::path();
}

Result<void> register_url_schemes(const std::vector<std::string>& schemes) {
  const auto f = scheme_handler_file();
  if (f.empty()) return Err{"NoDirectory: no data directory"};
  const auto exe = current_executable();
  if (exe.empty()) return Err{"NoExecutable: cannot find the running executable"};
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  auto w = write_file(f,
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
  if (!w.ok()) return w;
  if (auto r = run({"update-desktop-database", f.parent_path().string()}); !r.ok()) return r;
  for (const auto& s : schemes) {
    if (auto r = run({"xdg-mime", "default", kHandlerName, "x-scheme-handler/" + s}); !r.ok()) return r;
  }
  return {};
}

namespace {

void keep_pid(GDesktopAppInfo*, GPid pid, gpointer out) { *static_cast<GPid*>(out) = pid; }

void reap(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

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
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  GError* error = nullptr;
  if (!G_IS_DESKTOP_APP_INFO(app)) {
    if (!g_app_info_launch_uris(app, &uris, nullptr, &error)) return Err{gio_failure(error)};
    return {};
  }
  GPid pid = 0;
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
  if (ended.valid()) {
    pollfd ready{ended.get(), POLLIN, 0};
    while (::poll(&ready, 1, static_cast<int>(watch.count())) < 0 && errno == EINTR) {
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                              : "signal " + std::to_string(WTERMSIG(status));
    return Err{"the browser quit at once (" + how + ")"};
  }
  g_child_watch_add(pid, reap, nullptr);
  return {};
}

}  // namespace host::desktop_entry
