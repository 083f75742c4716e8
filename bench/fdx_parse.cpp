// Reading a 50 MB screenplay: our reader, segmenter and scene keys against
// libxml2 over the same bytes in memory, both its SAX2 interface (the floor:
// a callback per event and nothing kept) and its streaming xmlTextReader.
// Three shapes: a generated feature, and two made by repeating the body of
// real files (a long ASCII script with few entities, and a file as Final
// Draft itself writes one, with scene properties and formatting elements);
// then the shapes that cost the most memory per byte, and those that stress
// the reader: long paragraphs full of references, alone or in a huge scene.
// The repetitions run interleaved, and after the timings each shape's ratio
// to SAX2 is printed per pair of repetitions (min, median, max). Then each
// side runs once more in a child process that reports its peak resident
// memory, since that is what the size cap has to bound.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlreader.h>
#include <sys/stat.h>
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

#include "floor_reporter.hpp"
#include "parsers/fdx.hpp"
#include "parsers/fdx_dump.hpp"
#include "parsers/fdx_units.hpp"

namespace fdx = parsers::fdx;

namespace {

constexpr std::size_t kTargetBytes = 50'000'000;

// A feature-length script's shape, repeated: numbered and unnumbered scene
// headings, action, cues with extensions, parentheticals, dialogue, the odd
// reference and accented word.
std::string generate_screenplay(std::size_t target) {
  static const char* kWords[] = {"the",   "river",   "catfish", "swims",  "past",   "a",     "dangling",
                                 "hook",  "and",     "Edward",  "tells",  "story",  "again", "while",
                                 "Will",  "listens", "café",    "night",  "of",     "light", "slowly",
                                 "turns", "towards", "door",    "Sandra", "laughs", "&amp;", "under",
                                 "old",   "oak",     "tree",    "rain",   "naïve",  "giant"};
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

// One Text run of `bytes` bytes with an "&amp;" every 100: ASCII words cut
// into 95-byte pieces between the references.
std::string long_run(std::size_t bytes) {
  static constexpr std::string_view kPiece =
      "The river rises past the old oak while Edward tells the story of the giant catfish, once more. ";
  static_assert(kPiece.size() == 95);
  std::string out;
  out.reserve(bytes + 100);
  while (out.size() + 100 <= bytes) {
    out += kPiece;
    out += "&amp;";
  }
  return out;
}

// `huge` long paragraphs of `paragraph_bytes` under one heading, then `tiny`
// one-letter scenes.
std::string generate_long_paragraphs(std::size_t huge, std::size_t paragraph_bytes, std::size_t tiny) {
  const std::string run = long_run(paragraph_bytes);
  std::string out;
  out.reserve(huge * (run.size() + 64) + tiny * 60 + 4096);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FinalDraft DocumentType=\"Script\" Version=\"1\">\n<Content>\n";
  out += "<Paragraph Type=\"Scene Heading\"><Text>INT. RIVER BANK - NIGHT</Text></Paragraph>\n";
  for (std::size_t i = 0; i < huge; ++i) {
    out += "<Paragraph Type=\"Action\"><Text>";
    out += run;
    out += "</Text></Paragraph>\n";
  }
  for (std::size_t scene = 1; scene <= tiny; ++scene) {
    out += "<Paragraph Type=\"Scene Heading\"><Text>";
    out += static_cast<char>('A' + scene % 26);
    out += "</Text></Paragraph>";
  }
  out += "</Content>\n</FinalDraft>\n";
  return out;
}

// The real file's Content body repeated up to `target` bytes between its own
// head and tail; empty when the file is absent.
std::string repeat_real_file(const char* relative, std::size_t target) {
  std::ifstream in(std::filesystem::path(QC_REALWORLD_DIR) / relative, std::ios::binary);
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::size_t open = file.find("<Content>");
  const std::size_t close = file.find("</Content>");
  if (open == std::string::npos || close == std::string::npos) return {};
  const std::size_t body = open + std::string_view("<Content>").size();
  const std::string_view head(file.data(), body);
  const std::string_view inner(file.data() + body, close - body);
  const std::string_view tail(file.data() + close, file.size() - close);
  std::string out;
  out.reserve(target + inner.size());
  out += head;
  while (out.size() + inner.size() + tail.size() < target) out += inner;
  out += tail;
  return out;
}

enum class Shape {
  Feature,
  TinyScenes,
  NumberedTinyScenes,
  LongAsciiScript,
  WriterAppFile,
  // One paragraph of 1, 2, 4 and 8 MB with a reference every 100 bytes: the
  // time per MB should not grow with the paragraph.
  LongParagraph1MB,
  LongParagraph2MB,
  LongParagraph4MB,
  LongParagraph8MB,
  // One scene of 49 such paragraphs of 1 MB.
  HugeScene,
  // 24 of them, then 431,000 tiny scenes.
  HugeThenTiny,
};

constexpr std::size_t kMB = 1'000'000;

constexpr const char* kLongAsciiScript = "vilcans__screenplain/examples/Big-Fish.fdx";
constexpr const char* kWriterAppFile = "wildwinter__fountain-tools/tests/TestFDX-FD.fdx";

const std::string& screenplay(Shape shape = Shape::Feature) {
  switch (shape) {
    case Shape::LongParagraph1MB: {
      static const std::string text = generate_long_paragraphs(1, 1 * kMB, 0);
      return text;
    }
    case Shape::LongParagraph2MB: {
      static const std::string text = generate_long_paragraphs(1, 2 * kMB, 0);
      return text;
    }
    case Shape::LongParagraph4MB: {
      static const std::string text = generate_long_paragraphs(1, 4 * kMB, 0);
      return text;
    }
    case Shape::LongParagraph8MB: {
      static const std::string text = generate_long_paragraphs(1, 8 * kMB, 0);
      return text;
    }
    case Shape::HugeScene: {
      static const std::string text = generate_long_paragraphs(49, kMB, 0);
      return text;
    }
    case Shape::HugeThenTiny: {
      static const std::string text = generate_long_paragraphs(24, kMB, 431'000);
      return text;
    }
    default: break;
  }
  if (shape == Shape::LongAsciiScript) {
    static const std::string text = repeat_real_file(kLongAsciiScript, kTargetBytes);
    return text;
  }
  if (shape == Shape::WriterAppFile) {
    static const std::string text = repeat_real_file(kWriterAppFile, kTargetBytes);
    return text;
  }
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

// The floor: libxml2's SAX2 parser with callbacks that only count, so that
// it builds nothing. Entities are left unsubstituted, as our reader does.
struct SaxCounts {
  std::size_t elements = 0;
  std::size_t text_bytes = 0;
};

std::size_t libxml2_sax2(std::string_view xml) {
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = [](void* user, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                          const xmlChar**) { ++static_cast<SaxCounts*>(user)->elements; };
  sax.endElementNs = [](void*, const xmlChar*, const xmlChar*, const xmlChar*) {};
  sax.characters = [](void* user, const xmlChar*, int len) {
    static_cast<SaxCounts*>(user)->text_bytes += static_cast<std::size_t>(len);
  };
  SaxCounts counts;
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(xml.data(), static_cast<int>(xml.size()));
  if (ctxt == nullptr) std::abort();
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_HUGE);
  // The context's own handler is replaced by ours, as xmlSAXUserParseMemory does.
  *ctxt->sax = sax;
  ctxt->userData = &counts;
  const int rc = xmlParseDocument(ctxt);
  const bool well_formed = ctxt->wellFormed != 0;
  xmlFreeDoc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  xmlFreeParserCtxt(ctxt);
  if (rc != 0 || !well_formed) {
    std::cerr << "libxml2 SAX2 refused the input\n";
    std::abort();
  }
  return counts.elements + counts.text_bytes;
}

template <std::size_t (*Work)(std::string_view)>
void run_on_shape(benchmark::State& state) {
  const std::string& xml = screenplay(static_cast<Shape>(state.range(0)));
  if (xml.empty()) {
    state.SkipWithError("real-world file not found under " QC_REALWORLD_DIR);
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(Work(xml));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

// Arguments: 0 generated feature, 3 long ASCII script, 4 a file as Final
// Draft writes one, 1 many tiny scenes, 5 to 8 one long paragraph of 1, 2, 4
// and 8 MB, 9 a scene of 49 paragraphs of 1 MB, 10 a huge scene then 431k
// tiny ones.
void shapes(benchmark::internal::Benchmark* b) {
  for (const Shape shape : {Shape::Feature, Shape::LongAsciiScript, Shape::WriterAppFile, Shape::TinyScenes,
                            Shape::LongParagraph1MB, Shape::LongParagraph2MB, Shape::LongParagraph4MB,
                            Shape::LongParagraph8MB, Shape::HugeScene, Shape::HugeThenTiny}) {
    b->Arg(static_cast<std::int64_t>(shape));
  }
  b->Unit(benchmark::kMillisecond)->MinTime(2);
}

void BM_FdxParseSegmentKey(benchmark::State& state) { run_on_shape<parse_segment_key>(state); }
void BM_Libxml2Sax2(benchmark::State& state) { run_on_shape<libxml2_sax2>(state); }
void BM_Libxml2TextReader(benchmark::State& state) { run_on_shape<libxml2_stream>(state); }
BENCHMARK(BM_FdxParseSegmentKey)->Apply(shapes);
BENCHMARK(BM_Libxml2Sax2)->Apply(shapes);
BENCHMARK(BM_Libxml2TextReader)->Apply(shapes);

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

// The whole file in one buffer of its size, filled by read(): the least a
// reader over memory needs, so that the libxml2 children's peaks and times
// are not those of a string grown byte by byte.
std::string read_exactly(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  struct stat st {};
  if (::fstat(fd, &st) != 0) std::abort();
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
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
    const std::string xml = read_exactly(path);
    benchmark::DoNotOptimize(mode == "sax2" ? libxml2_sax2(xml) : libxml2_stream(xml));
  }
  std::printf("%ld %ld\n", before, max_rss_kib());
  return 0;
}

void report_peak_memory(Shape shape, const char* label) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("qc-fdx-bench-" + std::to_string(getpid()) + ".fdx")).string();
  if (screenplay(shape).empty()) {
    std::printf("\nPeak resident memory, %s: skipped, real-world file not found\n", label);
    return;
  }
  {
    std::ofstream out(path, std::ios::binary);
    out << screenplay(shape);
  }
  const double file_mib = static_cast<double>(screenplay(shape).size()) / (1024.0 * 1024.0);
  std::printf("\nPeak resident memory, %s, one run in a fresh process (file %.1f MiB):\n", label, file_mib);
  for (const char* mode : {"ours", "sax2", "reader"}) {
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

// Our parse over libxml2's SAX2 parse of the same bytes, per pair of
// repetitions that ran side by side (with --benchmark_repetitions=N).
void report_ratios(const bench_support::FloorReporter& reporter) {
  using Clock = bench_support::FloorReporter::Clock;
  static constexpr std::pair<Shape, const char*> kShapes[] = {
      {Shape::Feature, "feature-length shape"},        {Shape::LongAsciiScript, "long ASCII script"},
      {Shape::WriterAppFile, "as Final Draft writes"}, {Shape::TinyScenes, "many tiny scenes"},
      {Shape::LongParagraph1MB, "one 1 MB paragraph"}, {Shape::LongParagraph2MB, "one 2 MB paragraph"},
      {Shape::LongParagraph4MB, "one 4 MB paragraph"}, {Shape::LongParagraph8MB, "one 8 MB paragraph"},
      {Shape::HugeScene, "one scene of 49 MB"},        {Shape::HugeThenTiny, "a huge scene, then 431k tiny scenes"},
  };
  bool header = false;
  for (const auto& [shape, label] : kShapes) {
    const std::string arg = "/" + std::to_string(static_cast<int>(shape));
    const auto real = reporter.paired_ratio("BM_FdxParseSegmentKey" + arg, {"BM_Libxml2Sax2" + arg}, Clock::Real);
    const auto cpu = reporter.paired_ratio("BM_FdxParseSegmentKey" + arg, {"BM_Libxml2Sax2" + arg}, Clock::Cpu);
    if (!real || !cpu) continue;
    if (!header) std::printf("\nOurs / libxml2 SAX2, per pair of repetitions (min, median, max):\n");
    header = true;
    std::printf("  %-36s real %.2f %.2f %.2f, CPU %.2f %.2f %.2f over %zu pairs\n", label, real->min, real->median,
                real->max, cpu->min, cpu->median, cpu->max, real->pairs);
  }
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
  bench_support::FloorReporter reporter;
  bench_support::run_interleaved(argc, argv, reporter);
  report_ratios(reporter);
  report_peak_memory(Shape::Feature, "feature-length shape");
  report_peak_memory(Shape::LongAsciiScript, "long ASCII script (Big-Fish.fdx repeated)");
  report_peak_memory(Shape::WriterAppFile, "as Final Draft writes (TestFDX-FD.fdx repeated)");
  report_peak_memory(Shape::TinyScenes, "many tiny scenes");
  report_peak_memory(Shape::NumberedTinyScenes, "many tiny numbered scenes");
  report_peak_memory(Shape::LongParagraph8MB, "one 8 MB paragraph, a reference every 100 bytes");
  report_peak_memory(Shape::HugeScene, "one scene of 49 paragraphs of 1 MB");
  report_peak_memory(Shape::HugeThenTiny, "a huge scene, then 431k tiny scenes");
  benchmark::Shutdown();
  return 0;
}
