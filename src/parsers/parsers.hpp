#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/json_text.hpp"
#include "support/result.hpp"

// Types and helpers shared by the manuscript parsers.
namespace parsers {

// Where one paragraph lies in a unit's plain text, in characters (Unicode
// scalar values); `end` is exclusive.
struct ParagraphSpan {
  std::uint64_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ParagraphSpan&) const = default;
};

nlohmann::ordered_json to_json(const ParagraphSpan& span);
// The same object written as text.
void write_json(support::json_text::Writer& out, const ParagraphSpan& span);

// An optional value that costs one pointer while absent. Screenplays have
// hundreds of thousands of paragraphs and most of their optional fields are
// absent, so the paragraph records stay small.
template <class T>
class OptBox {
 public:
  OptBox() = default;
  OptBox(std::nullopt_t) {}
  OptBox(T value) : p_(std::make_unique<T>(std::move(value))) {}
  OptBox(std::optional<T> value) : p_(value ? std::make_unique<T>(std::move(*value)) : nullptr) {}
  OptBox(const OptBox& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  OptBox(OptBox&&) noexcept = default;
  OptBox& operator=(const OptBox& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  OptBox& operator=(OptBox&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  T value_or(T fallback) const { return p_ ? *p_ : std::move(fallback); }
  std::optional<T> optional() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }
  friend bool operator==(const OptBox& a, const OptBox& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
  }

 private:
  std::unique_ptr<T> p_;
};

// The text an entity or character reference stands for. `reference` is what
// lies between "&" and ";". Only character references and the five
// predefined entities are resolved; any other name is kept as written.
Result<std::string> resolve_general_ref(std::string_view reference);

}  // namespace parsers
