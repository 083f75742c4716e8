/*
 * Finds a newer release in a JSON manifest and replaces the installed program with it. check
 * fetches the manifest, compares versions and returns a FoundUpdate; download_and_install judges
 * that update's signed comment, streams the package into a PendingFile, verifies the bytes read
 * back and renames the file over the installed one. The order matters: refusals that need no
 * network come first, and the installed file is replaced only after verification. Both steps
 * compare versions, first the manifest's and then the signed one.
 */
#include "updates/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "host/config.hpp"
#include "host/deployment.hpp"
#include "support/build_info.hpp"
#include "support/hash.hpp"
#include "support/json_strict.hpp"
#include "support/unique_fd.hpp"
#include "updates/minisign.hpp"

namespace updates {

namespace {

using json = nlohmann::ordered_json;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Semantic-version precedence of two pre-release texts (each non-empty).
int compare_pre(std::string_view a, std::string_view b) {
  // Cuts off the identifier before the next dot and moves past that dot: "rc.2" yields "rc" and
  // leaves "2".
  auto next = [](std::string_view& s) {
    const auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    s.remove_prefix(dot == std::string_view::npos ? s.size() : dot + 1);
    return id;
  };
  auto numeric = [](std::string_view id) {
    return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
  };
  while (!a.empty() && !b.empty()) {
    const std::string_view x = next(a), y = next(b);
    const bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      // Without leading zeros the longer number is the larger, so nothing is converted and nothing
      // can overflow: "9" against "10" is decided here, "10" against "12" by the text comparison
      // below.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    }
    if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.empty() && b.empty()) return 0;
  // The shared identifiers were all equal, so the longer list ranks higher: "rc" is below "rc.1".
  return a.empty() ? -1 : 1;
}

std::optional<host::SemVer> semver(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  host::SemVer v;
  if (!host::parse_semver(text, v)) return std::nullopt;
  return v;
}

bool digits(std::string_view s, std::size_t at, std::size_t n) {
  // The bounds test lets release_date ask about positions beyond the end of a short text.
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// A read-only view of a file's bytes.
class Mapping {
 public:
  // Takes over a mapping made by mmap and unmaps it once, which is why copying is ruled out. A
  // null pointer stands for an empty file.
  Mapping(void* data, std::size_t size) : data_(data), size_(size) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  std::string_view bytes() const { return {static_cast<const char*>(data_), data_ != nullptr ? size_ : 0}; }

 private:
  void* data_;
  std::size_t size_;
};

Err write_error(std::string_view reason) { return Err{"cannot write the update: " + std::string(reason)}; }

// The new program being written beside the installed one. It has no name
// (O_TMPFILE) until it is complete and verified, so a process killed midway
// leaves nothing behind; where the file system cannot do that, a hidden name
// is used and removed again on every failure.
class PendingFile {
 public:
  // Works in the target's own directory, because linkat and renameat cannot cross file systems.
  // The open directory descriptor is kept, and the file's names are later resolved against it.
  static Result<PendingFile> create(const std::filesystem::path& dir, const std::string& target_name) {
    PendingFile f;
    f.target_name_ = target_name;
    f.dir_ = support::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!f.dir_.valid()) return write_error(errno_text(errno));
    f.fd_ = support::UniqueFd(::openat(f.dir_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!f.fd_.valid()) {
      // Only these errors, which open gives where O_TMPFILE is not supported, lead to the named
      // file; others, such as a full disk or missing permission, are returned.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return write_error(errno_text(errno));
      f.name_ = f.fresh_name();
      // O_EXCL refuses a name that already exists, so this never opens some other file.
      f.fd_ = support::UniqueFd(::openat(f.dir_.get(), f.name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!f.fd_.valid()) {
        // With the name cleared the destructor will not unlink a file this object did not create.
        f.name_.clear();
        return write_error(errno_text(errno));
      }
    }
    return f;
  }

  PendingFile(PendingFile&& o) noexcept = default;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  ~PendingFile() {
    // A file without a name vanishes with its last descriptor, so only a named one has to be
    // removed.
    if (!name_.empty() && dir_.valid()) ::unlinkat(dir_.get(), name_.c_str(), 0);
  }

  Result<void> append(std::string_view bytes) {
    if (const auto ec = support::write_all(fd_.get(), bytes)) return write_error(ec.message());
    return {};
  }

  // The bytes as written, read back from the file itself.
  Result<std::unique_ptr<Mapping>> map() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return write_error(errno_text(errno));
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file gets a Mapping without memory.
    if (size == 0) return std::make_unique<Mapping>(nullptr, 0);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
    if (data == MAP_FAILED) return write_error(errno_text(errno));
    return std::make_unique<Mapping>(data, size);
  }

  // Flushes the bytes, gives the file its name and renames it over the
  // installed one; the old file stays in place until that rename.
  Result<void> replace_target(mode_t mode) {
    // The file was created with mode 0600 and gets its final mode here. Mode and data are flushed
    // before the rename, so that a crash does not leave the program's name on a half-written file.
    if (::fchmod(fd_.get(), mode) != 0 || ::fsync(fd_.get()) != 0) return write_error(errno_text(errno));
    if (name_.empty()) {
      const std::string name = fresh_name();
      // Linking through /proc with AT_SYMLINK_FOLLOW gives an O_TMPFILE file a name without the
      // privilege that linking by bare descriptor can need.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      if (::linkat(AT_FDCWD, self.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return write_error(errno_text(errno));
      }
      // Recorded once the link exists, so the destructor removes it if the rename fails.
      name_ = name;
    }
    if (::renameat(dir_.get(), name_.c_str(), dir_.get(), target_name_.c_str()) != 0) {
      return write_error(errno_text(errno));
    }
    // After the rename this name is gone, and clearing it leaves the destructor nothing to unlink.
    // If the fsync below fails, the error is returned with the new program already in place.
    name_.clear();
    // The rename itself must survive a power cut.
    if (::fsync(dir_.get()) != 0) return write_error(errno_text(errno));
    return {};
  }

 private:
  PendingFile() = default;

  std::string fresh_name() const {
    unsigned char random[8] = {};
    // When random bytes cannot be had, the process id fills the eight bytes instead. A name that
    // is already taken makes O_EXCL or linkat fail rather than overwrite a file.
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      const auto pid = static_cast<std::uint64_t>(::getpid());
      std::memcpy(random, &pid, sizeof random);
    }
    std::uint64_t v = 0;
    std::memcpy(&v, random, sizeof v);
    return "." + target_name_ + ".update-" + support::hash::hex16(v);
  }

  support::UniqueFd dir_;
  support::UniqueFd fd_;
  std::string target_name_;
  std::string name_;  // the file's name in dir_, while it has one of its own
};

std::string without_v(std::string_view version) {
  if (!version.empty() && version[0] == 'v') version.remove_prefix(1);
  return std::string(version);
}

// The signed comment names this program and exactly the offered version,
// and that version is newer than the running one.
Result<void> check_signed_release(const Settings& settings, const FoundUpdate& update,
                                  const minisign::Signature& signature) {
  // The manifest's version is only a claim, and this ties it to the signed text. A genuine
  // signature for another program, or for an older release offered under a higher number, is
  // refused here.
  auto release = signed_release(signature.trusted_comment);
  if (!release.ok()) return Err{release.error()};
  if (release->file != settings.program_name) {
    return Err{"update signature is for " + release->file + ", not " + settings.program_name};
  }
  // The text itself, not only its precedence: "1.0.0+a" and "1.0.0+b" are two builds.
  if (without_v(release->version) != without_v(update.version)) {
    return Err{"update signature is for version " + release->version + ", not " + update.version};
  }
  const auto order = compare_versions(release->version, settings.current_version);
  if (!order || *order <= 0) {
    return Err{"update version " + release->version + " is not newer than " + settings.current_version};
  }
  return {};
}

Result<std::filesystem::path> installed_program(const Settings& settings) {
  std::error_code ec;
  if (settings.install_path) {
    // canonical resolves symbolic links, so the later rename replaces the real file and not a link
    // to it.
    auto path = std::filesystem::canonical(*settings.install_path, ec);
    if (ec) return Err{"cannot find the installed program: " + ec.message()};
    return path;
  }
  std::string running = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return Err{"cannot find the installed program: " + ec.message()};
  // After an earlier install in this run the kernel names the replaced file
  // so; the path itself now holds the newer program, which is what to replace.
  constexpr std::string_view kReplaced = " (deleted)";
  if (running.ends_with(kReplaced)) running.resize(running.size() - kReplaced.size());
  return std::filesystem::path(running);
}

}  // namespace

Settings release_settings() {
  Settings s;
  s.release_origin = host::deployment::kReleaseOrigin;
  s.public_key = host::deployment::kUpdatePubkey;
  s.current_version = support::build_info::kVersion;
  s.target = support::build_info::kUpdateTarget;
  return s;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto x = semver(a), y = semver(b);
  if (!x || !y) return std::nullopt;
  // The first difference decides, in order of weight: 1.10.0 is above 1.9.9 because the minor
  // number 10 beats 9.
  const unsigned long parts[3][2] = {{x->major, y->major}, {x->minor, y->minor}, {x->patch, y->patch}};
  for (const auto& [p, q] : parts) {
    if (p != q) return p < q ? -1 : 1;
  }
  // A pre-release ranks below its release.
  if (x->pre.empty() || y->pre.empty()) {
    // Equal numbers without a pre-release on either side are a tie; otherwise 1.2.0 ranks above
    // 1.2.0-rc.1.
    if (x->pre.empty() == y->pre.empty()) return 0;
    return x->pre.empty() ? 1 : -1;
  }
  return compare_pre(x->pre, y->pre);
}

std::optional<std::string> release_date(std::string_view s) {
  // YYYY-MM-DD, 'T' (or 't' or ' '), hh:mm:ss, optional fraction, then 'Z' or ±hh:mm.
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) {
    return std::nullopt;
  }
  // Index 19 is the first after the seconds. For a time ending in "12:34:56.789Z" the dot is at
  // 19, the digits at 20 to 22 and "Z" at 23; the result drops the fraction and writes the offset
  // as "+00:00".
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == from) return std::nullopt;
  }
  std::string offset;
  const std::string_view rest = s.substr(i);
  if (rest == "Z" || rest == "z") {
    offset = "+00:00";
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest, 1, 2) && rest[3] == ':' &&
             digits(rest, 4, 2)) {
    offset = std::string(rest);
  } else {
    return std::nullopt;
  }
  return std::string(s.substr(0, 10)) + " " + std::string(s.substr(11, 8)) + " " + offset;
}

Result<SignedRelease> signed_release(std::string_view comment) {
  std::optional<std::string> version, file;
  bool version_twice = false, file_twice = false;
  // Splits at spaces and tabs and passes over unknown fields: "timestamp:1 file:app version:1.2.0"
  // gives file "app" and version "1.2.0".
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    comment.remove_prefix(end == std::string_view::npos ? comment.size() : end);
    auto take = [&](std::string_view key, std::optional<std::string>& slot, bool& twice) {
      if (!field.starts_with(key)) return;
      // A repeated key makes the comment ambiguous, so it is remembered and refused below instead
      // of letting the last value win.
      if (slot) twice = true;
      slot = std::string(field.substr(key.size()));
    };
    take("version:", version, version_twice);
    take("file:", file, file_twice);
  }
  if (!version || version_twice || !semver(*version)) return Err{"update signature names no version"};
  if (!file || file_twice || file->empty()) return Err{"update signature names no file"};
  return SignedRelease{std::move(*version), std::move(*file)};
}

Result<std::optional<FoundUpdate>> check(const Settings& settings, const std::string& manifest_url) {
  auto text = https_get_text(manifest_url, settings.trust, kManifestMaxBytes);
  if (!text.ok()) return Err{text.error()};
  // A key given twice is refused rather than read one way here and another on the page.
  auto parsed = support::json_strict::parse(*text);
  if (!parsed.ok() || !parsed->is_object()) return Err{"update manifest is not valid JSON"};
  json manifest = std::move(parsed).value();

  const auto version_it = manifest.find("version");
  if (version_it == manifest.end() || !version_it->is_string()) return Err{"update manifest has no valid version"};
  const std::string version = version_it->get<std::string>();
  const auto order = compare_versions(version, settings.current_version);
  if (!order) return Err{"update manifest has no valid version"};
  // Only strictly newer: an equal or older manifest (a replay) offers nothing.
  if (*order <= 0) return std::optional<FoundUpdate>{};

  // Stays null when "platforms" or the target's entry is absent or not an object, so these cases
  // share one error.
  const json* entry = nullptr;
  if (const auto p = manifest.find("platforms"); p != manifest.end() && p->is_object()) {
    if (const auto e = p->find(settings.target); e != p->end() && e->is_object()) entry = &*e;
  }
  if (entry == nullptr) return Err{"update manifest has no build for " + settings.target};
  const auto url = entry->find("url");
  if (url == entry->end() || !url->is_string() || !is_https_url(url->get<std::string>())) {
    return Err{"update package url must use https"};
  }
  const auto signature = entry->find("signature");
  if (signature == entry->end() || !signature->is_string()) {
    return Err{"update manifest entry for " + settings.target + " has no signature"};
  }

  FoundUpdate found;
  found.current_version = settings.current_version;
  found.version = version;
  if (const auto d = manifest.find("pub_date"); d != manifest.end() && d->is_string()) {
    // Date and notes are optional: a date of another form leaves the field empty and does not fail
    // the check.
    found.date = release_date(d->get<std::string>());
  }
  if (const auto n = manifest.find("notes"); n != manifest.end() && n->is_string()) {
    found.body = n->get<std::string>();
  }
  found.url = url->get<std::string>();
  found.signature = signature->get<std::string>();
  // Moved last, because `entry`, `url` and `signature` point into the manifest and had to be read
  // first.
  found.raw_json = std::move(manifest);
  return std::optional<FoundUpdate>(std::move(found));
}

Result<void> download_and_install(const Settings& settings, const FoundUpdate& update, const Progress& progress) {
  // Everything that can be refused without the network is refused first.
  auto key = minisign::parse_public_key(settings.public_key);
  if (!key.ok()) return Err{key.error()};
  auto signature = minisign::parse_signature(update.signature);
  if (!signature.ok()) return Err{signature.error()};
  // What the signature vouches for is judged before anything is fetched.
  if (auto comment = minisign::verify_trusted_comment(*key, *signature); !comment.ok()) return comment;
  if (auto release = check_signed_release(settings, update, *signature); !release.ok()) return release;
  auto target = installed_program(settings);
  if (!target.ok()) return Err{target.error()};
  // This result is also kept for its permission bits, which the new file receives at the end.
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) return Err{"cannot find the installed program: " + errno_text(errno)};
  if (!S_ISREG(st.st_mode)) return Err{"cannot find the installed program: not a regular file"};

  // Until replace_target runs, a failing return drops the unfinished file and leaves the installed
  // one as it was.
  auto pending = PendingFile::create(target->parent_path(), target->filename().string());
  if (!pending.ok()) return Err{pending.error()};
  const Sink sink{[&](std::optional<std::uint64_t> length) {
                    if (progress.started) progress.started(length);
                  },
                  [&](std::string_view chunk) -> Result<void> {
                    // Writing comes before reporting, so progress counts only stored bytes; a
                    // failed write stops the transfer and becomes the answer of https_get.
                    if (auto w = pending->append(chunk); !w.ok()) return w;
                    if (progress.chunk) progress.chunk(chunk.size());
                    return {};
                  }};
  if (auto got = https_get(update.url, settings.trust, kPackageMaxBytes, sink); !got.ok()) return got;
  // Marks the end of the download only; verification and replacement can still fail after it.
  if (progress.finished) progress.finished();

  auto bytes = pending->map();
  if (!bytes.ok()) return Err{bytes.error()};
  // Checks the bytes read back through the same open file that is then put in place, so a fault in
  // writing them is caught as well.
  if (auto verified = minisign::verify(*key, *signature, (*bytes)->bytes()); !verified.ok()) return verified;
  // The mask keeps the permission, set-user-id, set-group-id and sticky bits of the old program
  // and drops the file type.
  return pending->replace_target(st.st_mode & 07777);
}

}  // namespace updates
