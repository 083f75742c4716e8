// libFuzzer target for the XML pull reader and the Final Draft reader:
// any input must end in a document or an error text, never a crash, a hang
// or a JSON rendering that throws.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parsers/fdx.hpp"
#include "parsers/fdx_dump.hpp"
#include "parsers/fdx_units.hpp"
#include "parsers/xml_reader.hpp"

namespace fdx = parsers::fdx;
namespace xml = parsers::xml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  xml::Reader reader(input);
  for (;;) {
    const xml::Event& ev = reader.next();
    if (ev.kind == xml::EventKind::Eof || ev.kind == xml::EventKind::Error) break;
    if (ev.kind == xml::EventKind::Start || ev.kind == xml::EventKind::Empty) {
      xml::Attributes attrs(ev.content);
      xml::Attribute a;
      while (attrs.next(a)) {
      }
    }
  }

  auto doc = fdx::parse_fdx_xml(input);
  if (!doc) return 0;
  (void)fdx::to_json(*doc).dump();
  const fdx::Screenplay play = fdx::segment(std::move(*doc));
  for (const auto& key : fdx::scene_keys(play)) (void)key.external_id();
  (void)fdx::to_json(play).dump();
  return 0;
}
