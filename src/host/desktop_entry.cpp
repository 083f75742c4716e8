#include "host/desktop_entry.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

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

}  // namespace host::desktop_entry
