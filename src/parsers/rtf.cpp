#include "parsers/rtf.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include <unicode/ucnv.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parsers/rtf_codepages.hpp"
#include "support/text.hpp"

namespace parsers::rtf {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character's UTF-8 bytes.
class Utf8 {
 public:
  explicit Utf8(char32_t c) {
    auto put = [&](std::uint32_t b) { bytes_[size_++] = static_cast<char>(b); };
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  std::string_view view() const { return {bytes_, size_}; }

 private:
  char bytes_[4]{};
  std::size_t size_ = 0;
};

void append_utf8(std::string& out, char32_t c) { out.append(Utf8(c).view()); }

// Groups whose content never reaches the plain text: pictures, objects,
// footnotes and the parts of comments.
constexpr std::array<std::string_view, 9> kDroppedDestinations = {
    "pict", "object", "footnote", "annotation", "atnid", "atnauthor", "atndate", "atnref", "atnparent"};

// What a control word's first letter says it may be: a break (par, row,
// line, cell, nestcell) or a word that bears on the current font (f, fonttbl,
// fcharset, deff, plain). Most words are neither, and are let go with one
// look-up.
constexpr std::uint8_t kMayBreak = 1;
constexpr std::uint8_t kMayBearOnFont = 2;
constexpr std::array<std::uint8_t, 256> kInitials = [] {
  std::array<std::uint8_t, 256> t{};
  for (const unsigned char c : {'r', 'l', 'c', 'n'}) t[c] = kMayBreak;
  for (const unsigned char c : {'f', 'd'}) t[c] = kMayBearOnFont;
  t['p'] = kMayBreak | kMayBearOnFont;
  return t;
}();

// par, row, line, cell or nestcell (a cell of a table inside a cell), judged
// by length and first letter before any comparison.
inline bool breaks_line_or_cell(std::string_view word) {
  switch (word.size()) {
    case 3: return (word[0] == 'p' && word == "par") || (word[0] == 'r' && word == "row");
    case 4: return (word[0] == 'l' && word == "line") || (word[0] == 'c' && word == "cell");
    case 8: return word[0] == 'n' && word == "nestcell";
    default: return false;
  }
}

bool is_dropped_destination(std::string_view word) {
  // Most groups open with a short formatting word that is none of them.
  if (word.size() < 4 || word.size() > 10) return false;
  for (auto d : kDroppedDestinations)
    if (d.size() == word.size() && d == word) return true;
  return false;
}

// Whether the rewritten text so far ends with a live control word (letters
// and an optional digits-and-minus parameter after an odd run of
// backslashes), so that a dropped line break can keep it apart from the next
// word without looking back.
class LiveWord {
 public:
  void put(char c) {
    if (c == '\\') {
      odd_backslashes_ = state_ == State::Backslashes ? !odd_backslashes_ : true;
      state_ = State::Backslashes;
    } else if (is_letter(c)) {
      state_ = (state_ == State::Backslashes && odd_backslashes_) || state_ == State::Letters ? State::Letters
                                                                                              : State::None;
    } else if (is_digit(c) || c == '-') {
      state_ = state_ == State::Letters || state_ == State::Parameter ? State::Parameter : State::None;
    } else {
      state_ = State::None;
    }
  }
  // Text without backslashes: once a character ends the word, nothing after
  // it can start another.
  void put_run(std::string_view run) {
    for (char c : run) {
      if (state_ == State::None) return;
      put(c);
    }
  }
  // A character that is no ASCII.
  void put_other() { state_ = State::None; }
  // A backslash, a control word's letters and its parameter (digits and
  // minus signs).
  void put_control_word(std::string_view letters, std::string_view parameter) {
    put('\\');
    if (!letters.empty()) {
      state_ = !odd_backslashes_ ? State::None : parameter.empty() ? State::Letters : State::Parameter;
    }
  }
  bool live() const { return state_ == State::Letters || state_ == State::Parameter; }

 private:
  enum class State : std::uint8_t { None, Backslashes, Letters, Parameter };
  State state_ = State::None;
  bool odd_backslashes_ = false;
};

// What the pre-pass writes its output with, over a sink's own put(char)
// and put_character (the bytes of one character that is no ASCII).
template <class Sink>
class Output {
 public:
  void put(std::string_view s) {
    for (char c : s) sink().put(c);
  }
  // Written so that the reader reads it back as that same character.
  void literal(char32_t c) {
    if (c == '\\' || c == '{' || c == '}') sink().put('\\');
    if (c < 0x80) return sink().put(static_cast<char>(c));
    sink().put_character(Utf8(c).view());
  }

 private:
  Sink& sink() { return static_cast<Sink&>(*this); }
};

// The rewritten text as a string (the pre-pass on its own).
class Rewritten : public Output<Rewritten> {
 public:
  explicit Rewritten(std::size_t capacity) { s_.reserve(capacity); }

  using Output::put;
  void put(char c) {
    s_.push_back(c);
    live_.put(c);
  }
  void put_character(std::string_view bytes) {
    s_.append(bytes);
    live_.put_other();
  }
  // Plain text: no backslash, brace or control character.
  void put_run(std::string_view run) {
    s_.append(run);
    live_.put_run(run);
  }
  void put_control_word(std::string_view letters, std::string_view parameter) {
    s_.push_back('\\');
    s_.append(letters);
    s_.append(parameter);
    live_.put_control_word(letters, parameter);
  }
  void put_delimited_control_word(std::string_view letters, std::string_view parameter) {
    put_control_word(letters, parameter);
    put(' ');
  }
  bool ends_with_live_control_word() const { return live_.live(); }
  bool finished() const { return false; }
  std::string take() { return std::move(s_); }

 private:
  std::string s_;
  LiveWord live_;
};

// The bytes that end a run of ordinary text in the pre-pass: syntax
// characters, line breaks and the other control characters the reader drops
// (so that a run is text to the reader as it stands), and in input that is
// not UTF-8 every byte of 0x80 or more (a character of the code page).
struct RunStops {
  std::array<bool, 256> utf8{};
  std::array<bool, 256> bytes{};
};
const RunStops& run_stops() {
  static const RunStops table = [] {
    RunStops t;
    for (const unsigned char c : {'\\', '{', '}'}) t.utf8[c] = t.bytes[c] = true;
    for (int c = 0; c < 0x20; ++c)
      t.utf8[static_cast<std::size_t>(c)] = t.bytes[static_cast<std::size_t>(c)] = c != '\t';
    for (int c = 0x80; c < 0x100; ++c) t.bytes[static_cast<std::size_t>(c)] = true;
    return t;
  }();
  return table;
}

// How the reader treats each byte inside a run of text: part of it, the end
// of it (an escape or a brace) or a control character that is left out.
enum class TextByte : std::uint8_t { Text, Stop, Control };
const std::array<TextByte, 256>& text_bytes() {
  static const std::array<TextByte, 256> table = [] {
    std::array<TextByte, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = c == '\t' ? TextByte::Text : TextByte::Control;
    for (const unsigned char c : {'\\', '{', '}'}) t[c] = TextByte::Stop;
    return t;
  }();
  return table;
}

// Whether `rtf` is valid UTF-8. Documents are mostly ASCII, often all of
// it: the ASCII before the first byte of 0x80 or more is passed over
// sixty-four bytes at a time where the vector unit allows; the rest is
// checked character by character.
bool is_utf8(std::string_view rtf) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const auto* s = reinterpret_cast<const __m128i*>(rtf.data());
  for (; i + 64 <= rtf.size(); i += 64, s += 4) {
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(s), _mm_loadu_si128(s + 1)),
                                     _mm_or_si128(_mm_loadu_si128(s + 2), _mm_loadu_si128(s + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
#endif
  return support::text::is_valid_utf8(rtf.substr(i));
}

// Length of the UTF-8 character starting at `p` (1 for a stray byte).
std::size_t char_length(std::string_view in, std::size_t p) {
  std::size_t q = p + 1;
  while (q < in.size() && q < p + 4 && (static_cast<unsigned char>(in[q]) & 0xC0) == 0x80) ++q;
  return q - p;
}

// Reads up to six significant digits starting at `p`; further digits are
// consumed. Returns the value and moves `p` past all digits.
std::int64_t read_digits(std::string_view in, std::size_t& p) {
  std::int64_t v = 0;
  std::size_t n = 0;
  while (p < in.size() && is_digit(in[p])) {
    if (n < 6) v = v * 10 + (in[p] - '0');
    ++n;
    ++p;
  }
  return v;
}

// An ICU converter, closed with its owner.
class Converter {
 public:
  Converter() = default;
  explicit Converter(UConverter* c) : c_(c) {}
  Converter(Converter&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Converter& operator=(Converter&& o) noexcept {
    if (this != &o) {
      if (c_ != nullptr) ucnv_close(c_);
      c_ = std::exchange(o.c_, nullptr);
    }
    return *this;
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    if (c_ != nullptr) ucnv_close(c_);
  }
  UConverter* get() const { return c_; }

 private:
  UConverter* c_ = nullptr;
};

// GB18030 (Windows numbers it 54936): what macOS writes for a Chinese font,
// where code page 936 leaves some pairs private-use ("\'a2\'e3", the euro).
constexpr std::uint32_t kGb18030 = 54936;

// The Windows code pages without a table of our own, decoded by ICU's
// converters for them: Thai and the double-byte pages.
constexpr std::array<std::pair<std::uint32_t, const char*>, 6> kIcuCodePages{{{874, "windows-874"},
                                                                              {932, "windows-932"},
                                                                              {936, "windows-936"},
                                                                              {949, "windows-949"},
                                                                              {950, "windows-950"},
                                                                              {kGb18030, "gb18030"}}};

// The code page a font's \fcharset names; 0 for none (ANSI, default, symbol,
// Mac, OEM and the like), where the document's own applies.
std::uint32_t charset_code_page(std::int64_t charset) {
  static constexpr std::array<std::pair<std::int64_t, std::uint32_t>, 13> kCharsets{{
      {128, 932},       // Shift-JIS
      {129, 949},       // Hangul
      {134, kGb18030},  // GB2312, written as GB18030 by macOS
      {136, 950},       // Big5
      {161, 1253},      // Greek
      {162, 1254},      // Turkish
      {163, 1258},      // Vietnamese
      {177, 1255},      // Hebrew
      {178, 1256},      // Arabic
      {186, 1257},      // Baltic
      {204, 1251},      // Cyrillic
      {222, 874},       // Thai
      {238, 1250},      // Central European
  }};
  for (const auto& [number, code_page] : kCharsets) {
    if (number == charset) return code_page;
  }
  return 0;
}

// A control word's parameter (digits and minus signs) as a number: digits
// after an optional minus sign, 0 when there are none; -1 when malformed,
// which names no font.
std::int64_t parameter_value(std::string_view parameter) {
  std::size_t i = 0;
  const bool negative = !parameter.empty() && parameter[0] == '-';
  if (negative) i = 1;
  std::int64_t value = 0;
  for (; i < parameter.size(); ++i) {
    if (parameter[i] == '-') return -1;
    if (value < 1'000'000'000) value = value * 10 + (parameter[i] - '0');
  }
  return negative ? -value : value;
}

// Decodes the bytes of 0x80 and above in one code page: one byte of
// windows-1250..1258 or 874, or one or two bytes (lead and trail) of a
// double-byte code page. Unmapped bytes and C1 controls decode to nothing.
class CodePage {
 public:
  static CodePage open(std::uint32_t code_page) {
    CodePage cp;
    if (code_page >= 1250 && code_page <= 1258) {
      cp.table_ = &kWindowsCodePages[code_page - 1250];
      return cp;
    }
    cp.converter_ = icu_converter(code_page);
    // Windows writes the euro of a Chinese font as the one byte 0x80 of code
    // page 936, which GB18030 does not have.
    if (code_page == kGb18030 && cp.converter_.get() != nullptr) cp.fallback_ = icu_converter(936);
    return cp;
  }
  bool decodes() const { return table_ != nullptr || converter_.get() != nullptr; }

  // A byte that needs the next one to make a character.
  bool is_lead(unsigned char b) const {
    if (converter_.get() == nullptr || b < 0x80) return false;
    UChar out[2];
    UErrorCode status = U_ZERO_ERROR;
    const char in = static_cast<char>(b);
    ucnv_toUChars(converter_.get(), out, 2, &in, 1, &status);
    return status == U_TRUNCATED_CHAR_FOUND;
  }

  std::optional<char32_t> decode(unsigned char b) const {
    if (table_ != nullptr) return usable((*table_)[b - 0x80]);
    const char in = static_cast<char>(b);
    return convert(&in, 1);
  }
  std::optional<char32_t> decode(unsigned char lead, unsigned char trail) const {
    const char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    return convert(in, 2);
  }

 private:
  static std::optional<char32_t> usable(char32_t c) {
    if (c == 0 || (c >= 0x80 && c <= 0x9F)) return std::nullopt;
    return c;
  }
  static Converter icu_converter(std::uint32_t code_page) {
    for (const auto& [number, name] : kIcuCodePages) {
      if (number != code_page) continue;
      UErrorCode status = U_ZERO_ERROR;
      Converter converter(ucnv_open(name, &status));
      if (U_FAILURE(status)) return {};
      ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
      if (U_FAILURE(status)) return {};
      return converter;
    }
    return {};
  }
  std::optional<char32_t> convert(const char* in, int length) const {
    const std::optional<char32_t> c = convert_with(converter_, in, length);
    return c || fallback_.get() == nullptr ? c : convert_with(fallback_, in, length);
  }
  static std::optional<char32_t> convert_with(const Converter& converter, const char* in, int length) {
    if (converter.get() == nullptr) return std::nullopt;
    UChar out[4];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(converter.get(), out, 4, in, length, &status);
    if (U_FAILURE(status) || n > 4) return std::nullopt;
    if (n == 1) return usable(out[0]);
    if (n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF) {
      return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
    }
    return std::nullopt;
  }

  const std::array<char16_t, 128>* table_ = nullptr;
  Converter converter_;
  Converter fallback_;
};

template <class Out>
class PrePass {
 public:
  // `utf8`: whether the input is valid UTF-8, when the caller knows already.
  PrePass(std::string_view in, std::uint32_t code_page, std::optional<bool> utf8 = std::nullopt)
      : in_(in),
        out_(in.size()),
        document_code_page_(CodePage::open(code_page)),
        utf8_(utf8.has_value() ? *utf8 : is_utf8(in)) {
    groups_.push_back(Group{});
    // A byte-order mark is no text.
    if (in_.starts_with("\xEF\xBB\xBF")) p_ = 3;
  }

  auto run() {
    while (p_ < in_.size() && !out_.finished()) step();
    return out_.take();
  }

 private:
  void step() {
    const char c = in_[p_];
    if (c == '\n' || c == '\r') {
      if (out_.ends_with_live_control_word()) out_.put(' ');
      ++p_;
      return;
    }
    if (c == '{') return open_group();
    if (c == '\\') return escape();
    if (c == '}') {
      // The fallback count and the font belong to the group that set them.
      if (groups_.size() > 1) {
        groups_.pop_back();
        code_page_ = nullptr;
      }
      out_.put(c);
      ++p_;
      high_.reset();
      return;
    }
    if (!utf8_ && static_cast<unsigned char>(c) >= 0x80) return raw_byte();
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      // A control character: no text, but it ends a control word.
      out_.put(c);
      ++p_;
      high_.reset();
      return;
    }
    // A run of ordinary text up to the next syntax or control character.
    const std::size_t q = run_end(p_ + 1);
    out_.put_run(in_.substr(p_, q - p_));
    p_ = q;
    high_.reset();
  }

  // Where the run of text from `q` ends: at the next stop byte, looked for
  // sixteen bytes at a time where the vector unit allows (the first stop of a
  // block found from its mask), else eight at a time (a block with no byte
  // below 0x20, no backslash or brace and, outside UTF-8, none of 0x80 or
  // more holds no stop).
  std::size_t run_end(std::size_t q) const {
    const std::size_t n = in_.size();
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    const __m128i tab = _mm_set1_epi8('\t');
    for (; q + 16 <= n; q += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_.data() + q));
      const __m128i control = _mm_andnot_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v));
      const __m128i syntax = _mm_or_si128(_mm_cmpeq_epi8(v, backslash),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close)));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, syntax)));
      // Outside UTF-8 a byte of 0x80 or more is a stop: its top bit is the mask's.
      if (!utf8_) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
      if (mask != 0) return q + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    const auto& stops = utf8_ ? run_stops().utf8 : run_stops().bytes;
    const std::uint64_t high_bytes = utf8_ ? 0 : kHigh;
    for (; q + 8 <= n; q += 8) {
      std::uint64_t w;
      std::memcpy(&w, in_.data() + q, 8);
      const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
      if (((below_space | zero_byte(w ^ (kOnes * '\\')) | zero_byte(w ^ (kOnes * '{')) | zero_byte(w ^ (kOnes * '}'))) &
           kHigh) != 0 ||
          (w & high_bytes) != 0) {
        break;
      }
    }
    while (q < n && !stops[static_cast<unsigned char>(in_[q])]) ++q;
    return q;
  }
  static constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  static constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // The high bit set in (at least) the first zero byte of `w`; the test
  // above only needs to know whether a block may hold a stop.
  static std::uint64_t zero_byte(std::uint64_t w) { return (w - kOnes) & ~w; }

  // A raw byte of 0x80 or more in a document that is not UTF-8: a character
  // of its code page, with the next raw byte when it is a lead byte.
  void raw_byte() {
    const auto b = static_cast<unsigned char>(in_[p_]);
    ++p_;
    high_.reset();
    const CodePage& code_page = current_code_page();
    if (code_page.is_lead(b)) {
      if (auto trail = take_trail()) emit(code_page.decode(b, *trail));
      return;
    }
    emit(code_page.decode(b));
  }

  void emit(std::optional<char32_t> c) {
    if (c) out_.literal(*c);
  }

  // The trail byte after a lead byte: a hex escape, an escaped syntax
  // character or a raw byte (trail bytes include ASCII letters, "\\", "{"
  // and "}"). Consumes it; none at a line break, a group or another escape.
  std::optional<unsigned char> take_trail() {
    if (const std::size_t len = hex_escape_at(p_); len != 0) {
      const int byte = hex_value(in_[p_ + 2]) * 16 + hex_value(in_[p_ + 3]);
      p_ += len;
      return static_cast<unsigned char>(byte);
    }
    if (p_ >= in_.size()) return std::nullopt;
    const char c = in_[p_];
    if (c == '\\') {
      if (p_ + 1 < in_.size() && (in_[p_ + 1] == '\\' || in_[p_ + 1] == '{' || in_[p_ + 1] == '}')) {
        p_ += 2;
        return static_cast<unsigned char>(in_[p_ - 1]);
      }
      return std::nullopt;
    }
    if (c == '{' || c == '}' || c == '\n' || c == '\r') return std::nullopt;
    // In UTF-8 input a non-ASCII character is a character, never a trail byte.
    if (utf8_ && static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    ++p_;
    return static_cast<unsigned char>(c);
  }

  // Length of "\binN" and its delimiter at `q` plus the N bytes of data
  // after it, or 0 when no binary data starts there.
  std::size_t bin_at(std::size_t q) const {
    if (in_.compare(q, 4, "\\bin") != 0) return 0;
    std::size_t r = q + 4;
    std::uint64_t count = 0;
    bool digits = false;
    while (r < in_.size() && is_digit(in_[r])) {
      digits = true;
      count = std::min<std::uint64_t>(count * 10 + static_cast<std::uint64_t>(in_[r] - '0'), in_.size());
      ++r;
    }
    if (!digits) return 0;
    if (r < in_.size() && in_[r] == ' ') ++r;
    return std::min<std::size_t>(in_.size(), r + static_cast<std::size_t>(count)) - q;
  }

  void open_group() {
    std::size_t q = p_ + 1;
    while (q < in_.size() && in_[q] == ' ') ++q;
    if (q < in_.size() && in_[q] == '\\') {
      ++q;
      bool word_expected = true;
      if (q < in_.size() && in_[q] == '*') {
        ++q;
        while (q < in_.size() && in_[q] == ' ') ++q;
        if (q < in_.size() && in_[q] == '\\') {
          ++q;
        } else {
          word_expected = false;
        }
      }
      if (word_expected) {
        const std::size_t w = q;
        while (q < in_.size() && is_letter(in_[q])) ++q;
        if (is_dropped_destination(in_.substr(w, q - w))) return drop_group();
      }
    }
    groups_.push_back(groups_.back());
    out_.put('{');
    ++p_;
  }

  void drop_group() {
    std::size_t level = 0;
    std::size_t q = p_;
    while (q < in_.size()) {
      const char c = in_[q];
      if (c == '\\') {
        // Binary data may hold braces of its own.
        const std::size_t bin = bin_at(q);
        q += bin != 0 ? bin : 2;
        continue;
      }
      ++q;
      if (c == '{') {
        ++level;
      } else if (c == '}') {
        if (--level == 0) break;
      }
    }
    p_ = q < in_.size() ? q : in_.size();
    high_.reset();
    // The group may have been all that ended a control word before it.
    if (out_.ends_with_live_control_word()) out_.put(' ');
  }

  bool at(std::size_t q, char c) const { return q < in_.size() && in_[q] == c; }
  void skip_one_space() {
    if (at(p_, ' ')) ++p_;
  }

  void escape() {
    const std::size_t n = in_.size();
    if (p_ + 1 >= n) {
      out_.put('\\');
      ++p_;
      return;
    }
    const char d = in_[p_ + 1];
    if (d == '\\' || d == '{' || d == '}' || d == '\n' || d == '\r') {
      out_.put('\\');
      out_.put(d);
      p_ += 2;
      return;
    }
    if (d == '\'') return hex_escape();
    if (d == 'u' && p_ + 2 < n && in_[p_ + 2] == 'c' && p_ + 3 < n && is_digit(in_[p_ + 3])) {
      p_ += 3;
      groups_.back().fallback = read_digits(in_, p_);
      skip_one_space();
      high_.reset();
      return;
    }
    if (d == 'u' && p_ + 2 < n && (in_[p_ + 2] == '-' || is_digit(in_[p_ + 2]))) return unicode_escape();
    if (const std::size_t bin = d == 'b' ? bin_at(p_) : 0; bin != 0) {
      // Raw data (a picture, an object) counted in bytes: never text.
      p_ += bin;
      if (utf8_) {
        while (p_ < in_.size() && (static_cast<unsigned char>(in_[p_]) & 0xC0) == 0x80) ++p_;
      }
      high_.reset();
      if (out_.ends_with_live_control_word()) out_.put(' ');
      return;
    }
    if (is_letter(d)) {
      std::size_t q = p_ + 1;
      while (q < n && is_letter(in_[q])) ++q;
      const std::string_view word = in_.substr(p_ + 1, q - p_ - 1);
      high_.reset();
      const std::uint8_t initial = kInitials[static_cast<unsigned char>(word[0])];
      if ((initial & kMayBreak) != 0 && breaks_line_or_cell(word)) {
        out_.put(word.ends_with("cell") ? "|" : "\\\n");
        p_ = q;
        skip_one_space();
        return;
      }
      std::size_t r = q;
      while (r < n && (is_digit(in_[r]) || in_[r] == '-')) ++r;
      const std::string_view parameter = in_.substr(q, r - q);
      if ((initial & kMayBearOnFont) != 0) font_word(word, parameter);
      if (r < n && in_[r] == ' ') {
        // The usual delimiter, taken with the word.
        out_.put_delimited_control_word(word, parameter);
        p_ = r + 1;
        return;
      }
      out_.put_control_word(word, parameter);
      p_ = r;
      return;
    }
    out_.put('\\');
    ++p_;
    high_.reset();
  }

  // Length of the hex escape at `q`, or 0.
  std::size_t hex_escape_at(std::size_t q) const {
    if (q + 3 < in_.size() + 0 && in_[q] == '\\' && in_[q + 1] == '\'' && hex_value(in_[q + 2]) >= 0 &&
        hex_value(in_[q + 3]) >= 0)
      return 4;
    return 0;
  }

  void hex_escape() {
    if (hex_escape_at(p_) == 0) {
      out_.put('\\');
      ++p_;
      return;
    }
    const auto byte = static_cast<unsigned char>(hex_value(in_[p_ + 2]) * 16 + hex_value(in_[p_ + 3]));
    p_ += 4;
    high_.reset();
    if (byte < 0x80) return out_.literal(byte);
    const CodePage& code_page = current_code_page();
    if (code_page.is_lead(byte)) {
      // The trail byte follows as another escape or as a raw character.
      if (auto trail = take_trail()) emit(code_page.decode(byte, *trail));
      return;
    }
    emit(code_page.decode(byte));
  }

  // The words that decide which font, and so which code page, the text is
  // in: the font table's entries and charsets, the default font, a change of
  // font and the reset of character formatting.
  void font_word(std::string_view word, std::string_view parameter) {
    Group& group = groups_.back();
    switch (word.size()) {
      case 1:
        if (word[0] != 'f') return;
        if (group.font_table) {
          defining_ = parameter_value(parameter);
        } else {
          // Read as a number only when a byte needs the font's code page.
          group.font = parameter;
          code_page_ = nullptr;
        }
        return;
      case 4:
        if (word[0] != 'd' || word != "deff") return;
        default_font_ = parameter_value(parameter);
        code_page_ = nullptr;
        return;
      case 5:
        if (word[0] != 'p' || word != "plain" || group.font_table) return;
        group.font = {};
        code_page_ = nullptr;
        return;
      case 7:
        if (word[0] == 'f' && word == "fonttbl") group.font_table = true;
        return;
      case 8:
        if (word[0] != 'f' || word != "fcharset" || !group.font_table) return;
        set_font_code_page(defining_, charset_code_page(parameter_value(parameter)));
        return;
      default: return;
    }
  }

  void set_font_code_page(std::int64_t font, std::uint32_t code_page) {
    code_page_ = nullptr;
    for (auto& f : fonts_) {
      if (f.number == font) {
        f.code_page = code_page;
        return;
      }
    }
    fonts_.push_back(Font{font, code_page});
  }

  // The code page of the current font: its charset's, or the document's where
  // it names none. Looked up when a byte needs it after the font changed.
  const CodePage& current_code_page() {
    if (code_page_ != nullptr) return *code_page_;
    const std::string_view chosen = groups_.back().font;
    const std::int64_t font = chosen.data() == nullptr ? default_font_ : parameter_value(chosen);
    std::uint32_t number = 0;
    for (const auto& f : fonts_) {
      if (f.number == font) number = f.code_page;
    }
    code_page_ = &opened(number);
    return *code_page_;
  }

  const CodePage& opened(std::uint32_t number) {
    if (number == 0) return document_code_page_;
    for (const auto& [n, code_page] : font_code_pages_) {
      if (n == number) return *code_page;
    }
    font_code_pages_.emplace_back(number, std::make_unique<CodePage>(CodePage::open(number)));
    return *font_code_pages_.back().second;
  }

  void unicode_escape() {
    std::size_t q = p_ + 2;
    const bool negative = in_[q] == '-';
    if (negative) ++q;
    if (q >= in_.size() || !is_digit(in_[q])) {
      out_.put('\\');
      ++p_;
      high_.reset();
      return;
    }
    std::int64_t value = read_digits(in_, q);
    if (negative) value = 65536 - value;
    p_ = q;
    skip_one_space();
    skip_fallback(groups_.back().fallback);
    if (value >= 0xD800 && value <= 0xDBFF) {
      high_ = static_cast<char32_t>(value);
      return;
    }
    const auto high = high_;
    high_.reset();
    if (value >= 0xDC00 && value <= 0xDFFF) {
      if (high) out_.literal(0x10000 + ((*high - 0xD800) << 10) + (static_cast<char32_t>(value) - 0xDC00));
      return;
    }
    if (value >= 0 && value < 0x110000) out_.literal(static_cast<char32_t>(value));
  }

  // Skips up to `count` fallback units: a hex escape or one character; stops
  // at a brace, another escape or the end. Raw line breaks are no units.
  void skip_fallback(std::int64_t count) {
    for (std::int64_t i = 0; i < count && p_ < in_.size(); ++i) {
      const char c = in_[p_];
      if (c == '\n' || c == '\r') {
        ++p_;
        --i;
        continue;
      }
      if (c == '{' || c == '}') return;
      if (c == '\\') {
        const std::size_t len = hex_escape_at(p_);
        if (len == 0) return;
        p_ += len;
        continue;
      }
      p_ += static_cast<unsigned char>(c) < 0x80 || !utf8_ ? 1 : char_length(in_, p_);
    }
  }

  // What a group sets for itself and the groups inside it.
  struct Group {
    std::int64_t fallback = 1;
    // The parameter of the \f that chose the font, or none for the \deff font.
    std::string_view font;
    bool font_table = false;
  };
  // A font of the font table that names a code page (0: the document's).
  struct Font {
    std::int64_t number = 0;
    std::uint32_t code_page = 0;
  };

  std::string_view in_;
  std::size_t p_ = 0;
  Out out_;
  CodePage document_code_page_;
  // Input that is valid UTF-8 keeps its raw characters; any other input is
  // bytes in the code page of its font.
  bool utf8_ = true;
  std::vector<Group> groups_;
  std::vector<Font> fonts_;
  std::int64_t defining_ = 0;  // the font table entry being read
  std::int64_t default_font_ = 0;
  // The fonts' code pages, opened when first needed; their addresses stay.
  std::vector<std::pair<std::uint32_t, std::unique_ptr<CodePage>>> font_code_pages_;
  // The current font's, or null when the font or the table changed since.
  const CodePage* code_page_ = nullptr;
  std::optional<char32_t> high_;
};

// What a control word means to the reader: raw bytes follow (bin), the
// destination's text is not part of the body, a character, hidden text
// begins or ends (v, v0), character formatting is reset (plain), or nothing.
struct WordMeaning {
  enum class Kind : std::uint8_t { None, Bin, SkippedDestination, Character, Hidden, Plain, NestedRowEnd };
  Kind kind = Kind::None;
  char32_t c = 0;
};

struct KnownWord {
  std::string_view word;
  WordMeaning meaning;
};

constexpr WordMeaning kSkip{WordMeaning::Kind::SkippedDestination, 0};
constexpr WordMeaning character(char32_t c) { return WordMeaning{WordMeaning::Kind::Character, c}; }

// The known words by length, so that a word is compared only with the few of
// its own length (most words in a document, such as f, fs, b, cf and pard,
// have none). Skipped destinations: tables, document information, headers
// and footers, field instructions, bookmarks, pictures and the text written
// for readers that cannot nest tables (nonesttables).
constexpr KnownWord kWords1[] = {{"v", {WordMeaning::Kind::Hidden, 0}}};
constexpr KnownWord kWords3[] = {{"bin", {WordMeaning::Kind::Bin, 0}}, {"tab", character(U'\t')}};
constexpr KnownWord kWords4[] = {
    {"info", kSkip}, {"pict", kSkip}, {"page", character(U'\n')}, {"sect", character(U'\n')}};
constexpr KnownWord kWords5[] = {{"plain", {WordMeaning::Kind::Plain, 0}}};
constexpr KnownWord kWords6[] = {{"revtbl", kSkip},
                                 {"header", kSkip},
                                 {"footer", kSkip},
                                 {"emdash", character(U'\u2014')},
                                 {"endash", character(U'\u2013')},
                                 {"bullet", character(U'\u2022')},
                                 {"lquote", character(U'\u2018')},
                                 {"rquote", character(U'\u2019')}};
constexpr KnownWord kWords7[] = {{"fonttbl", kSkip},
                                 {"rsidtbl", kSkip},
                                 {"mmathPr", kSkip},
                                 {"filetbl", kSkip},
                                 {"fldinst", kSkip},
                                 {"headerl", kSkip},
                                 {"headerr", kSkip},
                                 {"headerf", kSkip},
                                 {"footerl", kSkip},
                                 {"footerr", kSkip},
                                 {"footerf", kSkip},
                                 {"objdata", kSkip},
                                 {"bkmkend", kSkip},
                                 {"emspace", character(U'\u2003')},
                                 {"enspace", character(U'\u2002')},
                                 {"qmspace", character(U'\u2005')},
                                 {"nestrow", {WordMeaning::Kind::NestedRowEnd, 0}}};
constexpr KnownWord kWords8[] = {{"colortbl", kSkip}, {"xmlnstbl", kSkip}, {"pgdsctbl", kSkip}};
constexpr KnownWord kWords9[] = {{"listtable", kSkip},
                                 {"generator", kSkip},
                                 {"themedata", kSkip},
                                 {"datastore", kSkip},
                                 {"bkmkstart", kSkip},
                                 {"ldblquote", character(U'\u201C')},
                                 {"rdblquote", character(U'\u201D')}};
constexpr KnownWord kWords10[] = {{"stylesheet", kSkip}, {"nonshppict", kSkip}};
constexpr KnownWord kWords12[] = {{"latentstyles", kSkip}, {"nonesttables", kSkip}};
constexpr KnownWord kWords16[] = {{"expandedcolortbl", kSkip}};
constexpr KnownWord kWords17[] = {{"listoverridetable", kSkip}};
constexpr KnownWord kWords18[] = {{"colorschememapping", kSkip}};

template <std::size_t N>
WordMeaning find_word(const KnownWord (&words)[N], std::string_view word) {
  for (const auto& known : words) {
    if (known.word[0] == word[0] && known.word == word) return known.meaning;
  }
  return {};
}

WordMeaning meaning_of(std::string_view word) {
  // The one-letter words (b, i, f, v) are the commonest.
  if (word.size() == 1) return word[0] == 'v' ? kWords1[0].meaning : WordMeaning{};
  switch (word.size()) {
    case 3: return find_word(kWords3, word);
    case 4: return find_word(kWords4, word);
    case 5: return word[0] == 'p' && word == kWords5[0].word ? kWords5[0].meaning : WordMeaning{};
    case 6: return find_word(kWords6, word);
    case 7: return find_word(kWords7, word);
    case 8: return find_word(kWords8, word);
    case 9: return find_word(kWords9, word);
    case 10: return find_word(kWords10, word);
    case 12: return find_word(kWords12, word);
    case 16: return find_word(kWords16, word);
    case 17: return find_word(kWords17, word);
    case 18: return find_word(kWords18, word);
    default: return {};
  }
}

std::string at_byte(std::string message, std::size_t at) { return message + " at byte " + std::to_string(at); }

// Scrivener's placeholders for its own layout, written as literal text: the
// style markers "<$Scr_Ps::N>", "<$Scr_Cs::N>", "<$Scr_H::N>" and their
// closing forms with "<!$", and markers such as "<$ScrKeepWithNext>". The
// writer's own placeholders ("<$n:figure>") are text.
std::size_t scrivener_placeholder_at(std::string_view s, std::size_t at) {
  std::size_t q = at + 1;
  if (q < s.size() && s[q] == '!') ++q;
  if (s.compare(q, 4, "$Scr") != 0) return 0;
  q += 4;
  const std::size_t name = q;
  while (q < s.size() && (is_letter(s[q]) || s[q] == '_')) ++q;
  if (q == name) return 0;
  if (s.compare(q, 2, "::") == 0) {
    q += 2;
    const std::size_t digits = q;
    while (q < s.size() && is_digit(s[q])) ++q;
    if (q == digits) return 0;
  }
  if (q >= s.size() || s[q] != '>') return 0;
  return q + 1 - at;
}

// Scrivener's inline spans, written as literal text (escaped in the RTF) and
// often opened and closed in different RTF groups.
struct InlineSpan {
  std::string_view open;
  std::string_view close;
  bool keeps_text;
};
constexpr std::array<InlineSpan, 3> kInlineSpans{{
    {"{\\Scrv_annot", "\\end_Scrv_annot}", false},  // a comment
    {"{\\Scrv_fn=", "\\end_Scrv_fn}", false},       // an inline footnote
    {"{\\Scrv_ps=", "\\end_Scrv_ps}", true},        // a passage that keeps its formatting
}};

// Scrivener's own markup in the plain text: inline comments and footnotes go
// with their text, a preserved-formatting passage keeps its text without its
// markers, and layout placeholders go. Only a span that is closed counts: an
// unclosed marker keeps the text after it.
void strip_scrivener_markup(std::string& text) {
  if (text.find("Scr") == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  const std::string_view s = text;
  // Closing markers still to come of the spans whose text is kept.
  std::size_t kept_open = 0;
  constexpr std::string_view kKeptClose = kInlineSpans[2].close;
  std::size_t p = 0;
  while (p < s.size()) {
    if (s[p] == '{' && s.compare(p, 6, "{\\Scrv") == 0) {
      bool skipped = false;
      for (const auto& span : kInlineSpans) {
        if (s.compare(p, span.open.size(), span.open) != 0) continue;
        const std::size_t end = s.find(span.close, p + span.open.size());
        if (end == std::string_view::npos) break;
        if (span.keeps_text) {
          ++kept_open;
          p += span.open.size();
        } else {
          p = end + span.close.size();
        }
        skipped = true;
        break;
      }
      if (skipped) continue;
    }
    if (s[p] == '\\' && kept_open > 0 && s.compare(p, kKeptClose.size(), kKeptClose) == 0) {
      --kept_open;
      p += kKeptClose.size();
      continue;
    }
    if (s[p] == '<') {
      if (const std::size_t len = scrivener_placeholder_at(s, p); len != 0) {
        p += len;
        continue;
      }
    }
    out.push_back(s[p]);
    ++p;
  }
  text = std::move(out);
}

// The reader, fed the rewritten text piece by piece as the pre-pass makes
// it, so that the document is read in one pass. It gives the plain text of
// the document's body, or an error message at a byte of the rewritten text,
// whatever the pieces: a control word may go on in the next piece (a
// decoded letter after it is part of it, a decoded space its delimiter).
// Groups are a heap stack, so no input reaches the call stack.
class StreamReader {
 public:
  explicit StreamReader(std::size_t capacity) {
    out_.reserve(capacity);
    groups_.reserve(64);
  }

  void feed(char c) {
    while (!step(c)) {
    }
    ++pos_;
  }
  // Bytes of any kind.
  void feed_text(std::string_view bytes) {
    const auto& kinds = text_bytes();
    std::size_t i = 0;
    while (i < bytes.size() && !finished()) {
      if (state_ != State::Normal) {
        feed(bytes[i++]);
        continue;
      }
      // A run of text; control characters other than tab are not text.
      const std::size_t from = i;
      while (i < bytes.size() && kinds[static_cast<unsigned char>(bytes[i])] == TextByte::Text) ++i;
      append(bytes.substr(from, i - from));
      if (i < bytes.size()) feed(bytes[i++]);
    }
  }
  // Bytes that are all text: no backslash, brace or control character.
  void feed_plain(std::string_view run) {
    if (finished()) return;
    std::size_t i = 0;
    while (i < run.size() && state_ != State::Normal) feed(run[i++]);
    append(run.substr(i));
  }
  // A backslash, a control word's letters and its parameter.
  void feed_word(std::string_view letters, std::string_view parameter) {
    // The backslash ends a word before it; from there it mostly starts this
    // one, which is seen to without going through every state.
    if (in_word()) end_word();
    if (state_ == State::Normal) {
      state_ = State::Backslash;
      ++pos_;
    } else {
      feed('\\');
    }
    if (state_ != State::Backslash || letters.empty()) {
      for (char c : letters) feed(c);
      for (char c : parameter) feed(c);
      return;
    }
    start_word();
    word_.assign(letters);
    pos_ += letters.size();
    // The common parameter, digits with at most a leading minus, in one go.
    const bool negative = parameter.starts_with('-');
    std::int64_t value = 0;
    for (std::size_t i = negative ? 1 : 0; i < parameter.size(); ++i) {
      if (parameter[i] == '-') {
        for (char c : parameter) feed(c);
        return;
      }
      if (value < 1'000'000'000) value = value * 10 + (parameter[i] - '0');
    }
    pos_ += parameter.size();
    negative_ = negative;
    if (negative) state_ = State::Minus;
    if (parameter.size() == (negative ? 1u : 0u)) return;
    state_ = State::Digits;
    has_param_ = true;
    param_ = value;
  }

  // A word and the space that ends it.
  void feed_delimited_word(std::string_view letters, std::string_view parameter) {
    feed_word(letters, parameter);
    if (!in_word()) return feed(' ');
    end_word();
    ++pos_;
  }

  // The document group has closed, or the text is refused: nothing more
  // changes the answer.
  bool finished() const { return state_ == State::Done || error_.has_value(); }

  Result<std::string> take() {
    if (error_) return Err{std::move(*error_)};
    if (state_ == State::Done) return std::move(out_);
    if (state_ == State::Header) return Err{std::string(kNotRtf)};
    return Err{at_byte("unexpected end of input: " + std::to_string(groups_.size()) + " groups open", pos_)};
  }

 private:
  static constexpr std::string_view kNotRtf = "not an RTF document: it does not open with {\\rtf";
  enum class State : std::uint8_t {
    Header,      // before "{\rtf", after any leading white space
    Normal,      // between tokens
    Backslash,   // just after a backslash
    SymbolTail,  // after a backslash and the first byte of a non-ASCII character
    Letters,     // a control word's letters
    Minus,       // its parameter's minus sign
    Digits,      // its parameter's digits
    BinData,     // raw bytes counted by \bin
    BinTail,     // continuation bytes after them
    Done,
  };

  // A control word as read so far: its letters (only the first few are
  // kept; no known word is longer) and its parameter.
  struct Word {
    static constexpr std::size_t kKept = 24;
    char letters[kKept]{};
    std::size_t size = 0;
    void assign(std::string_view s) {
      size = s.size();
      std::memcpy(letters, s.data(), std::min(size, kKept));
    }
    void add(char c) {
      if (size < kKept) letters[size] = c;
      ++size;
    }
    std::string_view view() const { return size <= kKept ? std::string_view(letters, size) : std::string_view(); }
  };

  bool in_word() const { return state_ == State::Letters || state_ == State::Minus || state_ == State::Digits; }
  bool skipping() const { return !groups_.empty() && groups_.back() != 0; }
  void append(std::string_view text) {
    if (!skipping()) out_.append(text);
    pos_ += text.size();
  }
  void emit(char32_t c) {
    if (!skipping()) append_utf8(out_, c);
  }
  void fail(std::string message) {
    error_ = std::move(message);
    state_ = State::Done;
  }

  // One byte in the current state; false when the byte ends a token and is
  // to be read again in the state that follows.
  bool step(char c) {
    switch (state_) {
      case State::Header: return header(c);
      case State::Normal: return normal(c);
      case State::Backslash: return backslash(c);
      case State::SymbolTail:
        if (tail_ > 0 && (static_cast<unsigned char>(c) & 0xC0) == 0x80) {
          if (--tail_ == 0) state_ = State::Normal;
          return true;
        }
        state_ = State::Normal;
        return false;
      case State::Letters:
        if (is_letter(c)) {
          word_.add(c);
          return true;
        }
        if (c == '-') {
          negative_ = true;
          state_ = State::Minus;
          return true;
        }
        [[fallthrough]];
      case State::Minus:
      case State::Digits:
        if (is_digit(c)) {
          has_param_ = true;
          if (param_ < 1'000'000'000) param_ = param_ * 10 + (c - '0');
          state_ = State::Digits;
          return true;
        }
        end_word();
        return c == ' ';
      case State::BinData:
        if (--bin_left_ == 0) state_ = State::BinTail;
        return true;
      case State::BinTail:
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) return true;
        state_ = State::Normal;
        return false;
      case State::Done: return true;
    }
    return true;
  }

  bool header(char c) {
    if (header_size_ == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) return true;
    header_[header_size_++] = c;
    if (header_size_ < kHeader.size()) return true;
    if (std::string_view(header_, header_size_) != kHeader) {
      fail(std::string(kNotRtf));
      return true;
    }
    // "{\rtf": the document group opens with the word "rtf".
    groups_.push_back(0);
    state_ = State::Letters;
    word_.assign("rtf");
    return true;
  }

  bool normal(char c) {
    if (c == '{') {
      if (groups_.size() >= detail::kMaxGroupDepth) {
        fail(at_byte("groups nested deeper than " + std::to_string(detail::kMaxGroupDepth), pos_));
      } else {
        groups_.push_back(groups_.empty() ? 0 : groups_.back());
      }
    } else if (c == '}') {
      if (groups_.empty()) {
        fail(at_byte("unmatched closing brace", pos_));
        return true;
      }
      groups_.pop_back();
      // The document is complete; whatever follows it is not read.
      if (groups_.empty()) state_ = State::Done;
    } else if (c == '\\') {
      state_ = State::Backslash;
    } else if (text_bytes()[static_cast<unsigned char>(c)] == TextByte::Text && !skipping()) {
      out_.push_back(c);
    }
    return true;
  }

  bool backslash(char d) {
    state_ = State::Normal;
    if (d == '\\' || d == '{' || d == '}') {
      emit(static_cast<char32_t>(d));
    } else if (d == '\n' || d == '\r') {
      emit(U'\n');
    } else if (is_letter(d)) {
      start_word();
      word_.add(d);
    } else if (d == '*') {
      groups_.back() |= kSkipped;  // an optional destination this reader does not know
    } else if (d == '~') {
      emit(U'\u00A0');
    } else if (d == '_') {
      emit(U'\u2011');
    } else if (static_cast<unsigned char>(d) >= 0x80) {
      // A symbol is one whole character, never part of one.
      state_ = State::SymbolTail;
      tail_ = 3;
    }
    return true;
  }

  void start_word() {
    state_ = State::Letters;
    word_.size = 0;
    negative_ = has_param_ = false;
    param_ = 0;
  }

  void end_word() {
    state_ = State::Normal;
    const std::int64_t param = negative_ ? -param_ : param_;
    const WordMeaning meaning = meaning_of(word_.view());
    switch (meaning.kind) {
      case WordMeaning::Kind::Bin:
        // Raw bytes follow; they are never text.
        if (has_param_ && param > 0) {
          state_ = State::BinData;
          bin_left_ = static_cast<std::uint64_t>(param);
        } else {
          state_ = State::BinTail;
        }
        break;
      case WordMeaning::Kind::SkippedDestination: groups_.back() |= kSkipped; break;
      case WordMeaning::Kind::Hidden:
        // \v0 ends hidden text; \v, \v1 and any other parameter begin it.
        if (has_param_ && param == 0) {
          groups_.back() &= static_cast<std::uint8_t>(~kHidden);
        } else {
          groups_.back() |= kHidden;
        }
        break;
      case WordMeaning::Kind::Plain: groups_.back() &= static_cast<std::uint8_t>(~kHidden); break;
      case WordMeaning::Kind::Character: emit(meaning.c); break;
      case WordMeaning::Kind::NestedRowEnd:
        // A nested table's row ends inside the group of its properties
        // ({\*\nesttableprops ... \nestrow}), which is no text: the row's line
        // break counts where the text around that group is read.
        if (!skipping() || (groups_.size() >= 2 && groups_[groups_.size() - 2] == 0)) append_utf8(out_, U'\n');
        break;
      case WordMeaning::Kind::None: break;
    }
  }

  static constexpr std::string_view kHeader = "{\\rtf";
  std::string out_;
  // Per open group, why its text is not read: a destination that is no
  // body text, or hidden text (which a group inside may end with \v0).
  static constexpr std::uint8_t kSkipped = 1;
  static constexpr std::uint8_t kHidden = 2;
  std::vector<std::uint8_t> groups_;
  State state_ = State::Header;
  std::size_t pos_ = 0;  // bytes of the rewritten text read so far
  std::optional<std::string> error_;
  char header_[5]{};
  std::size_t header_size_ = 0;
  Word word_;
  bool negative_ = false;
  bool has_param_ = false;
  std::int64_t param_ = 0;
  int tail_ = 0;
  std::uint64_t bin_left_ = 0;
};

// The pre-pass's output read as it is made.
class ReadingSink : public Output<ReadingSink> {
 public:
  explicit ReadingSink(std::size_t capacity) : reader_(capacity) {}

  using Output::put;
  void put(char c) {
    live_.put(c);
    reader_.feed(c);
  }
  // The bytes of one character of 0x80 or more: text to the reader.
  void put_character(std::string_view bytes) {
    live_.put_other();
    reader_.feed_plain(bytes);
  }
  void put_run(std::string_view run) {
    live_.put_run(run);
    reader_.feed_plain(run);
  }
  void put_control_word(std::string_view letters, std::string_view parameter) {
    live_.put_control_word(letters, parameter);
    reader_.feed_word(letters, parameter);
  }
  // The word and a space after it.
  void put_delimited_control_word(std::string_view letters, std::string_view parameter) {
    live_.put_control_word(letters, parameter);
    live_.put(' ');
    reader_.feed_delimited_word(letters, parameter);
  }
  bool ends_with_live_control_word() const { return live_.live(); }
  bool finished() const { return reader_.finished(); }
  Result<std::string> take() { return reader_.take(); }

 private:
  LiveWord live_;
  StreamReader reader_;
};

}  // namespace

void push_rtf_literal(std::string& out, char32_t c) {
  if (c == '\\' || c == '{' || c == '}') out.push_back('\\');
  append_utf8(out, c);
}

namespace detail {

std::string rewrite(std::string_view rtf, std::uint32_t code_page) { return PrePass<Rewritten>(rtf, code_page).run(); }

Result<std::string> read(std::string_view rtf, std::uint32_t code_page) {
  return PrePass<ReadingSink>(rtf, code_page).run();
}

Result<std::string> read_plain_text(std::string_view in) {
  StreamReader reader(in.size() / 2);
  reader.feed_text(in);
  return reader.take();
}

}  // namespace detail

Result<RtfExtraction> extract_plain_text_from_rtf_reporting(std::string_view rtf) {
  RtfExtraction result;
  // RTF is a byte format: raw bytes of 0x80 and above are text in the
  // document's code page, or binary data, and never make it unreadable.
  const bool utf8 = is_utf8(rtf);
  if (utf8 && support::text::trim_unicode_whitespace(rtf).empty()) return result;

  // The declared code page: the first \ansicpg anywhere, windows-1252 without one.
  std::uint32_t code_page = 1252;
  constexpr std::string_view kTag = "\\ansicpg";
  if (const auto at = rtf.find(kTag); at != std::string_view::npos) {
    std::size_t q = at + kTag.size();
    std::uint64_t value = 0;
    bool digits = false, overflow = false;
    while (q < rtf.size() && is_digit(rtf[q])) {
      digits = true;
      value = value * 10 + static_cast<std::uint64_t>(rtf[q] - '0');
      if (value > 0xFFFFFFFFull) overflow = true;
      if (overflow) value = 0x100000000ull;
      ++q;
    }
    if (digits && !overflow) {
      code_page = static_cast<std::uint32_t>(value);
      if (!CodePage::open(code_page).decodes()) {
        result.warnings.push_back("RTF declares code page " + std::to_string(code_page) +
                                  ", which this extractor cannot decode; bytes above 0x7F were dropped rather than "
                                  "guessed at");
        result.unsupported_code_page = code_page;
      }
    }
  }

  // Whatever goes wrong while converting stays inside this call.
  std::optional<Result<std::string>> read;
  try {
    read.emplace(PrePass<ReadingSink>(rtf, result.unsupported_code_page ? 0 : code_page, utf8).run());
  } catch (const std::exception&) {
    return Err{"RTF parse error: parser panicked on malformed input"};
  }
  if (!read->ok()) return Err{"RTF parse error: " + read->error()};

  std::string& plain = read->value();
  strip_scrivener_markup(plain);
  if (plain.find('\r') != std::string::npos) {
    std::string normalised;
    normalised.reserve(plain.size());
    support::text::append_with_lf_line_ends(normalised, plain);
    plain = std::move(normalised);
  }
  // Trimmed in place: most documents end with a line break.
  const std::string_view trimmed = support::text::trim_unicode_whitespace(plain);
  const auto begin = static_cast<std::size_t>(trimmed.data() - plain.data());
  plain.resize(begin + trimmed.size());
  plain.erase(0, begin);
  result.text = std::move(plain);
  return result;
}

}  // namespace parsers::rtf
