// The support bundle's text, digest and upload check, against texts written
// out by hand and digests from the system's sha256sum.
#include <gtest/gtest.h>

#include <cstdio>

#include "diagnostics/bundle.hpp"
#include "helpers/temp_dir.hpp"

namespace {

using diagnostics::Subsystem;
using nlohmann::ordered_json;

// This is 40 lower-case hex digits, long enough to count as a leak when it stands anywhere but in
// the bundle's own app.build_sha. The upload cases below rely on both sides of that.
constexpr const char* kBuildSha = "3f9a0c41d2e87b65a4c3f1e0d9b8a7c6e5f40312";

diagnostics::BuildIdentity build() { return {"0.1.24", "linux", kBuildSha}; }

// The tool prints 64 hex digits, then the file name, so only the first 64 bytes are kept. If the
// pipe cannot be opened the result is empty, which equals no digest and fails the comparison.
std::string sha256sum(std::string_view text) {
  test_support::TempDir dir;
  test_support::write_file(dir / "text", text);
  const std::string command = "sha256sum " + (dir / "text").string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char out[65] = {};
  const std::size_t n = std::fread(out, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(out, n);
}

// A fresh bundle as the command builds it, with the given journal.
ordered_json bundle_with(const std::vector<diagnostics::ErrorEntry>& errors,
                         const std::optional<std::string>& crash = std::nullopt) {
  // The time is fixed, so the expected texts can hold generated_at as a literal and the digests
  // are repeatable.
  return ordered_json(diagnostics::build_bundle_with_digest(build(), errors, crash, 1765000000));
}

TEST(SupportBundle, CompactTextAndDigestMatchAnIndependentSerialisation) {
  struct Case {
    const char* name;
    std::vector<diagnostics::ErrorEntry> errors;
    std::optional<std::string> crash;
    std::string expected;
  };
  // Keys are sorted inside nested objects as well: build_sha, os, version. Only the position in
  // the text changes, so a new member of app must be put here in its alphabetical place.
  const std::string app = std::string(R"("app":{"build_sha":")") + kBuildSha + R"(","os":"linux","version":"0.1.24"})";
  const std::string tail =
      R"("manuscript_text_included":false,"redaction_version":"1","schema":"quillory.companion.diagnostics/1"})";
  // The crash object appears only when a digest is given, and sorts between app and errors. Arrays
  // keep their own order: the categories stay app, errors, crash, not alphabetical. The entries'
  // empty messages do not appear in the text, and their timestamps are written as occurred_at.
  const std::vector<Case> cases = {
      {"empty journal",
       {},
       std::nullopt,
       "{" + app + R"(,"errors":[],"generated_at":1765000000,"included_categories":["app"],)" + tail},
      {"errors and a crash",
       {{Subsystem::Sync, "sync_failed", "", 1764999000}, {Subsystem::Auth, "session_restore_failed", "", 0}},
       "0123456789abcdef",
       "{" + app +
           R"(,"crash":{"location":"crash.log","message_digest":"0123456789abcdef","panicked":true},)"
           R"("errors":[{"code":"sync_failed","occurred_at":1764999000,"subsystem":"sync"},)"
           R"({"code":"session_restore_failed","occurred_at":0,"subsystem":"auth"}],)"
           R"("generated_at":1765000000,"included_categories":["app","errors","crash"],)" +
           tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bundle = bundle_with(c.errors, c.crash);
    auto text = diagnostics::compact_sorted_text(bundle);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, c.expected);
    auto digest = diagnostics::bundle_digest(bundle);
    ASSERT_TRUE(digest.ok());
    // The digest is taken over exactly the compact text, with no newline added, so anyone holding
    // the text can recompute it.
    EXPECT_EQ(*digest, sha256sum(c.expected));
  }
}

TEST(SupportBundle, DigestIgnoresTheOrderKeysArriveInButNotTheirContent) {
  const auto bundle = bundle_with({{Subsystem::Parser, "source_parse_failed", "", 0}});
  // The same members, every object's keys written in reverse.
  std::function<ordered_json(const ordered_json&)> reversed = [&](const ordered_json& v) -> ordered_json {
    // The order of an array's elements is content, so it is kept; only the objects inside the
    // elements are turned round.
    if (v.is_array()) {
      ordered_json out = ordered_json::array();
      for (const auto& e : v) out.push_back(reversed(e));
      return out;
    }
    if (!v.is_object()) return v;
    std::vector<std::pair<std::string, ordered_json>> items;
    for (const auto& [k, m] : v.items()) items.emplace_back(k, reversed(m));
    ordered_json out = ordered_json::object();
    // An ordered_json object keeps the order of insertion, so walking the items backwards turns
    // {"a", "b"} into {"b", "a"}. A plain json object would sort them again and the test would
    // compare equal inputs.
    for (auto it = items.rbegin(); it != items.rend(); ++it) out[it->first] = it->second;
    return out;
  };
  const auto shuffled = reversed(bundle);
  // This guards the test itself: if both dumps were the same, equal digests would prove nothing
  // about key order.
  ASSERT_NE(shuffled.dump(), bundle.dump());
  EXPECT_EQ(*diagnostics::bundle_digest(shuffled), *diagnostics::bundle_digest(bundle));

  auto later = bundle;
  later["generated_at"] = 1765000001;
  EXPECT_NE(*diagnostics::bundle_digest(later), *diagnostics::bundle_digest(bundle));
}

TEST(SupportBundle, SubsystemFromStrIsExact) {
  const std::vector<std::pair<std::string, std::optional<Subsystem>>> cases = {
      {"parser", Subsystem::Parser},
      {"Parser", std::nullopt},
      {" parser", std::nullopt},
      {"", std::nullopt},
      {"diagnostics", Subsystem::Diagnostics},
      {"validation", Subsystem::Validation},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto got = Subsystem::from_str(text);
    // This stops the case when only one side has a value, so the dereference of expected below is
    // reached only when it holds one.
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (got) {
      EXPECT_EQ(static_cast<Subsystem::Value>(*got), static_cast<Subsystem::Value>(*expected));
      EXPECT_EQ(got->name(), text);
    }
  }
}

// Redaction happens in create, before the entry is stored. The address becomes a marker, while the
// path is cut to its last part, so /home/ann/book.scriv leaves book.scriv.
TEST(SupportBundle, ErrorEntryMessagesAreRedactedWhenMade) {
  const auto entry = diagnostics::ErrorEntry::create(Subsystem::Sync, "sync_failed",
                                                     "failed for ann@example.com at /home/ann/book.scriv", false);
  EXPECT_EQ(entry.message, "failed for [REDACTED:EMAIL] at book.scriv");
  EXPECT_GT(entry.timestamp, 0);
}

// A bundle padded with harmless words to a compact size of exactly `bytes`.
ordered_json padded_to(std::size_t bytes) {
  auto bundle = bundle_with({});
  bundle["padding"] = "";
  // The size is measured with the empty padding member already present, so each ASCII character
  // added later adds exactly one byte. With a base of 300, a request for 65,536 needs 65,236
  // characters. The request must not be below the base, because the subtraction is unsigned. The
  // words are five letters and a space, too short to look like a secret.
  const std::size_t base = diagnostics::compact_sorted_text(bundle)->size();
  std::string pad;
  while (pad.size() < bytes - base) pad += pad.size() % 6 == 5 ? ' ' : 'a';
  bundle["padding"] = pad;
  return bundle;
}

TEST(UploadCheck, RefusesUndeclaredLeakingAndOversizedBundles) {
  struct Case {
    const char* name;
    ordered_json bundle;
    std::string error;  // empty: passes
  };
  // Setting a key replaces the value if the bundle has it already, as with
  // manuscript_text_included, and adds a member otherwise, as with note. The rest stays a bundle
  // that passes.
  auto with = [](const char* key, ordered_json value) {
    auto b = bundle_with({{Subsystem::Update, "update_check_failed", "", 0}});
    b[key] = std::move(value);
    return b;
  };
  auto without_declaration = bundle_with({});
  without_declaration.erase("manuscript_text_included");
  auto other_build = bundle_with({});
  // Two build ids are present here but the expected count is 1, not 2: the exemption goes by the
  // bundle's own app.build_sha, not by the id this build has.
  other_build["app"]["build_sha"] = "0000000000000000000000000000000000000000";
  other_build["note"] = kBuildSha;
  auto upper_build = bundle_with({});
  upper_build["app"]["build_sha"] = "3F9A0C41D2E87B65A4C3F1E0D9B8A7C6E5F40312";

  // The number after the colon counts findings, and a token that breaks several rules counts once.
  // The declaration must be the boolean false: null, the text "false" and a missing key are all
  // refused. A name such as password counts only with a value after it, and an already redacted
  // value does not count. The size limit is inclusive, so 65,536 bytes pass and one more is
  // refused.
  const std::vector<Case> cases = {
      {"a fresh bundle, its build id included",
       bundle_with({{Subsystem::Sync, "sync_failed", "", 0}}, "0123456789abcdef"), ""},
      {"manuscript text declared", with("manuscript_text_included", true), "bundle_not_declared_redacted"},
      {"declaration null", with("manuscript_text_included", nullptr), "bundle_not_declared_redacted"},
      {"declaration as text", with("manuscript_text_included", "false"), "bundle_not_declared_redacted"},
      {"declaration missing", without_declaration, "bundle_not_declared_redacted"},
      {"not an object", ordered_json::array({false}), "bundle_not_declared_redacted"},
      {"text that is not UTF-8", with("note", std::string("\xff\xfe")), "bundle_not_serializable"},
      {"an e-mail address", with("note", "x@y.zz"), "bundle_leak_scan_failed:1"},
      {"two secret-looking tokens", with("note", "sk-live0123 and ghp_abcdefgh"), "bundle_leak_scan_failed:2"},
      {"an address that also looks secret counts once", with("note", "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6@host.io"),
       "bundle_leak_scan_failed:1"},
      {"full stop kept on the token", with("note", "ann@example."), "bundle_leak_scan_failed:1"},
      {"a home folder", with("note", "/home/jo/Novel.scriv"), "bundle_leak_scan_failed:1"},
      {"a file URL", with("note", "file:///home/jo/Novel.scriv"), "bundle_leak_scan_failed:1"},
      {"a drive path", with("note", "C:\\Users\\jo"), "bundle_leak_scan_failed:1"},
      {"40 letters", with("note", std::string(40, 'k')), "bundle_leak_scan_failed:1"},
      {"base64 with + / =", with("note", "q1+/Zx8AbC3dE4fG5hI6jK7lM8nO9pQ0rS1tU2vW3xY="), "bundle_leak_scan_failed:1"},
      {"padded base64", with("note", "Zx8AbC3dE4fG5hI6jK7l=="), "bundle_leak_scan_failed:1"},
      {"a bearer credential", with("note", "Bearer abc.def"), "bundle_leak_scan_failed:1"},
      {"the scheme alone", with("note", "bearer"), ""},
      {"a short bearer token", with("note", "Bearer abcdefgh"), "bundle_leak_scan_failed:1"},
      {"a short password", with("note", "password=hunter2"), "bundle_leak_scan_failed:1"},
      {"a secret at the end of a longer name", with("note", "CLIENT_SECRET=x"), "bundle_leak_scan_failed:1"},
      {"a redacted password", with("note", "password=[REDACTED:SECRET]"), ""},
      {"a name without a value", with("note", "passwd= and secret"), ""},
      {"codes and words", with("note", "sync_failed, update_check_failed and a few plain words"), ""},
      {"the build id elsewhere, another build's bundle", other_build, "bundle_leak_scan_failed:1"},
      {"a build id not in lower case is not exempt", upper_build, "bundle_leak_scan_failed:1"},
      {"exactly 65,536 bytes", padded_to(65536), ""},
      {"65,537 bytes", padded_to(65537), "bundle_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = diagnostics::prepare_upload_payload(c.bundle);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // What is uploaded is the same compact sorted text the digest is taken over, so the two
      // cannot disagree about key order or spacing.
      EXPECT_EQ(*r, *diagnostics::compact_sorted_text(c.bundle));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The note adds 16 bytes to the 70,000, so the bundle is both leaking and too large. The leak is
// the error reported, which means a size check placed first would break this.
TEST(UploadCheck, LeakBeatsSize) {
  auto bundle = padded_to(70000);
  bundle["note"] = "x@y.zz";
  auto r = diagnostics::prepare_upload_payload(bundle);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bundle_leak_scan_failed:1");
}

}  // namespace
