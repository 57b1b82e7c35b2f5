// Case conversion: the word splitter and the seven cases, over ICU's full
// case mappings and the Uppercase/Lowercase properties.
#include "config/case_conversion.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>


namespace tembic {
namespace {

// Picks the direction of append_mapped, so both directions share its length check and fallback.
enum class MapKind { Lower, Upper };

// Appends the full case mapping of `text` (root locale, so no language
// tailoring). ICU copies ill-formed bytes through; should it fail outright
// (a text beyond its 32-bit lengths), the text is appended unchanged.
void append_mapped(std::string& out, std::string_view text, MapKind kind) {
  if (text.empty()) return;
  // ICU takes the length as an int32_t, so a longer text must be turned away before the cast
  // below.
  if (text.size() > static_cast<size_t>(INT32_MAX)) {
    out += text;
    return;
  }
  // Mapping goes to a separate string so that a failure halfway leaves no partial output in `out`,
  // which may already hold earlier words.
  std::string mapped;
  icu::StringByteSink<std::string> sink(&mapped);
  UErrorCode status = U_ZERO_ERROR;
  icu::StringPiece src(text.data(), static_cast<int32_t>(text.size()));
  if (kind == MapKind::Lower)
    icu::CaseMap::utf8ToLower("", 0, src, sink, nullptr, status);
  else
    icu::CaseMap::utf8ToUpper("", 0, src, sink, nullptr, status);
  out += U_SUCCESS(status) ? std::string_view(mapped) : text;
}

// Upper-cases the first code point and copies the rest untouched, so "FOO" stays "FOO" and "ßa"
// becomes "SSa".
void append_capitalized(std::string& out, std::string_view text) {
  if (text.empty()) return;
  int32_t i = 0;
  UChar32 c;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // Only the first code point is decoded, so clamping the length of a huge text does not change
  // the result.
  int32_t len = text.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(text.size());
  U8_NEXT(s, i, len, c);
  (void)c;
  append_mapped(out, text.substr(0, static_cast<size_t>(i)), MapKind::Upper);
  out += text.substr(static_cast<size_t>(i));
}

// ASCII is settled by range checks and only higher code points reach ICU. The negative value of an
// ill-formed sequence fails both tests, and a titlecase letter such as ǅ is neither upper nor
// lower.
bool is_upper(UChar32 c) { return (c >= 'A' && c <= 'Z') || (c > 0x7F && u_isUUppercase(c)); }
bool is_lower(UChar32 c) { return (c >= 'a' && c <= 'z') || (c > 0x7F && u_isULowercase(c)); }

char delimiter_of(Separator s) {
  switch (s) {
    case Separator::Dash: return '-';
    case Separator::Dot: return '.';
    case Separator::Slash: return '/';
    case Separator::Space: return ' ';
    case Separator::Underscore: return '_';
    case Separator::CaseChange: break;
  }
  // Reached for CaseChange, which has no character; WordSplitter::from handles that value itself
  // and never asks for it.
  return 0;
}

struct WordSplitter {
  std::string delimiters;  // every delimiter is one ASCII byte
  bool case_change = false;

  static WordSplitter from(const std::optional<std::vector<Separator>>& separators) {
    WordSplitter w;
    if (!separators) {
      w.delimiters = "-./ _";
      w.case_change = true;
      return w;
    }
    for (Separator s : *separators) {
      if (s == Separator::CaseChange)
        w.case_change = true;
      else
        w.delimiters += delimiter_of(s);
    }
    return w;
  }
};

// What the splitter remembers about preceding characters. Boundary: at the start, after a
// delimiter or after a lowercase letter. AfterOther: one character that is not lowercase since
// then. Held: at least two, the last of which may still turn out to begin the next word. Off: case
// changes do not split.
enum class CaseState { Boundary, AfterOther, Held, Off };

}  // namespace

// Makes one pass, cutting at delimiters and, unless the state is Off, at case changes. "fooBar" is
// cut before B as soon as B is read. "XMLHttp" is cut only at the first t, which shows that the
// held H starts a word, giving "XML" and "Http". The slices borrow from `text`, which must outlive
// them.
std::vector<std::string_view> split_words(std::string_view text,
                                          const std::optional<std::vector<Separator>>& separators) {
  const WordSplitter splitter = WordSplitter::from(separators);
  std::vector<std::string_view> words;
  size_t start = 0;
  // Ends the current word at `end` and starts the next at `next`. Empty words are dropped, so
  // repeated, leading or trailing delimiters add nothing.
  auto cut = [&](size_t end, size_t next) {
    if (end > start) words.push_back(text.substr(start, end - start));
    start = next;
  };

  CaseState state = splitter.case_change ? CaseState::Boundary : CaseState::Off;
  size_t held_len = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int64_t n = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < n) {
    const size_t p = static_cast<size_t>(i);
    UChar32 c;
    U8_NEXT(s, i, n, c);  // an ill-formed sequence gives c < 0: neither case
    const size_t len = static_cast<size_t>(i) - p;

    // The ASCII check comes before the cast to char, so a larger code point cannot be truncated
    // into a delimiter.
    if (c >= 0 && c < 0x80 && splitter.delimiters.find(static_cast<char>(c)) != std::string::npos) {
      // Resuming at p + 1 leaves the delimiter out of both words.
      cut(p, p + 1);
      if (state != CaseState::Off) state = CaseState::Boundary;
      continue;
    }
    if (state == CaseState::Off) continue;

    const bool lower = c >= 0 && is_lower(c);
    if (state == CaseState::Boundary && c >= 0 && is_upper(c)) {
      cut(p, p);
      state = CaseState::AfterOther;
    } else if (state == CaseState::Held && lower) {
      // Cuts before the held character, not before this lowercase one. In "foo1Bar" the digit
      // gives AfterOther and B is held, so the a cuts at offset 4: "foo1", "Bar".
      const size_t at = p - held_len;
      cut(at, at);
      state = CaseState::Boundary;
    } else if (lower) {
      state = CaseState::Boundary;
    } else if (state == CaseState::Boundary) {
      state = CaseState::AfterOther;
    } else {
      state = CaseState::Held;
      // Kept in bytes, so the later cut falls on a character boundary even when the held character
      // is multi-byte.
      held_len = len;
    }
  }
  // Flushes the last word, including a run still held at the end, such as the "XML" of "fooXML".
  cut(text.size(), text.size());
  return words;
}

std::string lower_case_text(std::string_view text) {
  std::string out;
  append_mapped(out, text, MapKind::Lower);
  return out;
}

std::string upper_case_text(std::string_view text) {
  std::string out;
  append_mapped(out, text, MapKind::Upper);
  return out;
}

std::string capitalize_text(std::string_view text) {
  std::string out;
  append_capitalized(out, text);
  return out;
}

std::string convert_case(std::string_view text, StringCase to_case,
                         const std::optional<std::vector<Separator>>& separators) {
  // These three map the whole text, delimiters included, and return before any splitting.
  switch (to_case) {
    case StringCase::LowerCase: return lower_case_text(text);
    case StringCase::UpperCase: return upper_case_text(text);
    case StringCase::Capitalize: return capitalize_text(text);
    default: break;
  }
  // Each word is mapped separately and the delimiters are gone: "XMLHttp_request" becomes
  // "xml_http_request" in snake case and "xmlHttpRequest" in camel case. A text of delimiters
  // alone gives an empty result.
  const std::vector<std::string_view> words = split_words(text, separators);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < words.size(); ++i) {
    switch (to_case) {
      case StringCase::CamelCase:
        if (i == 0)
          append_mapped(out, words[i], MapKind::Lower);
        else
          append_capitalized(out, words[i]);
        break;
      case StringCase::PascalCase: append_capitalized(out, words[i]); break;
      case StringCase::SnakeCase:
      case StringCase::KebabCase:
        if (i > 0) out += to_case == StringCase::SnakeCase ? '_' : '-';
        append_mapped(out, words[i], MapKind::Lower);
        break;
      default: break;
    }
  }
  return out;
}

}  // namespace tembic
