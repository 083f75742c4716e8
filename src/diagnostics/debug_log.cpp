#include "diagnostics/debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "diagnostics/diagnostics.hpp"
#include "support/app_dirs.hpp"
#include "support/build_info.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace fs = std::filesystem;

namespace diagnostics::debug_log {

FileLogger LOGGER;

namespace {
// Set once during setup, read from any thread afterwards.
std::once_flag g_path_once;
std::atomic<const fs::path*> g_path{nullptr};

std::string system_error_text(int err) { return std::strerror(err); }
}  // namespace

namespace {
// The length of the UTF-8 sequence a lead byte begins (1 for anything that
// begins none), within what is left of the text.
std::size_t sequence_length(unsigned char lead, std::size_t left) {
  const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(n, left);
}

// Appends `text` with control characters and the other line breaks (U+0085
// and the rest of the C1 controls, U+2028, U+2029) written as escapes, so
// that a logged value cannot end its line and forge the next in any reader.
// Stops before the character whose piece would take what it appended past
// `limit` bytes; returns how many bytes of `text` went in.
std::size_t append_escaped(std::string& line, std::string_view text,
                           std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t written = 0;
  std::size_t i = 0;
  std::string escape;
  while (i < text.size()) {
    const auto at = [&](std::size_t k) -> unsigned char {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    const unsigned char u = at(0);
    std::size_t used = 1;
    escape.clear();
    if (u == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) {
      escape = "\\u00";
      escape += kHex[at(1) >> 4];
      escape += kHex[at(1) & 0xf];
      used = 2;
    } else if (u == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) {
      escape = at(2) == 0xA8 ? "\\u2028" : "\\u2029";
      used = 3;
    } else if (u == '\n') {
      escape = "\\n";
    } else if (u == '\r') {
      escape = "\\r";
    } else if (u == '\t') {
      escape = "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      escape = "\\x";
      escape += kHex[u >> 4];
      escape += kHex[u & 0xf];
    } else {
      used = sequence_length(u, text.size() - i);
    }
    const std::string_view piece = escape.empty() ? text.substr(i, used) : std::string_view(escape);
    if (written + piece.size() > limit) break;
    line += piece;
    written += piece.size();
    i += used;
  }
  return i;
}

// The message, escaped, up to kMaxMessageBytes, then how much was left out.
void append_capped(std::string& line, std::string_view message) {
  const std::size_t taken = append_escaped(line, message, kMaxMessageBytes);
  if (taken < message.size()) line += " [" + std::to_string(message.size() - taken) + " more bytes]";
}

// A line that would take the file past the cap first makes it the one ".1"
// file (replacing an older one), and a new file starts. Held across the
// check and the write: two threads must not both find room and together
// pass the cap, nor both rotate and lose the older half.
std::mutex g_write_mu;
// True when `fd` no longer names the file at `path`.
bool rotate_if_full(const fs::path& path, int fd, std::size_t adding) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) + adding <= kMaxBytes) return false;
  // Nothing to gain from moving an empty file aside.
  if (st.st_size == 0) return false;
  // Another process may have rotated since: only the file still at `path` moves.
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino) return true;
  fs::path older = path;
  older += ".1";
  (void)::rename(path.c_str(), older.c_str());
  return true;
}

support::UniqueFd open_log(const fs::path& path) {
  return support::UniqueFd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, support::app_dirs::kPrivateFileMode));
}

void append_line(const fs::path& path, std::string_view target, std::string_view level, std::string_view message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());

  std::string line;
  line.reserve(std::min(message.size(), kMaxMessageBytes) + target.size() + 64);
  line += std::to_string(ms);
  line += " [";
  line += level;
  line += "] ";
  append_escaped(line, target);
  line += ": ";
  append_capped(line, message);
  line += '\n';

  // One append-mode open and one write per line, so a line is never split
  // between two writers.
  std::lock_guard lock(g_write_mu);
  support::UniqueFd fd = open_log(path);
  if (!fd.valid()) return;
  if (rotate_if_full(path, fd.get(), line.size())) {
    fd = open_log(path);
    if (!fd.valid()) return;
  }
  (void)support::write_all(fd.get(), line);
}
}  // namespace

bool env_switch_on(const char* value) {
  if (value == nullptr) return false;
  const std::string_view raw(value);
  if (!support::text::is_valid_utf8(raw)) return false;
  const std::string v = support::text::ascii_lower(support::text::trim_unicode_whitespace(raw));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool switched_on(const char* env_value, std::span<const std::string> args, bool persisted) {
  if (env_switch_on(env_value)) return true;
  for (const auto& arg : args) {
    if (arg == kFlag) return true;
  }
  return persisted;
}

std::optional<fs::path> log_path() {
  const fs::path* p = g_path.load(std::memory_order_acquire);
  if (p == nullptr) return std::nullopt;
  return *p;
}

void init(const std::optional<fs::path>& data_dir, std::span<const std::string> args) {
  if (!switched_on(std::getenv(std::string(kEnvVar).c_str()), args, is_persisted_enabled(data_dir))) return;
  const fs::path dir = data_dir.value_or(fs::path("."));
  (void)support::app_dirs::create_private_dir(dir);

  bool first = false;
  std::call_once(g_path_once, [&] {
    g_path.store(new fs::path(dir / kFileName), std::memory_order_release);
    first = true;
  });
  if (!first) return;

  logging::set_sink(&LOGGER);
  logging::set_max_level(logging::LevelFilter::Debug);
  // The build id looks like a secret to the redaction, but support needs it
  // readable, and this line carries nothing of the user's.
  append_line(*log_path(), "debug_log", "INFO",
              std::string("debug log started: build=") + support::build_info::kBuildId +
                  " os=" + support::build_info::kOs);
}

void write_line(std::string_view target, std::string_view level, std::string_view message) {
  const fs::path* path = g_path.load(std::memory_order_acquire);
  if (path == nullptr) return;
  append_line(*path, target, level, redact(message, false));
}

bool is_persisted_enabled(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return false;
  std::error_code ec;
  return fs::exists(*data_dir / kMarkerName, ec);
}

Result<void> set_persisted_enabled(const std::optional<fs::path>& data_dir, bool enabled) {
  if (!data_dir) return Err{"could not resolve the app data directory"};
  const fs::path marker = *data_dir / kMarkerName;
  if (enabled) {
    if (auto ec = support::app_dirs::create_private_dir(*data_dir)) return Err{ec.message()};
    support::UniqueFd fd(
        ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, support::app_dirs::kPrivateFileMode));
    if (!fd.valid()) return Err{system_error_text(errno)};
    return {};
  }
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return Err{system_error_text(errno)};
  return {};
}

bool FileLogger::enabled(logging::Level, std::string_view) const {
  return g_path.load(std::memory_order_acquire) != nullptr;
}

void FileLogger::log(const logging::Record& record) {
  if (!enabled(record.level, record.target)) return;
  write_line(record.target, logging::level_name(record.level), record.message);
}

}  // namespace diagnostics::debug_log
