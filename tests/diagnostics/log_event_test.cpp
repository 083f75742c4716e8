#include "diagnostics/log_event.hpp"

#include <gtest/gtest.h>

#include <cerrno>

TEST(LogEvent, PathId) {
  EXPECT_EQ(diagnostics::log_event::path_id(""), "path#cbf29ce48422");
  EXPECT_EQ(diagnostics::log_event::path_id("abc"), "path#e71fa2190541");
  EXPECT_EQ(diagnostics::log_event::path_id("/home/me/Novel.scriv"),
            diagnostics::log_event::path_id("/home/me/Novel.scriv"));
  EXPECT_NE(diagnostics::log_event::path_id("/home/me/Novel.scriv"),
            diagnostics::log_event::path_id("/home/me/novel.scriv"));
}

TEST(LogEvent, ErrorKindFromRendering) {
  struct Case {
    std::string_view rendering;
    std::string_view kind;
  };
  const Case cases[] = {
      {R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })", "NotFound"},
      {R"(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" })", "InvalidData"},
      {"Uncategorized", "Uncategorized"},
      // A wrapping error is its own case, whatever it wraps.
      {R"(Io(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))", "Io"},
      {R"(SqliteFailure(Error { code: DatabaseBusy, extended_code: 5 }, Some("database is locked")))", "SqliteFailure"},
      {"WebviewNotFound", "WebviewNotFound"},
      {"Plain text", "Plain"},
      // "kind: " followed by no letter or digit, or by more than 32 of them.
      {"Os { kind: !x }", "Os"},
      {"Custom { kind: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA }", "Custom"},
      {"Custom { kind: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA }", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"", "unknown"},
      {" Os { kind: NotFound }", "unknown"},
      {"(x)", "unknown"},
      {"{x}", "unknown"},
      {"\"quoted\"", "unknown"},
      // Unicode white space ends the identifier too.
      {"Thing\xC2\xA0more", "Thing"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::log_event::error_kind_of(c.rendering), c.kind) << c.rendering;
}

TEST(LogEvent, IoKindFieldStopsAtTheNextKind) {
  EXPECT_EQ(diagnostics::log_event::io_kind_field("kind: Ab-c kind: Zed"), "Ab");
  EXPECT_EQ(diagnostics::log_event::io_kind_field("no field"), std::nullopt);
}

TEST(LogEvent, StandardErrorsGiveTheirIoKind) {
  EXPECT_EQ(diagnostics::log_event::error_kind(std::error_code(ENOENT, std::generic_category())), "NotFound");
  EXPECT_EQ(diagnostics::log_event::error_kind(std::error_code(EACCES, std::system_category())), "PermissionDenied");
  EXPECT_EQ(diagnostics::log_event::error_kind(std::system_error(std::error_code(ENOSPC, std::generic_category()))),
            "StorageFull");
  EXPECT_EQ(diagnostics::log_event::error_kind(std::error_code(EPROTO, std::generic_category())), "Uncategorized");

  struct Wrapped {
    std::string debug_rendering() const {
      return "Watch(" + diagnostics::log_event::debug_rendering(std::error_code(ENOENT, std::generic_category())) + ")";
    }
  };
  EXPECT_EQ(diagnostics::log_event::error_kind(Wrapped{}), "Watch");
}

TEST(LogEvent, FrontendLine) {
  struct Case {
    std::string_view level;
    std::string_view code;
    std::optional<std::int64_t> num;
    std::optional<std::string_view> line;
  };
  const std::string code65 = "a." + std::string(63, 'b');
  const Case cases[] = {
      {"INFO", "oauth.token_refresh", 3, "event=oauth.token_refresh num=3"},
      {"ERROR", "window.error", std::nullopt, "event=window.error"},
      {"WARN", "console.warn", -42, "event=console.warn num=-42"},
      {"TRACE", "debug_log.started", std::nullopt, "event=debug_log.started"},
      {"info", "window.error", std::nullopt, std::nullopt},
      {"LOG", "console.log", std::nullopt, std::nullopt},
      {"INFO", "", std::nullopt, std::nullopt},
      {"INFO", code65, std::nullopt, std::nullopt},
      {"INFO", "windowerror", std::nullopt, std::nullopt},
      {"INFO", ".window.error", std::nullopt, std::nullopt},
      {"INFO", "window.error.", std::nullopt, std::nullopt},
      {"INFO", "Window.error", std::nullopt, std::nullopt},
      {"INFO", "window.closed", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = diagnostics::log_event::frontend_line(c.level, c.code, c.num);
    if (!c.line) {
      EXPECT_FALSE(got.has_value()) << c.level << " " << c.code;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.code;
    EXPECT_EQ(got->level, c.level);
    EXPECT_EQ(got->line, *c.line);
  }
}

TEST(LogEvent, LineBuilder) {
  const auto line = diagnostics::log_event::Line("sync.mapping_rejected")
                        .kv("reason", "bound_project_mismatch")
                        .kv("source_id", "src-1")
                        .kv("changed_units", 3);
  EXPECT_EQ(line.str(), "event=sync.mapping_rejected reason=bound_project_mismatch source_id=src-1 changed_units=3");
}
