#pragma once

// What the stand-in's book holds, read from the stand-in's state file (which
// it rewrites whole, by rename, after every change), and the one question the
// writer's week asks of it after each step: does the book mirror the
// manuscript, each unit once with its latest text, nothing missing, doubled
// or stale?
//
// A document names its unit through the idempotency key of the write that
// made it: the companion's key holds the unit's external id between colons
// ("<source id>:<external id>:<hashes>").

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helpers/child_process.hpp"
#include "helpers/temp_dir.hpp"

namespace end_to_end {

// One document of the book as the stand-in keeps it.
struct BookDocument {
  std::string id;
  std::string name;
  std::string content;
  std::string idempotency_key;  // of its latest write; empty when it had none
  long long version = 0;
};

// One unit of the manuscript on disk: its external id, title and text.
struct ManuscriptUnit {
  std::string id;
  std::string title;
  std::string text;
};

struct BookState {
  std::string project_id;  // empty when no book of that name exists
  std::vector<BookDocument> documents;

  // The external id among `units` that the document's key names, or nothing.
  static std::optional<std::string> unit_of(const BookDocument& d, const std::vector<ManuscriptUnit>& units) {
    for (const auto& u : units) {
      if (d.idempotency_key.find(":" + u.id + ":") != std::string::npos) return u.id;
    }
    return std::nullopt;
  }
};

// The book named `book` in the stand-in's state file; an empty state when the
// file or the book is missing (the stand-in has not written it yet).
inline BookState read_book(const std::filesystem::path& state_file, const std::string& book) {
  BookState out;
  const auto j = nlohmann::json::parse(test_support::read_file(state_file), nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& p : j.value("projects", nlohmann::json::array())) {
    if (p.value("name", "") == book) out.project_id = p.value("id", "");
  }
  if (out.project_id.empty()) return out;
  for (const auto& d : j.value("documents", nlohmann::json::array())) {
    if (d.value("project_id", "") != out.project_id) continue;
    const auto key = d.find("idempotency_key");
    out.documents.push_back({d.value("id", ""), d.value("name", ""), d.value("content", ""),
                             key != d.end() && key->is_string() ? key->get<std::string>() : "",
                             d.value("version", 0LL)});
  }
  return out;
}

// The units of a Scrivener bundle as the project's own reader finds them on
// disk now (build/manuscript-dump), or nothing when it cannot read them.
inline std::optional<std::vector<ManuscriptUnit>> manuscript_units(const std::filesystem::path& bundle) {
  test_support::ChildProcess dump({std::string(QC_BINARY_DIR) + "/manuscript-dump", bundle.string()}, {});
  dump.close_stdin();
  std::string out;
  while (auto line = dump.read_line(std::chrono::seconds(60))) out += *line + "\n";
  dump.wait(std::chrono::seconds(60));
  const auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object() || !j.contains("units") || !j["units"].is_array()) return std::nullopt;
  std::vector<ManuscriptUnit> units;
  for (const auto& u : j["units"]) units.push_back({u.value("uuid", ""), u.value("title", ""), u.value("text", "")});
  return units;
}

// The last words of a text, where a save adds them.
inline std::string tail(const std::string& text) {
  return text.size() <= 80 ? text : "…" + text.substr(text.size() - 80);
}

// Whether the book holds exactly `units`: one document per unit (named by its
// key), each with the unit's text, and no document of any other unit or of
// none. The failure lists every fault found, for the step's message.
inline ::testing::AssertionResult book_mirrors(const BookState& book, const std::vector<ManuscriptUnit>& units) {
  if (book.project_id.empty()) return ::testing::AssertionFailure() << "the stand-in holds no such book";
  std::map<std::string, std::vector<const BookDocument*>> held;
  std::string faults;
  for (const auto& d : book.documents) {
    const auto unit = BookState::unit_of(d, units);
    if (!unit) {
      faults += "document " + d.id + " (\"" + d.name + "\") holds no unit of the manuscript\n";
      continue;
    }
    held[*unit].push_back(&d);
  }
  for (const auto& u : units) {
    const auto found = held.find(u.id);
    if (found == held.end()) {
      faults += "unit " + u.id + " (\"" + u.title + "\") is missing from the book\n";
      continue;
    }
    if (found->second.size() > 1) {
      faults += "unit " + u.id + " (\"" + u.title + "\") is held by " + std::to_string(found->second.size()) +
                " documents\n";
    }
    for (const BookDocument* d : found->second) {
      if (d->content != u.text) {
        faults += "unit " + u.id + " (\"" + u.title + "\") is stale in document " + d->id + ": ends \"" +
                  tail(d->content) + "\", the manuscript \"" + tail(u.text) + "\"\n";
      }
    }
  }
  if (faults.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << book.documents.size() << " documents for " << units.size() << " units:\n"
                                       << faults;
}

}  // namespace end_to_end
