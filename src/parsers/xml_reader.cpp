#include "parsers/xml_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace parsers::xml {

namespace {

// Byte classes, looked up rather than compared one by one.
enum : std::uint8_t { kSpace = 1, kNameStop = 2, kAttrNameStop = 4 };

constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (const unsigned char c : {' ', '\t', '\n', '\r'}) t[c] |= kSpace | kNameStop | kAttrNameStop;
  // An element name ends at a blank or "/"; ">" and quotes end the fast scan.
  for (const unsigned char c : {'/', '>', '"', '\''}) t[c] |= kNameStop;
  t['='] |= kAttrNameStop;
  return t;
}();

bool in_class(char c, std::uint8_t cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }
bool is_space(char c) { return in_class(c, kSpace); }

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Scanning a word (8 bytes) at a time: each byte equal to `c` sets the top
// bit of its byte in the result. Bits above the lowest may be false, never
// the lowest.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr bool kWordScan = std::endian::native == std::endian::little;

std::uint64_t bytes_equal(std::uint64_t word, char c) {
  const std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
  return (x - kOnes) & ~x & (kOnes << 7);
}

std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The first of `a`, `b` or `c` in [from, in.size()), or in.size().
std::size_t find_any_of3(std::string_view in, std::size_t from, char a, char b, char c) {
  const char* base = in.data();
  const std::size_t n = in.size();
  std::size_t p = from;
  if constexpr (kWordScan) {
    for (; p + 8 <= n; p += 8) {
      const std::uint64_t w = load_word(base + p);
      const std::uint64_t hits = bytes_equal(w, a) | bytes_equal(w, b) | bytes_equal(w, c);
      if (hits != 0) return p + static_cast<std::size_t>(std::countr_zero(hits) >> 3);
    }
  }
  while (p < n && base[p] != a && base[p] != b && base[p] != c) ++p;
  return p;
}

// The first "<" or "&" in the next 16 bytes from `from`, or npos: most runs
// are the blanks between tags or short lines, looked at a word at a time.
std::size_t short_text_end(std::string_view in, std::size_t from) {
  const char* base = in.data();
  const std::size_t n = in.size();
  std::size_t p = from;
  if constexpr (kWordScan) {
    for (int words = 0; words < 2 && p + 8 <= n; ++words, p += 8) {
      const std::uint64_t w = load_word(base + p);
      const std::uint64_t hits = bytes_equal(w, '<') | bytes_equal(w, '&');
      if (hits != 0) return p + static_cast<std::size_t>(std::countr_zero(hits) >> 3);
    }
  }
  return std::string_view::npos;
}

// Quotes a name for an error description, cut short so a huge name cannot
// make a huge message.
std::string quoted(std::string_view s) {
  constexpr std::size_t kMax = 64;
  std::string out = "`";
  out.append(s.substr(0, kMax));
  if (s.size() > kMax) out += "...";
  out += "`";
  return out;
}

}  // namespace

bool Attributes::next(Attribute& out) {
  const std::size_t n = text_.size();
  while (pos_ < n && is_space(text_[pos_])) ++pos_;
  if (pos_ >= n) return false;
  out = Attribute{};
  const std::size_t name_start = pos_;
  while (pos_ < n && !in_class(text_[pos_], kAttrNameStop)) ++pos_;
  out.name = text_.substr(name_start, pos_ - name_start);
  std::size_t p = pos_;
  while (p < n && is_space(text_[p])) ++p;
  if (out.name.empty() || p >= n || text_[p] != '=') {
    out.malformed = true;
    // Resume after the next blank so one stray token costs one attribute.
    if (out.name.empty()) {
      while (pos_ < n && !is_space(text_[pos_])) ++pos_;
    }
    return true;
  }
  ++p;
  while (p < n && is_space(text_[p])) ++p;
  if (p >= n || (text_[p] != '"' && text_[p] != '\'')) {
    out.malformed = true;
    while (p < n && !is_space(text_[p])) ++p;
    pos_ = p;
    return true;
  }
  const char quote = text_[p];
  const std::size_t close = text_.find(quote, p + 1);
  if (close == std::string_view::npos) {
    out.malformed = true;
    pos_ = n;
    return true;
  }
  out.value = text_.substr(p + 1, close - p - 1);
  pos_ = close + 1;
  return true;
}

Reader::Reader(std::string_view input) : in_(input) { open_.reserve(16); }

const Event& Reader::fail(std::size_t at, std::string message) {
  error_ = std::move(message) + " at byte " + std::to_string(at);
  done_ = true;
  event_ = Event{EventKind::Error, {}, {}};
  return event_;
}

const Event& Reader::emit(EventKind kind, std::string_view name, std::string_view content) {
  event_.kind = kind;
  event_.name = name;
  event_.content = content;
  return event_;
}

const Event& Reader::finish() {
  if (done_) return event_;
  const std::size_t n = in_.size();
  if (!open_.empty()) return fail(n, "unexpected end of input: element " + quoted(open_.back()) + " is not closed");
  if (!seen_root_) return fail(n, "unexpected end of input: no root element");
  done_ = true;
  return emit(EventKind::Eof, {}, {});
}

const Event& Reader::next(bool text) {
  const std::size_t n = in_.size();
  for (;;) {
    if (done_ || pos_ >= n) [[unlikely]]
      return finish();
    const char c = in_[pos_];
    if (c == '<') return read_markup();
    if (c == '&') return read_reference();
    // Text runs up to the next markup or reference.
    const std::size_t end = text_end();
    const std::size_t start = pos_;
    pos_ = end;
    if (text) return emit(EventKind::Text, {}, in_.substr(start, end - start));
  }
}

std::size_t Reader::text_end() {
  const std::size_t found = short_text_end(in_, pos_);
  if (found != std::string_view::npos) return found;
  const char* base = in_.data();
  const std::size_t n = in_.size();
  // No "<" lies between where the last search began and what it found, so
  // from anywhere in that stretch its answer still holds: a long run cut
  // into pieces by references is searched once, not once per piece.
  if (pos_ < lt_from_ || pos_ > next_lt_) {
    const char* lt = static_cast<const char*>(std::memchr(base + pos_, '<', n - pos_));
    lt_from_ = pos_;
    next_lt_ = lt ? static_cast<std::size_t>(lt - base) : n;
  }
  const char* amp = static_cast<const char*>(std::memchr(base + pos_, '&', next_lt_ - pos_));
  return amp ? static_cast<std::size_t>(amp - base) : next_lt_;
}

const Event& Reader::read_reference() {
  const std::size_t start = pos_;
  const std::size_t n = in_.size();
  std::size_t p = start + 1;
  while (p < n) {
    const char c = in_[p];
    if (c == ';' || c == '<' || c == '&' || is_space(c)) break;
    ++p;
  }
  if (p >= n || in_[p] != ';') return fail(start, "`&` does not start a reference");
  if (p == start + 1) return fail(start, "empty reference `&;`");
  pos_ = p + 1;
  return emit(EventKind::Reference, in_.substr(start + 1, p - start - 1), {});
}

const Event& Reader::read_markup() {
  const std::size_t start = pos_;
  if (start + 1 >= in_.size()) return fail(start, "unclosed tag");
  const char c = in_[start + 1];
  if (c == '/') return read_end_tag(start);
  if (c == '!') return read_bang(start);
  if (c == '?') return read_pi(start);
  return read_start_tag(start);
}

const Event& Reader::read_bang(std::size_t start) {
  const std::string_view rest = in_.substr(start + 2);
  if (rest.starts_with("--")) {
    const std::size_t close = in_.find("-->", start + 4);
    if (close == std::string_view::npos) return fail(start, "unclosed comment");
    pos_ = close + 3;
    return emit(EventKind::Comment, {}, in_.substr(start + 4, close - start - 4));
  }
  if (rest.starts_with("[CDATA[")) {
    const std::size_t body = start + 9;
    const std::size_t close = in_.find("]]>", body);
    if (close == std::string_view::npos) return fail(start, "unclosed CDATA section");
    pos_ = close + 3;
    return emit(EventKind::CData, {}, in_.substr(body, close - body));
  }
  if (starts_with_nocase(rest, "DOCTYPE")) {
    // Skipped whole: brackets of the internal subset, quoted literals and
    // comments inside it are stepped over so that their ">" ends nothing.
    const std::size_t body = start + 9;
    std::size_t p = body;
    std::size_t brackets = 0;
    const std::size_t n = in_.size();
    while (p < n) {
      const char ch = in_[p];
      if (ch == '"' || ch == '\'') {
        const std::size_t close = in_.find(ch, p + 1);
        if (close == std::string_view::npos) break;
        p = close + 1;
        continue;
      }
      if (ch == '<' && in_.substr(p).starts_with("<!--")) {
        const std::size_t close = in_.find("-->", p + 4);
        if (close == std::string_view::npos) break;
        p = close + 3;
        continue;
      }
      if (ch == '[') {
        ++brackets;
      } else if (ch == ']') {
        if (brackets > 0) --brackets;
      } else if (ch == '>' && brackets == 0) {
        pos_ = p + 1;
        return emit(EventKind::DocType, {}, in_.substr(body, p - body));
      }
      ++p;
    }
    return fail(start, "unclosed DOCTYPE");
  }
  return fail(start, "unknown markup `<!`");
}

const Event& Reader::read_pi(std::size_t start) {
  const std::size_t close = in_.find("?>", start + 2);
  if (close == std::string_view::npos) return fail(start, "unclosed processing instruction");
  const std::string_view inner = in_.substr(start + 2, close - start - 2);
  std::size_t t = 0;
  while (t < inner.size() && !is_space(inner[t])) ++t;
  pos_ = close + 2;
  const std::string_view target = inner.substr(0, t);
  return emit(target == "xml" ? EventKind::Decl : EventKind::PI, target, inner);
}

const Event& Reader::read_end_tag(std::size_t start) {
  // End tags are short: a plain loop beats a call to memchr.
  const std::size_t n = in_.size();
  std::size_t close = start + 2;
  while (close < n && in_[close] != '>') ++close;
  if (close >= n) return fail(start, "unclosed end tag");
  std::string_view name = in_.substr(start + 2, close - start - 2);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  if (open_.empty()) return fail(start, "end tag " + quoted(name) + " has no open element");
  if (open_.back() != name) {
    return fail(start, "expected `</" + std::string(open_.back().substr(0, 64)) + ">`, found `</" +
                           std::string(name.substr(0, 64)) + ">`");
  }
  open_.pop_back();
  pos_ = close + 1;
  return emit(EventKind::End, name, {});
}

const Event& Reader::read_start_tag(std::size_t start) {
  const std::size_t n = in_.size();
  // Most tags are a bare name: scanned once, up to its ">".
  std::size_t name_stop = start + 1;
  while (name_stop < n && !in_class(in_[name_stop], kNameStop)) ++name_stop;
  std::size_t close = std::string_view::npos;
  if (name_stop < n && in_[name_stop] == '>') {
    close = name_stop;
  } else {
    // The tag ends at the first ">" outside a quoted attribute value.
    for (std::size_t p = name_stop; p < n;) {
      p = find_any_of3(in_, p, '>', '"', '\'');
      if (p >= n) break;
      if (in_[p] == '>') {
        close = p;
        break;
      }
      const std::size_t end_quote = in_.find(in_[p], p + 1);
      if (end_quote == std::string_view::npos) break;
      p = end_quote + 1;
    }
  }
  if (close == std::string_view::npos) return fail(start, "unclosed tag");
  std::string_view inner = in_.substr(start + 1, close - start - 1);
  const bool empty = !inner.empty() && inner.back() == '/';
  if (empty) inner.remove_suffix(1);
  // The name ends at a blank or "/"; a quote does not end it.
  std::size_t name_end = name_stop - start - 1;
  if (name_stop < close && (in_[name_stop] == '"' || in_[name_stop] == '\'')) {
    while (name_end < inner.size() && !is_space(inner[name_end]) && inner[name_end] != '/') ++name_end;
  }
  name_end = std::min(name_end, inner.size());
  if (name_end == 0) return fail(start, "tag without a name");
  const std::string_view name = inner.substr(0, name_end);
  const std::string_view attrs = inner.substr(name_end);
  pos_ = close + 1;
  seen_root_ = true;
  if (empty) return emit(EventKind::Empty, name, attrs);
  if (open_.size() >= kMaxDepth) {
    return fail(start, "elements nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  open_.push_back(name);
  return emit(EventKind::Start, name, attrs);
}

}  // namespace parsers::xml
