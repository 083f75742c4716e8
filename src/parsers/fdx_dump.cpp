/*
 * Turns a parsed script into one JSON value on a stream, without building the whole value first.
 * `dump` writes the document's paragraphs, then hands the document to `segment`, and from there on
 * reads only the resulting screenplay. One list of scene keys, index for index with the scenes,
 * drives the three later parts: the key shown with each scene, the choice of units, and the read
 * failures. `Writer` tracks nesting and commas, so its calls must come in the order of the output,
 * with each open matched by a close.
 */
#include "parsers/fdx_dump.hpp"

#include <string>
#include <unordered_set>

#include "support/hash.hpp"

namespace parsers::fdx {

namespace {

using Json = nlohmann::ordered_json;

Json spans(const std::vector<ParagraphSpan>& map) {
  Json a = Json::array();
  for (const auto& s : map) a.push_back(to_json(s));
  return a;
}

Json unit(std::string_view id, std::string_view title, std::string_view body, const std::vector<ParagraphSpan>& map,
          const std::optional<std::string>& former, std::size_t order_index) {
  Json u;
  u["external_id"] = id;
  u["title"] = title;
  // Hashes the body alone, so a changed title, id or position leaves the content hash as it was.
  u["content_hash"] = support::hash::fnv1a_hex(body);
  u["paragraph_map"] = spans(map);
  u["former_id"] = former ? Json(*former) : Json(nullptr);
  u["order_index"] = order_index;
  return u;
}

// Pretty JSON written piece by piece, byte for byte as a whole value's
// two-space dump would be.
class Writer {
 public:
  explicit Writer(std::ostream& out) : out_(out) {}

  void open_object() { open('{'); }
  void close_object() { close('}'); }
  void open_array() { open('['); }
  void close_array() { close(']'); }
  // The key of the enclosing object's next member.
  void key(std::string_view name) {
    next_item();
    // Dumping the name as a JSON string adds the quotes and escapes it.
    out_ << Json(name).dump() << ": ";
    keyed_ = true;
  }
  // A whole value, as a member (after `key`) or as an array element.
  void value(const Json& v) {
    if (!keyed_) next_item();
    keyed_ = false;
    // The dump is indented as if it stood at the left margin, so each newline gets the current
    // depth added: inside two open containers, four more spaces. Newlines within strings are
    // escaped by the dump, so a raw one is always layout.
    const std::string text = v.dump(2);
    // Built in steps: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string&& when optimising.
    std::string pad = "\n";
    pad.append(2 * counts_.size(), ' ');
    for (const char c : text) {
      if (c == '\n') {
        out_ << pad;
      } else {
        out_ << c;
      }
    }
  }

 private:
  void open(char c) {
    // A container after a key stays on the key's line, and the outermost one has no enclosing item
    // to separate from.
    if (!keyed_ && !counts_.empty()) next_item();
    keyed_ = false;
    out_ << c;
    counts_.push_back(0);
  }
  void close(char c) {
    // The count is popped before indenting, so the bracket lines up with the line that opened it.
    // An empty container closes at once, as `[]` or `{}`.
    const std::size_t n = counts_.back();
    counts_.pop_back();
    if (n > 0) out_ << "\n" << std::string(2 * counts_.size(), ' ');
    out_ << c;
  }
  void next_item() {
    if (counts_.empty()) return;
    out_ << (counts_.back()++ > 0 ? ",\n" : "\n") << std::string(2 * counts_.size(), ' ');
  }

  std::ostream& out_;
  // Items written so far in each open container, innermost last; its size is the indentation
  // depth.
  std::vector<std::size_t> counts_;
  // True between a key and its value, whose separator the key has already written.
  bool keyed_ = false;
};

}  // namespace

std::vector<fdx_units::SceneKey> scene_keys(const Screenplay& play) {
  // The callback may be asked for a scene twice: once in the single-pass attempt, and again if ids
  // turn out to be shared.
  return fdx_units::scene_keys(play.scenes.size(), [&](std::size_t i) {
    const Scene& s = play.scenes[i];
    return fdx_units::SceneKeyInput{s.heading(), s.scene_number(), s.ordinal, s.heading_paragraph_id()};
  });
}

void dump(FdxDocument document, std::ostream& out) {
  Writer w(out);
  w.open_object();
  w.key("document");
  w.open_object();
  w.key("title");
  w.value(document.title);
  w.key("paragraphs");
  w.open_array();
  bool any_heading = false;
  for (const auto& p : document.paragraphs) {
    w.value(to_json(p));
    any_heading |= p.kind == FdxParagraphType::Kind::SceneHeading;
  }
  w.close_array();
  w.key("parser_version");
  w.value(document.parser_version);
  w.close_object();

  // A screenplay without scenes is one unit of every paragraph, the unknown
  // ones included, which the segmenter leaves out.
  std::optional<Json> whole_document;
  if (!any_heading) {
    // Built before `segment`, which takes the paragraphs away.
    whole_document = unit("fdx-document", document.title, paragraphs_body(document.paragraphs),
                          paragraph_map(document.paragraphs), std::nullopt, 0);
  }
  const Screenplay play = segment(std::move(document));
  const std::vector<fdx_units::SceneKey> keys = scene_keys(play);

  w.key("scenes");
  w.open_array();
  for (std::size_t i = 0; i < play.scenes.size(); ++i) {
    const fdx_units::SceneKey& k = keys[i];
    Json key;
    key["external_id"] = k.external_id();
    const auto legacy = k.legacy_id();
    key["legacy_id"] = legacy ? Json(*legacy) : Json(nullptr);
    key["kind"] = fdx_units::kind_name(k.kind);
    Json scene = to_json(play.scenes[i]);
    scene["key"] = std::move(key);
    w.value(scene);
  }
  w.close_array();

  w.key("preamble");
  if (play.preamble) {
    Json pre;
    Json paragraphs = Json::array();
    for (const auto& p : play.preamble->paragraphs) paragraphs.push_back(to_json(p));
    pre["paragraphs"] = std::move(paragraphs);
    pre["body"] = play.preamble->body;
    pre["paragraph_map"] = spans(play.preamble->paragraph_map);
    w.value(pre);
  } else {
    w.value(nullptr);
  }

  w.key("units");
  w.open_array();
  std::size_t order = 0;
  if (whole_document) {
    w.value(*whole_document);
    ++order;
  } else if (play.preamble) {
    w.value(unit("fdx-preamble", play.title, play.preamble->body, play.preamble->paragraph_map, std::nullopt, order++));
  }
  for (std::size_t i = 0; i < play.scenes.size(); ++i) {
    const fdx_units::SceneKey& k = keys[i];
    // Skipped scenes take no order index: with a preamble and three scenes, the second ambiguous,
    // the units are numbered 0, 1 and 2.
    if (k.kind != fdx_units::SceneKeyKind::ByGuid && k.kind != fdx_units::SceneKeyKind::ByContent) continue;
    const Scene& s = play.scenes[i];
    w.value(unit(k.external_id(), s.heading(), s.body(), s.paragraph_map(), k.legacy_id(), order++));
  }
  w.close_array();

  w.key("read_failures");
  w.open_array();
  // Ids already reported, held as their parts: a script of nothing but
  // same-numbered scenes fails every one of them.
  struct IdHash {
    std::size_t operator()(const fdx_units::SceneId& id) const {
      return static_cast<std::size_t>(id.hash ^ (static_cast<std::uint64_t>(id.suffix) << 7) ^
                                      static_cast<std::uint64_t>(id.scheme));
    }
  };
  std::unordered_set<fdx_units::SceneId, IdHash> failed;
  auto fail = [&](const std::optional<fdx_units::SceneId>& id, std::string_view message) {
    // Inserting both tests and records the id, so the first message for an id is the one kept.
    if (!id || !failed.insert(*id).second) return;
    Json f;
    f["external_id"] = id->text();
    f["message"] = message;
    f["code"] = "source_unreadable";
    w.value(f);
  };
  for (const auto& k : keys) {
    switch (k.kind) {
      case fdx_units::SceneKeyKind::ByGuid:
      case fdx_units::SceneKeyKind::ByContent: break;
      case fdx_units::SceneKeyKind::AmbiguousContent: {
        constexpr std::string_view msg =
            "Some scenes have the same number, so they can't be told apart. Give each a different number to check "
            "them.";
        // Three scenes numbered 5 make six calls but normally three entries: the first scene's
        // final id is the shared one, the others have ordinal ids, and the legacy id is the shared
        // one each time.
        fail(k.external(), msg);
        fail(k.legacy(), msg);
        break;
      }
      case fdx_units::SceneKeyKind::DuplicateGuid:
        fail(k.external(), "scene heading id is shared by another scene");
        fail(k.legacy(), "scene heading id is shared by another scene");
        break;
    }
  }
  w.close_array();
  w.close_object();
}

}  // namespace parsers::fdx
