// The update check, install and identity against a loopback HTTPS release
// server, with packages signed by a throwaway minisign key; in a build
// without the self-updater, the plain answers of its commands.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "helpers/child_process.hpp"
#include "helpers/https_server.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/test_driver.hpp"
#include "updates/commands.hpp"
#include "updates/install_id.hpp"

namespace {

using host::json;
using test_support::HttpResponse;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

#if QC_SELF_UPDATE

// Joined to the server's origin, these are both the routes that the test server answers and the
// addresses that channel_endpoint has to produce.
constexpr const char* kStable = "/companion/stable/latest.json";
constexpr const char* kBeta = "/companion/beta/latest.json";
constexpr const char* kPackage = "/pkg/quillory-companion";

// Encodes with the standard alphabet and padding. The length macro counts the terminating NUL as
// well: 3 input bytes give a buffer of 5 and, after the resize, a string of 4.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The shell exits with 0 when it can resolve the command.
bool have_minisign() { return std::system("command -v minisign >/dev/null 2>&1") == 0; }

// A macro rather than a function because GTEST_SKIP returns from the function it stands in; inside
// a helper it would leave the helper and the test would run on.
#define REQUIRE_MINISIGN() \
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed (tools/ensure-deps.sh test installs it)"

// The trusted comment of a release of version 0.1.25, as the release steps write it.
constexpr const char* kReleaseComment = "version:0.1.25 file:quillory-companion";

// A minisign key pair made for one test.
class SigningKey {
 public:
  // -W makes the key without a password. Signing could not ask for one, since run() gives the
  // command an empty standard input.
  SigningKey() { run("minisign -G -W -p k.pub -s k.key"); }
  // Encodes the whole key file, its comment line included, and not just the line that holds the
  // key.
  std::string public_key() const { return base64(read_file(dir_ / "k.pub")); }
  // The signature file over `bytes` in Base64, as a manifest carries it.
  std::string sign(std::string_view bytes, bool legacy = false, const std::string& comment = kReleaseComment) const {
    // The Base64 goes around the complete signature text, so its line breaks survive inside a JSON
    // string.
    return base64(signature_file(bytes, legacy, comment));
  }
  // Returns the plain signature text, which a test can edit before encoding it. Each call
  // overwrites m and m.minisig in the key's directory, so the returned string is what remains of
  // an earlier signature. The comment is put between single quotes in a shell command and must not
  // contain one itself.
  std::string signature_file(std::string_view bytes, bool legacy = false,
                             const std::string& comment = kReleaseComment) const {
    write_file(dir_ / "m", bytes);
    // With -l minisign makes the legacy signature over the bytes themselves; without it, the bytes
    // are hashed first and the hash is signed.
    run("minisign -S -s k.key -m m -t '" + comment + "'" + (legacy ? " -l" : ""));
    return read_file(dir_ / "m.minisig");
  }

 private:
  // Changes into the key's directory first, so the commands can use bare file names. A failing
  // command throws here, which stops the test at its cause instead of at a later comparison of
  // empty signatures.
  void run(const std::string& cmd) const {
    const std::string full = "cd '" + dir_.path().string() + "' && " + cmd + " </dev/null >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  TempDir dir_;
};

// The release server: answers from a table of paths, 404 elsewhere.
class Release {
 public:
  // A second call for the same path replaces the earlier answer, which lets one server go through
  // a whole table of cases. The lock pairs with the one in answer(), which the server reaches
  // through its callback.
  void serve(const std::string& path, HttpResponse r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  void serve_json(const std::string& path, const json& j) { serve(path, HttpResponse{200, {}, j.dump()}); }
  // An empty path gives the bare origin, the form that the release origin setting takes.
  std::string url(const std::string& path) const { return server_.origin() + path; }
  std::vector<std::string> paths() const { return server_.paths(); }
  const test_support::TestPki& pki() const { return pki_; }

 private:
  // Returns a copy made under the lock, so a later serve() cannot change an answer that is still
  // being sent.
  HttpResponse answer(const std::string& path) {
    std::lock_guard lock(mu_);
    const auto it = routes_.find(path);
    return it == routes_.end() ? HttpResponse{404, {}, "not found"} : it->second;
  }
  test_support::TestPki pki_;
  std::mutex mu_;
  std::map<std::string, HttpResponse> routes_;
  // Declared last on purpose: the callback uses the mutex and the routes, and the server takes the
  // certificates, so these have to exist before it starts and outlive it when the members are
  // destroyed in reverse order.
  test_support::HttpsServer server_{pki_, [this](const std::string& path) { return answer(path); }};
};

// Builds a manifest with one build, for linux-x86_64. A signature of nullopt leaves the key out,
// while an empty string stays in as an empty value. The two are refused at different points: the
// first by the check, the second by the install.
json manifest(const std::string& version, const std::string& url, std::optional<std::string> signature) {
  json platform = {{"url", url}};
  if (signature) platform["signature"] = *signature;
  return {{"version", version},
          {"notes", "Fixes"},
          {"pub_date", "2026-12-01T12:00:00Z"},
          {"platforms", {{"linux-x86_64", platform}}}};
}

// Keeps delivered events in the order of arrival, so tests can check the order as well as the
// content.
struct Events : host::EventSink {
  struct Event {
    std::string window, name;
    json payload;
  };
  void deliver(const std::string& window, const std::string& event, const json& payload) override {
    std::lock_guard lock(mu);
    seen.push_back({window, event, payload});
  }
  std::mutex mu;
  std::vector<Event> seen;
};

// The commands' side: shared state and the calls as the dispatcher makes them.
// The replies as the page reads them.
struct Commands {
  // manage() places the updater state in the app, and updater() fetches it from there, so this has
  // to run before a command is called. The members it needs are already built, since it runs in
  // the constructor's body.
  explicit Commands(updates::Settings settings) { updates::updater::manage(app, std::move(settings)); }
  Result<json> check(const std::string& channel) {
    const std::string name = "check_update_for_channel";
    return read(updates::updater::check_update_for_channel(call(name), channel, updater()));
  }
  // Takes the rid that a check on the same object returned, because the found update is looked up
  // in this app's state.
  Result<json> install(std::uint32_t rid) {
    const std::string name = "plugin:updater|download_and_install";
    return read(updates::updater::download_and_install(call(name), rid, "updater:progress", updater()));
  }
  // An error keeps its text. A success is turned into JSON, so a test can tell "no update" (null)
  // from a found update (an object).
  static Result<json> read(host::Reply reply) {
    if (!reply.ok()) return Err{reply.error()};
    return host::reply_value(std::move(reply).value());
  }
  std::shared_ptr<updates::updater::Updater> updater() { return app.state<updates::updater::Updater>(); }
  host::Call call(const std::string& name) { return host::Call{app, name, window, payload}; }

  Events events;
  // Built from the event sink, so the sink has to be declared before it.
  host::AppHandle app{events};
  const std::string window = "main";
  const host::Payload payload{json::object()};
};

// Describes a program of version 0.1.24 that asks the given test server. The check tests pass an
// empty public key, which works because a check offers an update without verifying its signature.
updates::Settings settings_for(const Release& release, const std::string& public_key,
                               std::optional<fs::path> install = std::nullopt) {
  updates::Settings s;
  s.release_origin = release.url("");
  s.public_key = public_key;
  s.current_version = "0.1.24";
  s.target = "linux-x86_64";
  s.install_path = std::move(install);
  // The server's certificate comes from the test's own authority. Without this file the TLS
  // connection is refused, as the untrusted certificate case shows.
  s.trust.test_ca_file = release.pki().ca();
  return s;
}

TEST(UpdateChannel, OnlyStableAndBetaExactly) {
  const std::string origin = "https://releases.example";
  EXPECT_EQ(*updates::updater::channel_endpoint(origin, "stable"), origin + kStable);
  EXPECT_EQ(*updates::updater::channel_endpoint(origin, "beta"), origin + kBeta);

  // This server has no routes, but it still records the paths asked for, so a request made before
  // the channel name was judged would show up at the end.
  Release release;
  Commands c(settings_for(release, ""));
  // Names are compared as they stand: no trimming, no change of case and no default for an empty
  // name.
  for (const std::string channel : {"Beta", "", "STABLE", "stable ", "nightly"}) {
    SCOPED_TRACE(channel);
    EXPECT_EQ(updates::updater::channel_endpoint(origin, channel).error(), "unsupported release channel");
    EXPECT_EQ(c.check(channel).error(), "unsupported release channel");
  }
  EXPECT_TRUE(release.paths().empty());  // refused before the network
}

TEST(UpdateCheck, OffersOnlyStrictlyNewerVersions) {
  Release release;
  Commands c(settings_for(release, ""));
  struct Case {
    std::string version;
    bool offered;
  };
  // The order is that of semantic versions. 0.1.25-beta.1 comes before 0.1.25 but is still above
  // the running 0.1.24, so it is offered; 0.1.24-rc.1 comes before 0.1.24 and is not. A leading v
  // is accepted.
  const Case cases[] = {
      {"0.1.25", true},  {"0.2.0", true},   {"0.1.25-beta.1", true}, {"v0.1.25", true},
      {"0.1.24", false}, {"0.1.23", false}, {"0.1.24-rc.1", false},  {"0.0.99", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version);
    const json m = manifest(k.version, release.url(kPackage), "c2ln");
    release.serve_json(kStable, m);
    auto r = c.check("stable");
    ASSERT_TRUE(r.ok()) << r.error();
    // Having nothing newer is a normal answer, null, and not an error.
    if (!k.offered) {
      EXPECT_TRUE(r->is_null());
      continue;
    }
    ASSERT_TRUE(r->is_object());
    std::vector<std::string> keys;
    for (const auto& [key, _] : r->items()) keys.push_back(key);
    // The comparison of vectors fixes the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body", "rawJson"}));
    EXPECT_TRUE((*r)["rid"].is_number_unsigned());
    EXPECT_EQ((*r)["currentVersion"], "0.1.24");
    // The version comes back as the manifest wrote it, so v0.1.25 keeps its v.
    EXPECT_EQ((*r)["version"], k.version);
    // The manifest's 2026-12-01T12:00:00Z is rewritten with a blank for the T and +00:00 for the
    // Z.
    EXPECT_EQ((*r)["date"], "2026-12-01 12:00:00 +00:00");
    EXPECT_EQ((*r)["body"], "Fixes");
    EXPECT_EQ((*r)["rawJson"], m);
  }
}

TEST(UpdateCheck, BetaReadsOnlyTheBetaManifest) {
  Release release;
  Commands c(settings_for(release, ""));
  // The stable version is the higher one, so reading the wrong manifest, or the better of the two,
  // would give 0.1.30 instead of 0.1.25.
  release.serve_json(kStable, manifest("0.1.30", release.url(kPackage), "c2ln"));
  json beta = manifest("0.1.25", release.url(kPackage), "c2ln");
  // Notes and date are optional: without them the update is still offered, with null in both
  // fields.
  beta.erase("notes");
  beta.erase("pub_date");
  release.serve_json(kBeta, beta);
  auto r = c.check("beta");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["version"], "0.1.25");
  EXPECT_TRUE((*r)["date"].is_null());
  EXPECT_TRUE((*r)["body"].is_null());
  EXPECT_EQ(release.paths(), std::vector<std::string>{kBeta});
}

TEST(UpdateCheck, RefusesUnsafeOrBrokenAnswers) {
  Release release;
  json no_build = manifest("0.1.25", release.url(kPackage), "c2ln");
  // Moves the build to another platform, so the manifest stays well formed but has nothing for the
  // configured target.
  no_build["platforms"] = {{"darwin-aarch64", no_build["platforms"]["linux-x86_64"]}};
  json padded = manifest("0.1.25", release.url(kPackage), "c2ln");
  // The notes alone are 66560 bytes, which is over the 65536 byte limit before the rest of the
  // manifest is counted.
  padded["notes"] = std::string(65 * 1024, 'x');
  const std::string http_origin = "http://127.0.0.1:1";
  struct Case {
    std::string name;
    HttpResponse answer;
    std::string error;  // a prefix for the TLS failure, whose reason is curl's
    bool trust_test_ca = true;
  };
  // Each answer breaks one thing, and the expected text shows which check caught it. In the case
  // with two versions, a parser that keeps the first would see 0.1.25 and one that keeps the last
  // 0.1.20; the manifest is refused instead of being read either way.
  const std::vector<Case> cases = {
      {"http package url",
       {200, {}, manifest("0.1.25", http_origin + kPackage, "c2ln").dump()},
       "update package url must use https"},
      {"redirect to http", {302, {{"Location", http_origin + kStable}}, ""}, "refused a non-https address"},
      {"missing manifest", {404, {}, "no"}, "update server answered with status 404"},
      {"over 64 KiB", {200, {}, padded.dump()}, "update answer exceeds 65536 bytes"},
      {"not json", {200, {}, "<html>"}, "update manifest is not valid JSON"},
      {"version given twice",
       {200, {}, R"({"version":"0.1.25","version":"0.1.20","platforms":{}})"},
       "update manifest is not valid JSON"},
      {"no version",
       {200, {}, manifest("latest", release.url(kPackage), "c2ln").dump()},
       "update manifest has no valid version"},
      {"no build", {200, {}, no_build.dump()}, "update manifest has no build for linux-x86_64"},
      {"no signature",
       {200, {}, manifest("0.1.25", release.url(kPackage), std::nullopt).dump()},
       "update manifest entry for linux-x86_64 has no signature"},
      {"untrusted certificate",
       {200, {}, manifest("0.1.25", release.url(kPackage), "c2ln").dump()},
       "update request failed: ",
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto settings = settings_for(release, "");
    // The answer in this case is a good manifest, so the missing trust in the certificate is the
    // one reason left to fail.
    if (!k.trust_test_ca) settings.trust.test_ca_file.reset();
    Commands c(settings);
    release.serve(kStable, k.answer);
    auto r = c.check("stable");
    ASSERT_FALSE(r.ok());
    // The error is streamed on failure because a prefix match alone would not show what was
    // returned.
    EXPECT_TRUE(r.error().starts_with(k.error)) << r.error();
  }
}

// An installed program (a copy of `true`) in a folder of its own, and the
// package that replaces it (the bytes of `false`).
struct Installed {
  TempDir dir;
  // The folder holds nothing but the program, so a file left behind by an install shows up in
  // folder().
  fs::path program = dir / "bin" / "quillory-companion";
  const std::string original = read_file("/usr/bin/true");
  const std::string package = read_file("/usr/bin/false");
  Installed() {
    write_file(program, original);
    // Makes the copy executable and gives it an exact mode, which the tests compare after an
    // install or a refusal.
    fs::permissions(program, fs::perms(0755));
  }
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(program.parent_path())) names.push_back(e.path().filename());
    return names;
  }
  // Compares bytes, mode and folder content. The last also catches a temporary file left beside an
  // intact program.
  void expect_untouched() const {
    EXPECT_EQ(read_file(program), original);
    EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));
    EXPECT_EQ(folder(), std::vector<std::string>{"quillory-companion"});
  }
};

TEST(UpdateInstall, SignedPackagesReplaceTheProgramWithProgressInOrder) {
  REQUIRE_MINISIGN();
  SigningKey key;
  Release release;
  // Every turn starts from a fresh installation, because the one before has been overwritten,
  // while the server and the key are shared.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    Installed installed;
    Commands c(settings_for(release, key.public_key(), installed.program));
    release.serve(kPackage, {200, {}, installed.package});
    release.serve_json(kStable, manifest("0.1.25", release.url(kPackage), key.sign(installed.package, legacy)));
    auto found = c.check("stable");
    // The message picks between dump() and error() because a result holds either a value or an
    // error.
    ASSERT_TRUE(found.ok() && found->is_object()) << (found.ok() ? found->dump() : found.error());
    const auto rid = (*found)["rid"].get<std::uint32_t>();

    auto r = c.install(rid);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(read_file(installed.program), installed.package);
    // A download carries no file mode, so the install itself has to give the new file the mode
    // 0755.
    EXPECT_EQ(fs::status(installed.program).permissions(), fs::perms(0755));
    EXPECT_EQ(installed.folder(), std::vector<std::string>{"quillory-companion"});
    // std::system returns a wait status, from which WEXITSTATUS takes the exit code. The old
    // program would give 0 here.
    EXPECT_EQ(WEXITSTATUS(std::system(installed.program.c_str())), 1);  // it is `false` now

    const auto& seen = c.events.seen;
    // The smallest complete run is Started, one Progress and Finished.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().payload,
              (json{{"event", "Started"}, {"data", {{"contentLength", installed.package.size()}}}}));
    EXPECT_EQ(seen.back().payload, (json{{"event", "Finished"}}));
    std::size_t received = 0;
    // Looks at the events between the first and the last: with 5 events it visits 1, 2 and 3.
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
      EXPECT_EQ(seen[i].payload["event"], "Progress");
      // Every chunkLength counts the bytes of its own chunk and is not a running total, so the sum
      // has to equal the package size.
      received += seen[i].payload["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(received, installed.package.size());
    for (const auto& e : seen) EXPECT_EQ(e.window + " " + e.name, "main updater:progress");
    // A handle installs once.
    EXPECT_EQ(c.install(rid).error(), "unknown update handle");
  }
}

TEST(UpdateInstall, RefusedPackagesLeaveTheProgramByteForByte) {
  REQUIRE_MINISIGN();
  SigningKey key, other_key;
  Release release;
  // Serves as the source of the package bytes; the installs below go to a separate copy for each
  // case.
  const Installed reference;
  const std::string& package = reference.package;
  std::string flipped = package;
  // Flips the lowest bit of the middle byte. The length stays the same, so a comparison of sizes
  // could not notice the change.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  // A signed older release whose comment was rewritten to name the offered version.
  std::string retold = key.signature_file(package, false, "version:0.0.1 file:quillory-companion");
  // 13 is the length of "version:0.0.1"; the new text is one character longer. The signature over
  // the package itself still fits, so it takes minisign's second signature, which covers the
  // trusted comment, to notice the edit.
  retold.replace(retold.find("version:0.0.1"), 13, "version:0.1.25");

  struct Case {
    std::string name;
    HttpResponse answer;
    std::string signature;
    std::string error;
    bool fetched = false;  // the package was asked for; every other refusal comes before the download
  };
  // The rows without the last field fail on the manifest's signature text alone, before a byte of
  // the package is fetched. 0.1.25+other ranks equal to 0.1.25, yet it is refused, because the
  // signed version has to be the offered one exactly. The row over 256 MiB sets 314572800 beside a
  // small body, above the limit of 268435456.
  const std::vector<Case> cases = {
      {"flipped byte", {200, {}, flipped}, key.sign(package), "update signature does not match the package", true},
      {"legacy, flipped byte",
       {200, {}, flipped},
       key.sign(package, true),
       "update signature does not match the package",
       true},
      {"another key", {200, {}, package}, other_key.sign(package), "update signature was made by another key"},
      {"missing signature", {200, {}, package}, "", "update signature is missing"},
      {"malformed signature", {200, {}, package}, base64("not a signature"), "update signature is malformed"},
      {"retold trusted comment",
       {200, {}, package},
       base64(retold),
       "update signature's trusted comment does not verify"},
      {"signed older release offered as new",
       {200, {}, package},
       key.sign(package, false, "version:0.0.1 file:quillory-companion"),
       "update signature is for version 0.0.1, not 0.1.25"},
      {"signed version with other build metadata",
       {200, {}, package},
       key.sign(package, false, "version:0.1.25+other file:quillory-companion"),
       "update signature is for version 0.1.25+other, not 0.1.25"},
      {"comment without a version",
       {200, {}, package},
       key.sign(package, false, "qc test release"),
       "update signature names no version"},
      {"version named twice",
       {200, {}, package},
       key.sign(package, false, "version:0.1.25 version:0.0.1 file:quillory-companion"),
       "update signature names no version"},
      {"comment without a file",
       {200, {}, package},
       key.sign(package, false, "version:0.1.25"),
       "update signature names no file"},
      {"signature of another file",
       {200, {}, package},
       key.sign(package, false, "version:0.1.25 file:other-program"),
       "update signature is for other-program, not quillory-companion"},
      {"over 256 MiB",
       {200, {}, package, 300ULL * 1024 * 1024},
       key.sign(package),
       "update answer exceeds 268435456 bytes",
       true},
      {"redirect to http",
       {302, {{"Location", "http://127.0.0.1:1/p"}}, ""},
       key.sign(package),
       "refused a non-https address",
       true},
      {"server error", {500, {}, "no"}, key.sign(package), "update server answered with status 500", true},
  };
  // All cases share one server, whose list of paths keeps growing, so a case compares the count
  // before and after its own install.
  auto package_requests = [&] {
    const auto paths = release.paths();
    return std::count(paths.begin(), paths.end(), std::string(kPackage));
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Installed installed;
    Commands c(settings_for(release, key.public_key(), installed.program));
    release.serve(kPackage, k.answer);
    release.serve_json(kStable, manifest("0.1.25", release.url(kPackage), k.signature));
    auto found = c.check("stable");
    // The check succeeds even with an empty or malformed signature, since judging it is left to
    // the install.
    ASSERT_TRUE(found.ok() && found->is_object());
    const auto before = package_requests();
    auto r = c.install((*found)["rid"].get<std::uint32_t>());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), k.error);
    // Ties the refusal to its stage: a signature that could be refused early but was fetched first
    // fails here, and so does a download case that never asked.
    EXPECT_EQ(package_requests() > before, k.fetched);
    installed.expect_untouched();
  }
}

// The running version is the floor even for an update that did not come
// from a check: a signature naming it, or an older one, installs nothing.
TEST(UpdateInstall, SignedVersionMustBeNewerThanTheRunningOne) {
  REQUIRE_MINISIGN();
  SigningKey key;
  Release release;
  Installed installed;
  release.serve(kPackage, {200, {}, installed.package});
  // The running version itself, an older one and a prerelease of the running one all rank no
  // higher than 0.1.24.
  for (const std::string version : {"0.1.24", "0.1.23", "0.1.24-rc.1"}) {
    SCOPED_TRACE(version);
    // The update is built by hand and given to the install function directly, because a check
    // would answer null for these versions and give no handle.
    updates::FoundUpdate update;
    update.current_version = "0.1.24";
    update.version = version;
    update.url = release.url(kPackage);
    // The signature is valid and names the same version as the update, so the comparison with the
    // running version is what has to refuse it.
    update.signature = key.sign(installed.package, false, "version:" + version + " file:quillory-companion");
    auto r = updates::download_and_install(settings_for(release, key.public_key(), installed.program), update, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "update version " + version + " is not newer than 0.1.24");
    installed.expect_untouched();
  }
  // The refusal comes before the package is requested.
  EXPECT_TRUE(release.paths().empty());
}

TEST(UpdateVersions, SignedReleaseComment) {
  struct Case {
    std::string comment;
    std::optional<std::pair<std::string, std::string>> release;  // version, file
    std::string error;
  };
  // The comment is split at blanks and tabs, the fields may come in either order and other words
  // are passed over. "version: 1.0.0" fails because the blank ends the field with an empty value,
  // and a field named twice counts as not named. The version is judged first, so an empty comment
  // reports the version and not the file.
  const Case cases[] = {
      {"version:0.1.25 file:quillory-companion", std::pair{"0.1.25", "quillory-companion"}, ""},
      {"timestamp:1700000000\tfile:quillory-companion\tversion:v1.2.3-beta.1\thashed",
       std::pair{"v1.2.3-beta.1", "quillory-companion"}, ""},
      {"  file:a   version:1.0.0  ", std::pair{"1.0.0", "a"}, ""},
      {"quillory-companion 0.1.25", std::nullopt, "update signature names no version"},
      {"version:latest file:a", std::nullopt, "update signature names no version"},
      {"version: 1.0.0 file:a", std::nullopt, "update signature names no version"},
      {"version:1.0.0 file:", std::nullopt, "update signature names no file"},
      {"version:1.0.0 file:a file:b", std::nullopt, "update signature names no file"},
      {"", std::nullopt, "update signature names no version"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.comment);
    auto r = updates::signed_release(k.comment);
    if (!k.release) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), k.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->version, k.release->first);
    EXPECT_EQ(r->file, k.release->second);
  }
}

// The test driver (the real permission check and dispatcher) speaking to the
// release server; `program` is the driver executable to run.
class Driver {
 public:
  // The child reads its settings from the environment, so all of them have to be known before it
  // starts. environment() is static because it runs while the object is still being built.
  Driver(const fs::path& program, const Release& release, const SigningKey& key, const fs::path& data,
         std::optional<fs::path> install_path)
      : child_({program.string()}, environment(release, key, data, install_path)) {}

  // Sends one request as one line of JSON. It does not wait, so progress can be read while the
  // command is still running.
  void send(int id, const std::string& cmd, const json& args) {
    child_.write_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  }
  // The next line of output that `pick` accepts; null at the end of output.
  json next(const std::function<bool(const json&)>& pick) {
    // Lines that `pick` turns down are gone. A caller that wants both the events and the reply has
    // to collect them in one pass, as the self-replacement test does.
    while (auto line = child_.read_line()) {
      const json j = json::parse(*line);
      if (pick(j)) return j;
    }
    return json();
  }
  json reply(int id) {
    // A line without an id, such as an event, counts as id 0, so requests need ids other than 0.
    return next([id](const json& j) { return j.value("id", 0) == id; });
  }
  // Checks the stable channel and starts installing what it found.
  void check_and_install() {
    send(1, "check_update_for_channel", {{"channel", "stable"}});
    const json found = reply(1);
    // ASSERT returns without a value on failure, which is why this method is void.
    ASSERT_TRUE(found.contains("ok") && found["ok"].is_object()) << found.dump();
    // The reply with id 2 is left unread, so the caller decides whether to follow the progress
    // first.
    send(2, "plugin:updater|download_and_install", {{"rid", found["ok"]["rid"]}, {"onEvent", "updater:progress"}});
  }
  test_support::ChildProcess& child() { return child_; }

 private:
  static std::map<std::string, std::string> environment(const Release& release, const SigningKey& key,
                                                        const fs::path& data, std::optional<fs::path> install_path) {
    // The data and config directories lie under the test's directory, which keeps the driver away
    // from those of the user who runs the tests.
    std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (data / "data").string()},
                                              {"XDG_CONFIG_HOME", (data / "config").string()},
                                              {"QC_TEST_RELEASE_ORIGIN", release.url("")},
                                              {"QC_TEST_RELEASE_CA", release.pki().ca().string()},
                                              {"QC_TEST_UPDATE_PUBKEY", key.public_key()}};
    // When the variable is left out, the driver replaces its own executable; the self-replacement
    // test depends on that.
    if (install_path) env["QC_TEST_INSTALL_PATH"] = install_path->string();
    return env;
  }
  test_support::ChildProcess child_;
};

// Two fields are called event: the outer one names the channel, the one in the payload gives the
// kind. The outer test has to come first, because a reply has no payload and reading a missing key
// of a constant JSON value is undefined.
bool is_progress(const json& line, const char* kind) {
  return line.value("event", "") == "updater:progress" && line["payload"].value("event", "") == kind;
}

TEST(UpdateInstall, TheRunningProgramReplacesItself) {
  REQUIRE_MINISIGN();
  SigningKey key;
  Release release;
  TempDir dir;
  const fs::path copy = dir / "bin" / "companion-test-driver";
  fs::create_directories(copy.parent_path());
  // The test runs a copy because the program overwrites itself; the built driver is still needed
  // by other tests. copy_file takes over the permissions too, so the copy can be run.
  fs::copy_file(fs::path(QC_BINARY_DIR) / "companion-test-driver", copy);
  const std::string original = read_file(copy);
  const std::string package = read_file("/usr/bin/false");
  release.serve(kPackage, {200, {}, package});
  release.serve_json(kStable, manifest("0.1.25", release.url(kPackage), key.sign(package)));

  // Without an install path the driver has to find the file it was started from. Linux refuses to
  // open a running executable for writing, so the package has to take over the name as a new file.
  Driver driver(copy, release, key, dir.path(), std::nullopt);
  driver.check_and_install();
  std::vector<std::string> kinds;
  // Notes the kinds of the progress events on the way to the reply with id 2 and ends the reading
  // there, so an event sent after the reply would not be counted.
  const json done = driver.next([&](const json& j) {
    if (j.value("event", "") == "updater:progress") kinds.push_back(j["payload"]["event"]);
    return j.value("id", 0) == 2;
  });
  EXPECT_EQ(done, (json{{"id", 2}, {"ok", nullptr}}));
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "Started");
  EXPECT_EQ(kinds.back(), "Finished");
  EXPECT_EQ(read_file(copy), package);
  // The end of input lets the driver finish. An exit code of 0 shows that the process ran on
  // normally after its file had been replaced.
  driver.child().close_stdin();
  EXPECT_EQ(driver.child().wait(), 0);
}

TEST(UpdateInstall, KillDuringTheDownloadLeavesTheProgram) {
  REQUIRE_MINISIGN();
  SigningKey key;
  Release release;
  Installed installed;
  HttpResponse stalled{200, {}, installed.package};
  // Keeps the download from completing, so the kill falls into the middle of it and not after the
  // replacement.
  stalled.stall = true;
  release.serve(kPackage, stalled);
  release.serve_json(kStable, manifest("0.1.25", release.url(kPackage), key.sign(installed.package)));

  Driver driver(fs::path(QC_BINARY_DIR) / "companion-test-driver", release, key, installed.dir.path(),
                installed.program);
  driver.check_and_install();
  // Waiting for the first Progress event makes sure that package bytes have arrived before the
  // kill.
  const json progress = driver.next([](const json& j) { return is_progress(j, "Progress"); });
  ASSERT_FALSE(progress.is_null()) << "no progress before the stall";

  // SIGKILL cannot be caught, so the driver has no chance to tidy up. The folder must therefore
  // hold no partial file at this moment, or the last check fails.
  ASSERT_EQ(::kill(driver.child().pid(), SIGKILL), 0);
  // A death by signal is reported as in a shell, 128 plus the signal number: 137 for SIGKILL.
  EXPECT_EQ(driver.child().wait(), 128 + SIGKILL);
  installed.expect_untouched();
}

TEST(UpdateVersions, SemanticPrecedence) {
  struct Case {
    std::string a, b;
    std::optional<int> order;
  };
  // Parts are compared as numbers, so 9 is below 10 and alpha.2 below alpha.10. A prerelease ranks
  // below its release, a numeric identifier below a word, and a longer prerelease above its own
  // prefix. Build metadata and a leading v do not count. A text with two parts or a leading zero
  // is no version, so the result is nullopt and not an order.
  const Case cases[] = {
      {"0.1.25", "0.1.24", 1},
      {"0.1.24", "0.1.24", 0},
      {"0.1.9", "0.1.10", -1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha", 1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-2", "1.0.0-alpha", -1},
      {"1.0.0+7", "1.0.0", 0},
      {"v1.0.0", "1.0.0", 0},
      {"1.0", "1.0.0", std::nullopt},
      {"01.0.0", "1.0.0", std::nullopt},
      {"", "1.0.0", std::nullopt},
  };
  for (const Case& k : cases) EXPECT_EQ(updates::compare_versions(k.a, k.b), k.order) << k.a << " vs " << k.b;
}

TEST(UpdateVersions, ReleaseDates) {
  // The offset is kept as written and the time is not converted: 12:00 at +02:00 stays 12:00.
  // Fractions of a second are dropped and a blank may stand for the T, but a date without a time
  // or without an offset gives nullopt.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"2026-12-01T12:00:00Z", "2026-12-01 12:00:00 +00:00"},
      {"2026-12-01T12:00:00.123+02:00", "2026-12-01 12:00:00 +02:00"},
      {"2026-12-01 08:30:05-05:30", "2026-12-01 08:30:05 -05:30"},
      {"2026-12-01", std::nullopt},
      {"2026-12-01T12:00:00", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& [text, date] : cases) EXPECT_EQ(updates::release_date(text), date) << text;
}

#else

// A build without the self-updater answers both update commands plainly
// and still gives the identity the page reports under.
TEST(UpdatesBySystem, CheckAndInstallAnswerThatThePackageManagerUpdates) {
  test_support::TestDriver<> d;
  // Sends all three requests to one driver and looks the replies up by request id.
  auto r = d.replies({test_support::TestDriver<>::call(1, "check_update_for_channel", {{"channel", "stable"}}),
                      test_support::TestDriver<>::call(2, "plugin:updater|download_and_install",
                                                       {{"rid", 1}, {"onEvent", "updater:progress"}}),
                      test_support::TestDriver<>::call(3, "updater_identity")});
  // Both commands answer with an error that carries this fixed text, so the page gets an
  // explanation instead of an unknown command.
  EXPECT_EQ(r[1]["err"], updates::updater::kUpdatedBySystem);
  EXPECT_EQ(r[2]["err"], updates::updater::kUpdatedBySystem);
  EXPECT_EQ(r[3]["ok"]["target"], "linux-x86_64");
}

#endif

TEST(UpdaterIdentity, KeepsAValidIdAndReplacesAnyOther) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file yet
    std::optional<std::string> kept;  // the id returned from the file as it stands
  };
  // Dropping one digit and adding g gives 32 characters again, so that row fails on the alphabet
  // and not on the length.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"upper case with a line break", upper + "\n", "0123456789abcdef0123456789abcdef"},
      {"31 digits", upper.substr(1), std::nullopt},
      {"33 digits", upper + "0", std::nullopt},
      {"a letter beyond f", upper.substr(1) + "g", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const fs::path data = dir / "data";
    if (k.file) write_file(data / "install_id", *k.file);
    auto first = updates::updater::updater_identity_in(data);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ((*first)["target"], "linux-x86_64");
    const std::string id = (*first)["install_id"];
    // An id that can be kept is returned in its clean form, while the file keeps its upper case
    // and line break.
    if (k.kept) {
      EXPECT_EQ(id, *k.kept);
      EXPECT_EQ(read_file(data / "install_id"), *k.file);  // not rewritten
    } else {
      // Cleaning the new id changes nothing, which shows that it is already 32 lower-case hex
      // digits.
      EXPECT_TRUE(updates::install_id::sanitize_install_id(id) == id) << id;
      // The file holds the id alone, without a line break.
      EXPECT_EQ(read_file(data / "install_id"), id);
    }
    // A second call has to find the same id; one that was made but not stored would differ here.
    auto second = updates::updater::updater_identity_in(data);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ((*second)["install_id"], id);
  }
}

TEST(UpdaterIdentity, FailsWithoutADataDirectoryOrWhenTheIdCannotBeWritten) {
  // nullopt stands for a system that names no data directory. This is reported as an error, and no
  // id is made up for the session.
  EXPECT_TRUE(updates::updater::updater_identity_in(std::nullopt).error().starts_with("no app data dir: "));
  TempDir dir;
  write_file(dir / "file", "");
  // The parent of the data directory is a regular file, so the directory cannot be created and the
  // new id cannot be stored. The call fails instead of returning an id that the next start would
  // not find.
  auto blocked = updates::updater::updater_identity_in(dir / "file" / "data");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().starts_with("cannot persist install id: ")) << blocked.error();
}

}  // namespace
