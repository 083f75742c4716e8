// Reading a 50 MB screenplay: our reader, segmenter and scene keys against
// libxml2's streaming xmlTextReader over the same bytes. After the timings,
// each side runs once more in a child process that reports its peak resident
// memory, since that is what the size cap has to bound.
#include <benchmark/benchmark.h>
#include <libxml/xmlreader.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "parsers/fdx.hpp"
#include "parsers/fdx_dump.hpp"
#include "parsers/fdx_units.hpp"

namespace fdx = commands::parsers::fdx;

namespace {

constexpr std::size_t kTargetBytes = 50'000'000;

// A feature-length script's shape, repeated: numbered and unnumbered scene
// headings, action, cues with extensions, parentheticals, dialogue, the odd
// reference and accented word.
std::string generate_screenplay(std::size_t target) {
  static const char* kWords[] = {"the", "river", "catfish", "swims", "past", "a", "dangling", "hook", "and",
                                 "Edward", "tells", "story", "again", "while", "Will", "listens", "café",
                                 "night", "of", "light", "slowly", "turns", "towards", "door", "Sandra",
                                 "laughs", "&amp;", "under", "old", "oak", "tree", "rain", "naïve", "giant"};
  constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  static const char* kPlaces[] = {"KITCHEN", "RIVER BANK", "CAMPFIRE", "HOSPITAL ROOM", "CIRCUS TENT", "CAR"};
  static const char* kCues[] = {"EDWARD", "WILL", "SANDRA", "EDWARD (V.O.)", "JOSEPHINE", "DR. BENNETT (CONT'D)"};
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  auto next = [&seed](std::uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  auto sentence = [&](std::size_t words) {
    std::string s;
    for (std::size_t i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += kWords[next(kWordCount)];
    }
    s += '.';
    return s;
  };
  auto paragraph = [](std::string& out, const char* type, const std::string& attrs, const std::string& text) {
    out += "    <Paragraph";
    out += attrs;
    out += " Type=\"";
    out += type;
    out += "\">\n      <Text>";
    out += text;
    out += "</Text>\n    </Paragraph>\n";
  };

  std::string out;
  out.reserve(target + 4096);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n";
  out += "<FinalDraft DocumentType=\"Script\" Template=\"No\" Version=\"1\">\n\n  <Content>\n";
  const std::string tail = "  </Content>\n</FinalDraft>\n";
  for (std::uint64_t scene = 1; out.size() + tail.size() < target; ++scene) {
    const std::string number = scene % 2 ? " Number=\"" + std::to_string(scene) + "\"" : "";
    paragraph(out, "Scene Heading", number,
              std::string(scene % 3 ? "INT.  " : "EXT. ") + kPlaces[next(6)] + " - " + (scene % 4 ? "NIGHT" : "DAY"));
    paragraph(out, "Action", "", sentence(12 + next(20)));
    const std::uint64_t beats = 4 + next(8);
    for (std::uint64_t b = 0; b < beats; ++b) {
      paragraph(out, "Character", "", kCues[next(6)]);
      if (next(4) == 0) paragraph(out, "Parenthetical", "", "(" + sentence(2) + ")");
      paragraph(out, "Dialogue", "", sentence(6 + next(24)));
      if (next(3) == 0) paragraph(out, "Action", "", sentence(10 + next(30)));
    }
    if (next(5) == 0) paragraph(out, "Transition", "", "CUT TO:");
  }
  out += tail;
  return out;
}

// The shapes that cost the most memory per byte: nothing but scene headings
// of one letter, about 860,000 of them in 50 MB, bare or each with a short
// scene number.
std::string generate_tiny_scenes(std::size_t target, bool numbered) {
  std::string out;
  out.reserve(target + 4096);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FinalDraft DocumentType=\"Script\" Version=\"1\">\n<Content>\n";
  const std::string tail = "</Content>\n</FinalDraft>\n";
  for (std::uint64_t scene = 1; out.size() + tail.size() < target; ++scene) {
    out += numbered ? "<Paragraph Number=\"" + std::to_string(scene % 100) + "\" Type=\"Scene Heading\"><Text>"
                    : std::string("<Paragraph Type=\"Scene Heading\"><Text>");
    out += static_cast<char>('A' + scene % 26);
    out += "</Text></Paragraph>";
  }
  out += tail;
  return out;
}

enum class Shape { Feature, TinyScenes, NumberedTinyScenes };

const std::string& screenplay(Shape shape = Shape::Feature) {
  if (shape == Shape::TinyScenes) {
    static const std::string tiny = generate_tiny_scenes(kTargetBytes, false);
    return tiny;
  }
  if (shape == Shape::NumberedTinyScenes) {
    static const std::string numbered = generate_tiny_scenes(kTargetBytes, true);
    return numbered;
  }
  static const std::string text = generate_screenplay(kTargetBytes);
  return text;
}

std::size_t parse_segment_key(std::string_view xml) {
  auto doc = fdx::parse_fdx_xml(xml);
  if (!doc) {
    std::cerr << doc.error() << "\n";
    std::abort();
  }
  const fdx::Screenplay play = fdx::segment(std::move(doc).value());
  const auto keys = fdx::scene_keys(play);
  return keys.size();
}

std::size_t libxml2_stream(std::string_view xml) {
  xmlTextReaderPtr reader = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                                               XML_PARSE_NONET | XML_PARSE_HUGE);
  std::size_t touched = 0;
  while (xmlTextReaderRead(reader) == 1) {
    const xmlChar* name = xmlTextReaderConstName(reader);
    const xmlChar* value = xmlTextReaderConstValue(reader);
    touched += (name != nullptr) + (value != nullptr);
  }
  xmlFreeTextReader(reader);
  return touched;
}

// Argument 0: a feature-length shape; 1: many tiny scenes.
void BM_FdxParseSegmentKey(benchmark::State& state) {
  const std::string& xml = screenplay(static_cast<Shape>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_segment_key(xml));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_FdxParseSegmentKey)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_Libxml2TextReader(benchmark::State& state) {
  const std::string& xml = screenplay(static_cast<Shape>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(libxml2_stream(xml));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_Libxml2TextReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3);

// Peak resident set of this process image in KiB (VmHWM starts afresh at
// exec, unlike getrusage's maximum, which a forked child inherits).
long max_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Child: read the file as the product does, do the work, report
// "<peak before> <peak after>" in KiB.
int peak_child(const std::string& mode, const std::string& path) {
  const long before = max_rss_kib();
  if (mode == "ours") {
    auto doc = fdx::parse_fdx_file_inner(path);
    if (!doc) return 1;
    const fdx::Screenplay play = fdx::segment(std::move(doc).value());
    benchmark::DoNotOptimize(fdx::scene_keys(play).size());
  } else {
    std::ifstream in(path, std::ios::binary);
    const std::string xml{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    benchmark::DoNotOptimize(libxml2_stream(xml));
  }
  std::printf("%ld %ld\n", before, max_rss_kib());
  return 0;
}

void report_peak_memory(Shape shape, const char* label) {
  const std::string path = (std::filesystem::temp_directory_path() / ("qc-fdx-bench-" + std::to_string(getpid()) + ".fdx")).string();
  {
    std::ofstream out(path, std::ios::binary);
    out << screenplay(shape);
  }
  const double file_mib = static_cast<double>(screenplay(shape).size()) / (1024.0 * 1024.0);
  std::printf("\nPeak resident memory, %s, one run in a fresh process (file %.1f MiB):\n", label, file_mib);
  for (const char* mode : {"ours", "libxml2"}) {
    int fds[2];
    if (pipe(fds) != 0) break;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      execl("/proc/self/exe", "fdx_parse", "--peak-rss-child", mode, path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[128] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    long before = 0, after = 0;
    if (n <= 0 || std::sscanf(buf, "%ld %ld", &before, &after) != 2) {
      std::printf("  %-8s failed\n", mode);
      continue;
    }
    std::printf("  %-8s peak %.1f MiB (%.2fx the file); above the process's start %.1f MiB (%.2fx)\n", mode,
                after / 1024.0, after / 1024.0 / file_mib, (after - before) / 1024.0,
                (after - before) / 1024.0 / file_mib);
  }
  std::filesystem::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--peak-rss-child") return peak_child(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--write-screenplay") {
    std::ofstream(argv[2], std::ios::binary) << screenplay();
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--write-tiny-scenes") {
    std::ofstream(argv[2], std::ios::binary) << screenplay(Shape::TinyScenes);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  report_peak_memory(Shape::Feature, "feature-length shape");
  report_peak_memory(Shape::TinyScenes, "many tiny scenes");
  report_peak_memory(Shape::NumberedTinyScenes, "many tiny numbered scenes");
  benchmark::Shutdown();
  return 0;
}
