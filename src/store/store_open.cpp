#include "store/store_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "store/db_health.hpp"
#include "store/db_journal.hpp"
#include "store/db_settings.hpp"
#include "support/unique_fd.hpp"

namespace db {
namespace {

// A very large store is not read whole at every start: a check that runs
// out of time lets the file through.
constexpr auto kQuickCheckLimit = std::chrono::milliseconds(2000);
// Side files of an SQLite database that belong to its content.
constexpr std::string_view kSideFiles[] = {"-journal", "-wal", "-shm"};
// How many dated names are tried when a kept file of the same second exists.
constexpr int kNameAttempts = 100;

bool is_damage(const Error& e) {
  if (e.kind() != Error::Kind::Sqlite) return false;
  const int primary = e.code() & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool is_read_only(const Error& e) { return e.kind() == Error::Kind::Sqlite && (e.code() & 0xff) == SQLITE_READONLY; }

std::string damage_reason(const Error& e) {
  return (e.code() & 0xff) == SQLITE_NOTADB ? "not_a_database" : "malformed";
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the folder (or the file, when it exists) refuses writing.
std::optional<std::string> read_only_reason(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  for (const std::string& target : {dir, path}) {
    if (target == path && !exists(path)) continue;
    if (::access(target.c_str(), W_OK) == 0) continue;
    const int e = errno;
    if (e == EROFS || e == EACCES || e == EPERM) return std::string(std::strerror(e));
  }
  return std::nullopt;
}

// Renames without replacing anything at `to`; false with errno set.
bool move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  return ::unlink(from.c_str()) == 0;
}

// A file that exists, is not empty and does not begin with SQLite's header
// is no database; caught before SQLite opens it, which would first discard
// (or play back) a journal beside it.
bool lacks_sqlite_header(const std::string& path) {
  constexpr std::string_view kHeader("SQLite format 3\0", 16);
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  char head[16];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return false;  // empty: SQLite makes it a new store
  return got < sizeof head || std::string_view(head, got) != kHeader;
}

OpenedStore fault(const std::string& path, StoreFault kind, std::string detail, std::string kept = {}) {
  return OpenedStore{std::nullopt, StoreReport{kind, path, std::move(kept), std::move(detail)}};
}

// Moves the damaged file (and its side files) aside and makes a fresh store.
OpenedStore keep_damaged(const std::string& path, std::chrono::system_clock::time_point now, std::string reason) {
  const std::string dated = damaged_path(path, now);
  std::string kept;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string candidate = attempt == 0 ? dated : dated + "-" + std::to_string(attempt);
    if (move_no_replace(path, candidate)) {
      kept = candidate;
      break;
    }
    if (errno != EEXIST) break;
  }
  if (kept.empty()) {
    return fault(path, StoreFault::Unavailable, "cannot keep the damaged store: " + std::string(std::strerror(errno)));
  }
  for (std::string_view side : kSideFiles) {
    const std::string from = path + std::string(side);
    if (exists(from)) (void)move_no_replace(from, kept + std::string(side));
  }
  auto fresh = Db::open(path);
  if (!fresh) return fault(path, StoreFault::KeptDamaged, fresh.error().display(), kept);
  const auto at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  nlohmann::ordered_json record;
  record["kept"] = std::filesystem::path(kept).filename().string();
  record["reason"] = reason;
  record["at"] = at;
  (void)fresh->settings().set_setting(kStoreDamageKeptKey, record.dump());
  // The journal keeps the fact for the support bundle; the file's name and
  // reason stay in the setting above, as the journal holds codes only.
  (void)fresh->journal().insert_diagnostic_event("diagnostics", kStoreDamaged, at);
  return OpenedStore{std::move(fresh).value(), StoreReport{StoreFault::KeptDamaged, path, kept, std::move(reason)}};
}

}  // namespace

std::string_view fault_name(StoreFault fault) {
  switch (fault) {
    case StoreFault::None: return "ok";
    case StoreFault::KeptDamaged: return "kept_damaged";
    case StoreFault::NewerVersion: return "newer_version";
    case StoreFault::ReadOnly: return "read_only";
    case StoreFault::Unavailable: return "unavailable";
  }
  return "unavailable";
}

std::string damaged_path(const std::string& path, std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return path + ".damaged-" + std::string(stamp, n);
}

OpenedStore open_store(const std::string& path, std::chrono::system_clock::time_point now) {
  if (auto why = read_only_reason(path)) return fault(path, StoreFault::ReadOnly, *why);
  if (lacks_sqlite_header(path)) return keep_damaged(path, now, "not_a_database");
  auto opened = Db::open(path);
  if (!opened) {
    const Error& e = opened.error();
    if (is_damage(e)) return keep_damaged(path, now, damage_reason(e));
    if (is_read_only(e)) return fault(path, StoreFault::ReadOnly, e.display());
    return fault(path, StoreFault::Unavailable, e.display());
  }
  auto checked = opened->health().passes_quick_check(kQuickCheckLimit);
  if (!checked || !*checked) {
    if (checked || is_damage(checked.error())) {
      // Closed before it is moved: nothing of this run writes to it again.
      std::optional<Db> closing(std::move(opened).value());
      closing.reset();
      return keep_damaged(path, now, checked ? "failed_check" : damage_reason(checked.error()));
    }
    return fault(path, StoreFault::Unavailable, checked.error().display());
  }
  auto missing = opened->health().missing_shape();
  if (!missing) return fault(path, StoreFault::Unavailable, missing.error().display());
  if (!missing->empty()) return fault(path, StoreFault::NewerVersion, "no such column: " + missing->front());
  return OpenedStore{std::move(opened).value(), StoreReport{StoreFault::None, path, {}, {}}};
}

}  // namespace db
