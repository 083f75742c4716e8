// Deriving every unit of a 5,000-document Scrivener project, against its
// floor: reading the same content.rtf files, and reading them plus FNV-1a
// (what the derivation itself hashes). Two kinds of document: plain prose,
// and formatted RTF with the control-word density of real projects (about
// 100 per KB). Then the re-derivation after a one-document save, with the
// derivation cache warm, beside its own floor: the stamp of every document
// (one statx each, the least that tells a file is unchanged) and the read
// and hash of the saved one. The re-derivation, its floor and the full
// derivation run interleaved, and the ratios are taken per pair of
// repetitions. The figure on one CPU is this program under `taskset -c N`.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "floor_reporter.hpp"
#include "parsers/rtf.hpp"
#include "parsers/scrivener.hpp"
#include "support/hash.hpp"

namespace fs = std::filesystem;
namespace scrivener = parsers::scrivener;

namespace {

constexpr int kDocuments = 5000;

enum class Kind { PlainProse = 0, FormattedRtf = 1 };

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

constexpr const char* kCocoaHead =
    "{\\rtf1\\ansi\\ansicpg1252\\cocoartf2639\n\\cocoatextscaling0\\cocoaplatform0{\\fonttbl\\f0\\froman"
    "\\fcharset0 Palatino-Roman;\\f1\\froman\\fcharset0 Palatino-Italic;}\n{\\colortbl;\\red255\\green255"
    "\\blue255;\\red0\\green0\\blue0;}\n{\\*\\expandedcolortbl;;\\cssrgb\\c0\\c0\\c0;}\n"
    "\\pard\\tx560\\tx1120\\pardirnatural\\partightenfactor0\n\n\\f0\\fs26 \\cf0 ";

// Paragraphs ending in an escaped line break, with curly quotes, a dash and
// an accented letter escaped, as Scrivener's Cocoa writer lays them out.
std::string plain_document(int n) {
  std::string rtf = kCocoaHead;
  for (int p = 0; p < 24; ++p) {
    rtf += "Scene " + std::to_string(n) + ", paragraph " + std::to_string(p) +
           ": \\'93Where were you,\\'94 she asked \\'97 the caf\\'e9 had closed an hour ago, and the rain "
           "had not let up since the train pulled out of the station.\\\n";
  }
  rtf += "}";
  return rtf;
}

// The same prose with every paragraph restating its layout and switching
// fonts and styles mid-sentence, as exported and re-imported documents do.
std::string formatted_document(int n) {
  std::string rtf = kCocoaHead;
  for (int p = 0; p < 24; ++p) {
    rtf +=
        "\\pard\\plain \\tx0\\tx360\\tx720\\tx1080\\tx1440\\fi360\\sl262\\slmult1\\ltrch\\loch "
        "{\\f0\\fs26\\b0\\i0\\cf2 Scene " +
        std::to_string(n) + ", paragraph " + std::to_string(p) +
        ": }{\\f1\\fs26\\b0\\i \\'93Where were you,\\'94}{\\f0\\fs26\\b0\\i0  she asked \\'97 the caf\\'e9 "
        "had }{\\f0\\fs26\\b\\i0 closed}{\\f0\\fs26\\b0\\i0  an hour ago, and the rain had not let up "
        "since the train pulled out of the station.}\\par\n";
  }
  rtf += "}";
  return rtf;
}

std::size_t control_words(const std::string& rtf) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < rtf.size(); ++i) {
    if (rtf[i] == '\\' && rtf[i + 1] >= 'a' && rtf[i + 1] <= 'z') ++n;
  }
  return n;
}

struct Project {
  fs::path root;
  std::vector<fs::path> files;
  std::size_t bytes = 0;
  std::size_t words = 0;

  explicit Project(Kind kind) {
    char pattern[] = "/tmp/qc-bench-scriv-XXXXXX";
    root = fs::path(::mkdtemp(pattern)) / "Bench.scriv";
    std::string binder =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ScrivenerProject><Binder>\n"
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
        const std::string rtf = kind == Kind::PlainProse ? plain_document(n) : formatted_document(n);
        write(file, rtf);
        files.push_back(file);
        bytes += rtf.size();
        words += control_words(rtf);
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

const Project& project(Kind kind) {
  if (kind == Kind::FormattedRtf) {
    static Project formatted(Kind::FormattedRtf);
    return formatted;
  }
  static Project plain(Kind::PlainProse);
  return plain;
}

void report(benchmark::State& state, const Project& p) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes));
  state.counters["documents"] = kDocuments;
  state.counters["control_words_per_KB"] = static_cast<double>(p.words) * 1024.0 / static_cast<double>(p.bytes);
}

// As the sync engine derives: documents shared with the cache, not copied.
bool derive(benchmark::State& state, const Project& p, scrivener::DerivationCache* cache) {
  auto units = scrivener::scrivener_units_shared(p.root, true, true, cache);
  if (!units || units->units.size() != static_cast<std::size_t>(kDocuments) || !units->failures.empty()) {
    state.SkipWithError("derivation failed");
    return false;
  }
  benchmark::DoNotOptimize(units->units.back().document->content_hash);
  return true;
}

void BM_DeriveUnits(benchmark::State& state) {
  const Project& p = project(static_cast<Kind>(state.range(0)));
  for (auto _ : state) {
    if (!derive(state, p, nullptr)) return;
  }
  report(state, p);
}

// Reads each file whole, as the derivation does; `hash` adds FNV-1a.
template <bool kHash>
void read_floor(benchmark::State& state) {
  const Project& p = project(static_cast<Kind>(state.range(0)));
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
      if constexpr (kHash) {
        benchmark::DoNotOptimize(support::hash::fnv1a64(buffer));
      } else {
        benchmark::DoNotOptimize(buffer.data());
      }
    }
  }
  report(state, p);
}

void BM_ReadFloor(benchmark::State& state) { read_floor<false>(state); }
void BM_ReadAndFnv1aFloor(benchmark::State& state) { read_floor<true>(state); }

// The RTF reader alone over the documents' bytes held in memory, beside
// FNV-1a over the same bytes: what the reader costs without the file system.
std::vector<std::string> contents(const Project& p) {
  std::vector<std::string> out;
  out.reserve(p.files.size());
  for (const auto& file : p.files) {
    std::ifstream in(file, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

void BM_ReadRtfInMemory(benchmark::State& state) {
  const Project& p = project(static_cast<Kind>(state.range(0)));
  const auto documents = contents(p);
  for (auto _ : state) {
    for (const auto& rtf : documents) {
      auto text = parsers::rtf::extract_plain_text_from_rtf_reporting(rtf);
      if (!text) {
        state.SkipWithError("RTF refused");
        return;
      }
      benchmark::DoNotOptimize(text.value().text.data());
    }
  }
  report(state, p);
}

void BM_Fnv1aInMemoryFloor(benchmark::State& state) {
  const Project& p = project(static_cast<Kind>(state.range(0)));
  const auto documents = contents(p);
  for (auto _ : state) {
    for (const auto& rtf : documents) benchmark::DoNotOptimize(support::hash::fnv1a64(rtf));
  }
  report(state, p);
}

// One document saved between derivations, the cache warm from the last one.
// Files changed within the last second are never reused (file times tick
// coarsely), so each round lets the earlier saves settle first, as saves
// seconds apart do: only the document just saved is read again.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// The save of round `round`: the document it names, written anew.
const fs::path& save(const Project& p, Kind kind, int round) {
  const int n = round % kDocuments;
  std::string saved = kind == Kind::PlainProse ? plain_document(n) : formatted_document(n);
  saved.insert(saved.size() - 1, " saved " + std::to_string(round));
  write(p.files[static_cast<std::size_t>(n)], saved);
  return p.files[static_cast<std::size_t>(n)];
}

void BM_RederiveAfterOneSave(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const Project& p = project(kind);
  scrivener::DerivationCache cache;
  settle();
  if (!derive(state, p, &cache)) return;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    settle();
    if (!derive(state, p, &cache)) return;  // takes in the settled earlier save
    save(p, kind, round++);
    state.ResumeTiming();
    if (!derive(state, p, &cache)) return;
  }
  report(state, p);
}

// What a re-derivation cannot do without: every document's stamp, asked
// beneath Files/Data for the fields a stamp holds, and the saved document
// read and hashed. Each round meets what the re-derivation's does: the
// earlier saves settled, every stamp asked once untimed (as the derivation
// that takes in the earlier save asks them), one document saved.
void BM_RederiveFloor(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const Project& p = project(kind);
  const fs::path data = p.root / "Files" / "Data";
  const int root = ::open(data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> below;
  below.reserve(p.files.size());
  for (const auto& file : p.files) below.push_back(file.lexically_relative(data).string());
  const auto stamps = [&] {
    for (const auto& relative : below) {
      struct statx sx {};
      benchmark::DoNotOptimize(::statx(root, relative.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                                       STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME, &sx));
    }
  };
  std::string buffer;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    settle();
    stamps();
    const fs::path& saved = save(p, kind, round++);
    state.ResumeTiming();
    stamps();
    const int fd = ::open(saved.c_str(), O_RDONLY | O_CLOEXEC);
    buffer.resize(static_cast<std::size_t>(fs::file_size(saved)));
    benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
    ::close(fd);
    benchmark::DoNotOptimize(support::hash::fnv1a64(buffer));
  }
  ::close(root);
  report(state, p);
}

}  // namespace

constexpr int kPairs = 7;
BENCHMARK(BM_DeriveUnits)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(kPairs);
BENCHMARK(BM_ReadFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndFnv1aFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRtfInMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fnv1aInMemoryFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RederiveAfterOneSave)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond)->Repetitions(kPairs);
BENCHMARK(BM_RederiveFloor)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond)->Repetitions(kPairs);

int main(int argc, char** argv) {
  bench_support::FloorReporter reporter;
  bench_support::run_interleaved(argc, argv, reporter);
  for (const char* kind : {"0", "1"}) {
    const std::string rederive = std::string("BM_RederiveAfterOneSave/") + kind;
    const auto print = [&](const std::string& floor, const char* against, double scale, const char* unit) {
      const auto spread = reporter.paired_ratio(rederive, {floor});
      if (!spread) return;
      std::cout << rederive << " / " << against << ": min " << spread->min * scale << unit << ", median "
                << spread->median * scale << unit << ", max " << spread->max * scale << unit << " over "
                << spread->pairs << " pairs\n";
    };
    print(std::string("BM_RederiveFloor/") + kind, "its floor", 1, "x");
    print(std::string("BM_DeriveUnits/") + kind, "a full derivation", 100, " %");
  }
  benchmark::Shutdown();
  return reporter.errors ? 1 : 0;
}
