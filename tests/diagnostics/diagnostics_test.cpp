#include "diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>

TEST(Redact, Table) {
  struct Case {
    std::string input;
    bool full_paths;
    std::string expected;
  };
  const std::string secret32 = "abcdefghij0123456789ABCDEFGHIJKL";
  const std::string secret31 = secret32.substr(0, 31);
  const std::string letters40(40, 'x');
  const std::string dotted40 = "abcdefghij0123456789.BCDEFGHIJKLMNOPQRST";
  const std::string with32 = "token " + secret32 + " end";
  const std::string with31 = "token " + secret31 + " end";
  // RFC 7636's verifier with the '~' and '.' its alphabet allows.
  const std::string verifier = "dBjftJeZ4CVP~mB92K27uhbUJU1p1r.wW1gFWFOEjXk";
  const std::string session = "q1+/Zx8AbC3dE4fG5hI6jK7lM8nO9pQ0rS1tU2vW3xY=";
  const std::string escaped = "a1b2c3d4.e5f6g7h8~i9j0k1l2%2Fm3n4o5p6";
  const Case cases[] = {
      {"", false, ""},
      {"  ,;() \"[]\" ", false, "  ,;() \"[]\" "},
      // Paths
      {"saved /tmp/project/chapter.rtf.", false, "saved chapter.rtf."},
      {"(/tmp/project/chapter.rtf)", false, "(chapter.rtf)"},
      {"/tmp/project/", false, "project"},
      {"/", false, "/"},
      {"//", false, "//"},
      {"C:\\Work\\chapter.rtf", false, "chapter.rtf"},
      {"\\\\server\\share\\Novel.scriv", false, "Novel.scriv"},
      {"notes/chapter.rtf", false, "notes/chapter.rtf"},
      {"saved /tmp/project/chapter.rtf.", true, "saved /tmp/project/chapter.rtf."},
      // E-mail addresses
      {"mail jo@example.com now", false, "mail [REDACTED:EMAIL] now"},
      {"/home/jo@example.com/x", false, "[REDACTED:EMAIL]"},
      {"mail jo@example.com.", false, "mail [REDACTED:EMAIL]."},
      {"jo@example.com, hi", false, "[REDACTED:EMAIL], hi"},
      {"jo@example.com", true, "[REDACTED:EMAIL]"},
      {"@example.com", false, "@example.com"},
      {"jo@localhost", false, "jo@localhost"},
      {"jo@.example", false, "jo@.example"},
      // Secrets
      {"key sk-abcde ok", false, "key [REDACTED:SECRET] ok"},
      {"key sk-abcd ok", false, "key sk-abcd ok"},
      {"Bearer eyJhbGciOi.x", false, "Bearer [REDACTED:SECRET]"},
      {with32, false, "token [REDACTED:SECRET] end"},
      {with31, false, with31},
      {letters40, false, letters40},
      {dotted40, false, dotted40},
      {"AKIAABCDEFGH", true, "[REDACTED:SECRET]"},
      // Long base64 or letters after a word naming a secret, with any case.
      {"token=" + letters40 + " end", false, "token=[REDACTED:SECRET] end"},
      {"Authorization: Basic dXNlcjpwYXNzd29yZCBmb3IgdGhlIHNlcnZpY2U+/w==", false,
       "Authorization: Basic [REDACTED:SECRET]"},
      {"{\"refresh_TOKEN\":\"" + letters40 + "\"}", false, "{\"refresh_TOKEN\":\"[REDACTED:SECRET]\"}"},
      {"PASSWORD " + letters40, false, "PASSWORD [REDACTED:SECRET]"},
      {"api_key: " + letters40.substr(0, 32), false, "api_key: [REDACTED:SECRET]"},
      {"code " + letters40.substr(0, 31), false, "code " + letters40.substr(0, 31)},
      {"keys are " + letters40, false, "keys are " + letters40},
      {"secret a b " + letters40, false, "secret a b " + letters40},
      {"key /home/jo/" + letters40, false, "key " + letters40},
      // Values with the characters of PKCE, URL escapes and standard base64.
      {"code_verifier=" + verifier, false, "code_verifier=[REDACTED:SECRET]"},
      {"{\"code_verifier\":\"" + verifier + "\"}", false, "{\"code_verifier\":\"[REDACTED:SECRET]\"}"},
      {"X-Quillory-Session: " + session, false, "X-Quillory-Session: [REDACTED:SECRET]"},
      {"X-Quillory-Session: /" + session.substr(1), false, "X-Quillory-Session: [REDACTED:SECRET]"},
      {"token=" + escaped + "&next=1", false, "token=[REDACTED:SECRET]&next=1"},
      {"token=" + letters40 + ".", false, "token=[REDACTED:SECRET]."},
      {"Authorization: Bearer " + letters40, false, "Authorization: Bearer [REDACTED:SECRET]"},
      // Passwords and secrets after '=', and bearer tokens, of any length.
      {"password=hunter2 ok", false, "password=[REDACTED:SECRET] ok"},
      {"db_PASSWD=x&next=1", false, "db_PASSWD=[REDACTED:SECRET]&next=1"},
      {"client_secret=a!b#c, then", false, "client_secret=[REDACTED:SECRET], then"},
      {"password= spaced", false, "password= spaced"},
      {"the password is kept", false, "the password is kept"},
      {"Bearer abcdefgh", false, "Bearer [REDACTED:SECRET]"},
      {"auth: bearer a1.", false, "auth: bearer [REDACTED:SECRET]."},
      {"Bearer", false, "Bearer"},
      // Failure codes after "code" are short and stay readable.
      {"event=watcher.source_missing code=source_path_not_confined", false,
       "event=watcher.source_missing code=source_path_not_confined"},
      // A file URL is a path; a path may end in a credential.
      {"opened file:///home/jo/Novel/chapter.rtf.", false, "opened chapter.rtf."},
      {"opened file:///home/jo/Novel/chapter.rtf", true, "opened file:///home/jo/Novel/chapter.rtf"},
      {"file:///", false, "file:///"},
      {"/run/keys/" + secret32, false, "[REDACTED:SECRET]"},
      {"Bearer ///run/" + secret32 + "::/", false, "Bearer [REDACTED:SECRET]::"},
      // Non-ASCII splits tokens and is copied through.
      {"r\xC3\xA9sum\xC3\xA9@example.com", false, "r\xC3\xA9sum\xC3\xA9@example.com"},
      {"\xC3\xA9/tmp/x/y", false, "\xC3\xA9y"},
      {"a\nb /var/log/z", false, "a\nb z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostics::redact(c.input, c.full_paths), c.expected) << c.input;
  }
}

TEST(Redact, TokenRulesOnTrailingPunctuation) {
  EXPECT_EQ(diagnostics::redact_token("/a/b/c.rtf]);", false), "c.rtf]);");
  EXPECT_EQ(diagnostics::redact_token(".:;", false), ".:;");
  EXPECT_EQ(diagnostics::redact_token("jo@example.com),", false), "[REDACTED:EMAIL]),");
}

TEST(LooksLikeSecret, Table) {
  struct Case {
    std::string_view token;
    bool secret;
  };
  const Case cases[] = {
      {"", false},
      {"ab", false},
      {"ghp_1234", true},
      {"ghp_123", false},
      {"github_pat_x", true},
      {"xoxb-1234", true},
      {"ASIA1234", true},
      {"eyJhbGci", true},
      {"Bearer12", true},
      {"bearer12", false},
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789abcdef0123456789abcde", false},
      {"01234567890123456789012345678901", false},
      {"abcd-efgh_ijkl-mnop_qrst-uvwx_yz1", true},
      {"abcd.efgh_ijkl-mnop_qrst-uvwx_yz1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::looks_like_secret(c.token), c.secret) << c.token;
}
