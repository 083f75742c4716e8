#pragma once

// Building JSON objects whose keys are known to be distinct, in the order
// they are written. An ordered object looks every key up before adding it and
// grows one member at a time; replies such as a project's parsed units hold tens of
// thousands of small objects, where that lookup and growth cost more than the
// values. Same thread rules as the value being built.

#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

namespace support::json_object {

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

}  // namespace support::json_object
