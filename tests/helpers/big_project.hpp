#pragma once

// A Scrivener project shaped like a very long manuscript: chapters of scenes
// under the draft folder, every scene a small RTF file with a few paragraphs.
// Used by the tests of answers that must page and by the benchmark of their
// peak memory; the bytes written are what a sync or parse of it reads.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

struct BigProjectShape {
  int documents = 100000;
  int scenes_per_chapter = 100;
  int paragraphs = 3;
};

// A UUID-shaped id, unique per scene number, as Scrivener writes them.
inline std::string big_project_uuid(int n) {
  char out[37];
  std::snprintf(out, sizeof out, "5C0E%04X-1D2B-4A3C-9E8F-%012X", n % 0x10000, static_cast<unsigned>(n));
  return out;
}

inline std::string big_project_rtf(int n, int paragraphs) {
  std::string rtf =
      "{\\rtf1\\ansi\\ansicpg1252\\cocoartf2639\n{\\fonttbl\\f0\\froman\\fcharset0 Palatino-Roman;}\n"
      "\\pard\\tx560\\pardirnatural\\partightenfactor0\n\n\\f0\\fs26 \\cf0 ";
  for (int p = 0; p < paragraphs; ++p) {
    rtf += "Scene " + std::to_string(n) + ", paragraph " + std::to_string(p) +
           ": \\'93Where were you,\\'94 she asked \\'97 the caf\\'e9 had closed.\\\n";
  }
  return rtf + "}";
}

// Writes the bundle at `bundle` (its binder named after the folder's stem) and
// returns the bytes written: the binder and every scene's content.rtf.
inline std::uintmax_t write_big_project(const std::filesystem::path& bundle, const BigProjectShape& shape = {}) {
  namespace fs = std::filesystem;
  std::uintmax_t bytes = 0;
  const fs::path data = bundle / "Files" / "Data";
  fs::create_directories(data);
  std::string binder =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ScrivenerProject Version=\"2.0\" Identifier=\"BIG-" +
      bundle.stem().string() +  // projects of one store tell apart by it
      "\"><Binder>\n<BinderItem UUID=\"DRAFT\" Type=\"DraftFolder\"><Title>Draft</Title><Children>\n";
  for (int n = 0; n < shape.documents; ++n) {
    if (n % shape.scenes_per_chapter == 0) {
      if (n > 0) binder += "</Children></BinderItem>\n";
      binder += "<BinderItem UUID=\"CHAPTER-" + std::to_string(n / shape.scenes_per_chapter) +
                "\" Type=\"Folder\"><Title>Chapter " + std::to_string(n / shape.scenes_per_chapter + 1) +
                "</Title><Children>\n";
    }
    const std::string uuid = big_project_uuid(n);
    binder += "<BinderItem UUID=\"" + uuid + "\" Type=\"Text\"><Title>Scene " + std::to_string(n + 1) +
              "</Title><MetaData><IncludeInCompile>Yes</IncludeInCompile></MetaData></BinderItem>\n";
    const std::string rtf = big_project_rtf(n, shape.paragraphs);
    fs::create_directories(data / uuid);
    std::ofstream(data / uuid / "content.rtf", std::ios::binary) << rtf;
    bytes += rtf.size();
  }
  if (shape.documents > 0) binder += "</Children></BinderItem>\n";
  binder += "</Children></BinderItem>\n</Binder></ScrivenerProject>\n";
  std::ofstream(bundle / (bundle.stem().string() + ".scrivx"), std::ios::binary) << binder;
  return bytes + binder.size();
}

}  // namespace test_support
