#include "parsers/fdx_dump.hpp"

#include <unordered_set>

#include "support/hash.hpp"

namespace commands::parsers::fdx {

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

nlohmann::ordered_json spans(const std::vector<ParagraphSpan>& map) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& s : map) a.push_back(to_json(s));
  return a;
}

nlohmann::ordered_json unit(std::string_view id, std::string_view title, std::string_view body,
                            const std::vector<ParagraphSpan>& map, const std::optional<std::string>& former) {
  nlohmann::ordered_json u;
  u["external_id"] = id;
  u["title"] = title;
  u["content_hash"] = hash::fnv1a_hex(body);
  u["paragraph_map"] = spans(map);
  u["former_id"] = former ? nlohmann::ordered_json(*former) : nlohmann::ordered_json(nullptr);
  return u;
}

}  // namespace

std::vector<fdx_units::SceneKeyInput> scene_key_inputs(const Screenplay& play) {
  std::vector<fdx_units::SceneKeyInput> inputs;
  inputs.reserve(play.scenes.size());
  for (const auto& s : play.scenes) {
    inputs.push_back({s.heading, view(s.scene_number), s.ordinal, view(s.heading_paragraph_id)});
  }
  return inputs;
}

nlohmann::ordered_json dump(const FdxDocument& document) {
  nlohmann::ordered_json out;
  out["document"] = to_json(document);
  const Screenplay play = segment(document);
  const std::vector<fdx_units::SceneKey> keys = fdx_units::scene_keys(scene_key_inputs(play));

  nlohmann::ordered_json scenes = nlohmann::ordered_json::array();
  nlohmann::ordered_json units = nlohmann::ordered_json::array();
  nlohmann::ordered_json failures = nlohmann::ordered_json::array();
  std::unordered_set<std::string> failed;
  auto fail = [&](const std::optional<std::string>& id, std::string_view message) {
    if (!id || !failed.insert(*id).second) return;
    nlohmann::ordered_json f;
    f["external_id"] = *id;
    f["message"] = message;
    f["code"] = "source_unreadable";
    failures.push_back(std::move(f));
  };

  if (play.scenes.empty()) {
    units.push_back(unit("fdx-document", play.title, paragraphs_body(document.paragraphs),
                         paragraph_map(document.paragraphs), std::nullopt));
  } else if (play.preamble) {
    units.push_back(unit("fdx-preamble", play.title, play.preamble->body, play.preamble->paragraph_map, std::nullopt));
  }
  for (std::size_t i = 0; i < play.scenes.size(); ++i) {
    const Scene& s = play.scenes[i];
    const fdx_units::SceneKey& k = keys[i];
    nlohmann::ordered_json key;
    key["external_id"] = k.external_id;
    key["legacy_id"] = k.legacy_id ? nlohmann::ordered_json(*k.legacy_id) : nlohmann::ordered_json(nullptr);
    key["kind"] = fdx_units::kind_name(k.kind);
    nlohmann::ordered_json scene = to_json(s);
    scene["key"] = std::move(key);
    scenes.push_back(std::move(scene));
    switch (k.kind) {
      case fdx_units::SceneKeyKind::ByGuid:
      case fdx_units::SceneKeyKind::ByContent:
        units.push_back(unit(k.external_id, s.heading, s.body, s.paragraph_map, k.legacy_id));
        break;
      case fdx_units::SceneKeyKind::AmbiguousContent: {
        constexpr std::string_view msg =
            "Some scenes have the same number, so they can't be told apart. Give each a different number to check "
            "them.";
        fail(k.external_id, msg);
        fail(k.legacy_id, msg);
        break;
      }
      case fdx_units::SceneKeyKind::DuplicateGuid:
        fail(k.external_id, "scene heading id is shared by another scene");
        fail(k.legacy_id, "scene heading id is shared by another scene");
        break;
    }
  }
  for (std::size_t i = 0; i < units.size(); ++i) units[i]["order_index"] = i;

  out["scenes"] = std::move(scenes);
  nlohmann::ordered_json whole = to_json(play);
  out["preamble"] = whole["preamble"];
  out["units"] = std::move(units);
  out["read_failures"] = std::move(failures);
  return out;
}

}  // namespace commands::parsers::fdx
