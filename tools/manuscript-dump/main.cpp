// Developer tool: prints what the parsers make of a manuscript.
// Usage: manuscript-dump <path.fdx>          the screenplay as JSON
//        manuscript-dump <bundle.scriv>      the project tree, units (full scope) and failures as JSON
//        manuscript-dump <file.rtf>          the plain text of one RTF file
#include <cstdio>
#include <iostream>
#include <string>
#include <variant>

#include "parsers/fdx.hpp"
#include "parsers/fdx_dump.hpp"
#include "parsers/rtf.hpp"
#include "parsers/scrivener.hpp"
#include "source_files/source_guard.hpp"
#include "support/paths.hpp"

namespace fdx = parsers::fdx;
namespace rtf = parsers::rtf;
namespace scrivener = parsers::scrivener;

namespace {

// Picks a parser by the path's extension, runs it on that path and turns the outcome into output
// and an exit status. Screenplay and project failures are printed as JSON on stdout, so a caller
// reading stdout gets JSON either way, while RTF failures go to stderr as plain lines. A wrong
// argument count exits with 2, a file that cannot be read or parsed with 1.
int dump_fdx(const char* path) {
  auto result = fdx::read_fdx_file(path);
  if (!result) {
    const auto& failure = result.error();
    nlohmann::ordered_json j;
    j["error"] = failure.error;
    j["code"] = failure.code;
    j["message"] = failure.message;
    std::cout << j.dump(2) << "\n";
    return 1;
  }
  fdx::dump(std::move(result).value(), std::cout);
  std::cout << "\n";
  return 0;
}

int dump_rtf(const char* path) {
  auto bytes = source_files::source_guard::read_source_bytes(path);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().message().c_str());
    return 1;
  }
  auto result = rtf::extract_plain_text_from_rtf_reporting(bytes.value());
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  const auto& extraction = result.value();
  // Warnings do not change the exit status, and sending them to stderr keeps stdout to the
  // extracted text.
  for (const auto& w : extraction.warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  std::cout << extraction.text << "\n";
  return 0;
}

int dump_scrivener(const char* path) {
  auto project = scrivener::parse_scrivener_project_inner_with_failures(path);
  if (!project) {
    nlohmann::ordered_json j;
    j["code"] = project.error().code.value_or("corrupt_scrivx");
    j["message"] = project.error().message;
    std::cout << j.dump(2) << "\n";
    return 1;
  }
  nlohmann::ordered_json j;
  j["project"] = scrivener::to_json(project->project);
  auto failures = nlohmann::ordered_json::array();
  for (const auto& f : project->failures) failures.push_back(scrivener::to_json(f));
  j["read_failures"] = std::move(failures);
  // Takes the path rather than the project parsed above, and can fail separately. The error then
  // goes under units_error, so the tree and read failures are still printed.
  auto units = scrivener::scrivener_source_units_detailed(path, true, true);
  if (units) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& u : units->units) list.push_back(scrivener::to_json(u));
    j["units"] = std::move(list);
  } else {
    j["units_error"] = units.error();
  }
  std::cout << j.dump(2) << "\n";
  // A project that opened but has read failures prints in full and still exits with 1.
  return project->failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: manuscript-dump <path.fdx | bundle.scriv | file.scrivx | file.rtf>\n");
    return 2;
  }
  const std::string path = argv[1];
  // Case is ignored, so Draft.RTF counts as RTF. Any other path, even one without an extension,
  // falls through to the Scrivener parser, which reports its own error.
  if (support::paths::has_extension_ignoring_case(path, "rtf")) return dump_rtf(argv[1]);
  if (support::paths::has_extension_ignoring_case(path, "fdx")) return dump_fdx(argv[1]);
  return dump_scrivener(argv[1]);
}
