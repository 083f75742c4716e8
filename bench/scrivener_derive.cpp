// Deriving every unit of a 5,000-document Scrivener project, against the I/O
// floor: reading the same content.rtf files and hashing them with SHA-256.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "parsers/scrivener.hpp"
#include "support/sha256.hpp"

namespace fs = std::filesystem;
namespace scrivener = commands::parsers::scrivener;

namespace {

constexpr int kDocuments = 5000;

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// A document the way Scrivener's Cocoa writer lays one out: font and colour
// tables, then paragraphs ending in an escaped line break, with curly quotes,
// a dash and an accented letter escaped.
std::string document(int n) {
  std::string rtf =
      "{\\rtf1\\ansi\\ansicpg1252\\cocoartf2639\n\\cocoatextscaling0\\cocoaplatform0{\\fonttbl\\f0\\froman"
      "\\fcharset0 Palatino-Roman;}\n{\\colortbl;\\red255\\green255\\blue255;}\n{\\*\\expandedcolortbl;;}\n"
      "\\pard\\tx560\\tx1120\\pardirnatural\\partightenfactor0\n\n\\f0\\fs26 \\cf0 ";
  for (int p = 0; p < 24; ++p) {
    rtf += "Scene " + std::to_string(n) + ", paragraph " + std::to_string(p) +
           ": \\'93Where were you,\\'94 she asked \\'97 the caf\\'e9 had closed an hour ago, and the rain "
           "had not let up since the train pulled out of the station.\\\n";
  }
  rtf += "}";
  return rtf;
}

struct Project {
  fs::path root;
  std::vector<fs::path> files;
  std::size_t bytes = 0;

  Project() {
    char pattern[] = "/tmp/qc-bench-scriv-XXXXXX";
    root = fs::path(::mkdtemp(pattern)) / "Bench.scriv";
    std::string binder = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ScrivenerProject><Binder>\n"
                         "<BinderItem UUID=\"DRAFT\" Type=\"DraftFolder\"><Title>Draft</Title><Children>\n";
    for (int chapter = 0; chapter < kDocuments / 50; ++chapter) {
      binder += "<BinderItem UUID=\"CH" + std::to_string(chapter) + "\" Type=\"Folder\"><Title>Chapter " +
                std::to_string(chapter) + "</Title><Children>\n";
      for (int i = 0; i < 50; ++i) {
        const int n = chapter * 50 + i;
        const std::string uuid = "DOC-" + std::to_string(n);
        binder += "<BinderItem UUID=\"" + uuid + "\" Type=\"Text\"><Title>Scene " + std::to_string(n) +
                  "</Title><MetaData><IncludeInCompile>Yes</IncludeInCompile></MetaData></BinderItem>\n";
        const auto file = root / "Files" / "Data" / uuid / "content.rtf";
        const std::string rtf = document(n);
        write(file, rtf);
        files.push_back(file);
        bytes += rtf.size();
      }
      binder += "</Children></BinderItem>\n";
    }
    binder += "</Children></BinderItem>\n</Binder></ScrivenerProject>\n";
    write(root / "Bench.scrivx", binder);
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(root.parent_path(), ec);
  }
};

const Project& project() {
  static Project p;
  return p;
}

void BM_DeriveUnits(benchmark::State& state) {
  const auto& p = project();
  for (auto _ : state) {
    auto units = scrivener::scrivener_source_units_detailed(p.root, true, true);
    if (!units || units->units.size() != static_cast<std::size_t>(kDocuments) || !units->failures.empty()) {
      state.SkipWithError("derivation failed");
      return;
    }
    benchmark::DoNotOptimize(units->units.back().content_hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes));
  state.counters["documents"] = kDocuments;
}

void BM_ReadAndSha256Floor(benchmark::State& state) {
  const auto& p = project();
  std::string buffer;
  for (auto _ : state) {
    for (const auto& file : p.files) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      buffer.resize(static_cast<std::size_t>(fs::file_size(file)));
      std::size_t got = 0;
      while (got < buffer.size()) {
        const ssize_t r = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      ::close(fd);
      benchmark::DoNotOptimize(hash::sha256(buffer));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes));
  state.counters["documents"] = kDocuments;
}

}  // namespace

BENCHMARK(BM_DeriveUnits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndSha256Floor)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
