#pragma once

// Building JSON objects whose keys are known to be distinct, in the order
// they are written. An ordered object looks every key up before adding it and
// grows one member at a time; replies such as an upload plan hold tens of
// thousands of small objects, where that lookup and growth cost more than the
// values. Same thread rules as the value being built.

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace json_object {

class Builder {
 public:
  // Room for `keys` members.
  explicit Builder(std::size_t keys) { members_.reserve(keys); }

  // Appends without a lookup: the key must not be in the object yet.
  template <class Key, class Value>
  Builder& add(Key&& key, Value&& value) {
    members_.emplace_back(std::forward<Key>(key), nlohmann::ordered_json(std::forward<Value>(value)));
    return *this;
  }

  // The object; the builder is left empty.
  nlohmann::ordered_json done() { return nlohmann::ordered_json(std::move(members_)); }

 private:
  nlohmann::ordered_json::object_t members_;
};

// An array of `one(item)` for each of `items`, its room made once. Items of
// a container passed as an rvalue are handed to `one` as rvalues, so their
// texts can move into the array rather than be copied.
template <class Items, class One>
nlohmann::ordered_json array_of(Items&& items, One&& one) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto& elements = out.get_ref<nlohmann::ordered_json::array_t&>();
  elements.reserve(std::size(items));
  for (auto& item : items) {
    if constexpr (std::is_lvalue_reference_v<Items>) {
      elements.push_back(one(std::as_const(item)));
    } else {
      elements.push_back(one(std::move(item)));
    }
  }
  return out;
}

}  // namespace json_object
