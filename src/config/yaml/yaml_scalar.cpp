// Scalar typing of the YAML readers.
#include "config/yaml/yaml_scalar.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace tembic {
namespace {

using u128 = unsigned __int128;

// The empty string is refused, so a bare prefix such as 0x is no integer. Each digit must also be
// below the base: 0b12 fails at the 2.
bool all_in(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
  }
  return true;
}

// Accumulates digits of `base` into a 128-bit value; false on overflow.
bool accumulate(std::string_view digits, int base, u128& out) {
  u128 v = 0;
  const u128 max = ~u128(0);
  for (char c : digits) {
    unsigned d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    // The bound is tested before the multiplication, because an unsigned product would wrap
    // unnoticed. The largest 128-bit value ends in 5, so with a tenth of it (rounded down) in v, a
    // last digit 5 passes and a 6 is refused: (max - 6) / 10 is one lower.
    if (v > (max - d) / base) return false;
    v = v * base + d;
  }
  out = v;
  return true;
}

std::string u128_decimal(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), char('0' + unsigned(v % 10)));
    v /= 10;
  }
  return s;
}

bool all_decimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decimal digits with a leading zero and more digits after it (007).
bool leading_zero_digits(std::string_view s) { return s.size() > 1 && s[0] == '0' && all_decimal(s); }

double strtod_c(const std::string& s) {
  // Created on the first call and kept for the life of the process. It pins the decimal point to
  // '.', whatever locale the program has set.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

bool parse_yaml_null(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::optional<bool> parse_yaml_bool(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

// Form::None, the default, is the answer for text that is no integer and for values too wide for
// 128 bits. A minus sign picks the signed forms even for zero: -0 is Signed 0, while +5 is
// Unsigned 5.
YamlInteger parse_yaml_integer(std::string_view text) {
  YamlInteger r;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) return r;
  int base = 10;
  // The prefix follows the sign and must be lower case: -0x10 is -16, but 0X10 goes to the decimal
  // branch and fails at the X.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
    if (!all_in(s, base)) return r;
  } else {
    if (!all_decimal(s) || leading_zero_digits(s)) return r;
  }
  u128 mag;
  if (!accumulate(s, base, mag)) return r;  // beyond 128 bits
  const u128 u64max = UINT64_MAX;
  const u128 i64mag = u128(1) << 63;
  const u128 i128mag = u128(1) << 127;
  if (!neg) {
    if (mag <= u64max) {
      r.form = YamlInteger::Form::Unsigned;
      r.u = uint64_t(mag);
    } else {
      r.form = YamlInteger::Form::U128;
      r.wide = u128_decimal(mag);
    }
  } else if (mag <= i64mag) {
    r.form = YamlInteger::Form::Signed;
    // 2^63 has no positive int64_t, so negating it after the cast would overflow; that one
    // magnitude is mapped directly.
    r.i = mag == i64mag ? INT64_MIN : -int64_t(uint64_t(mag));
  } else if (mag <= i128mag) {
    // A magnitude above 2^127 matches no branch and leaves None.
    r.form = YamlInteger::Form::I128;
    r.wide = u128_decimal(mag);
    r.wide.insert(r.wide.begin(), '-');
  }
  return r;
}

std::optional<double> parse_yaml_float(std::string_view text) {
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" ||
      text == "+.INF")
    return HUGE_VAL;
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return -HUGE_VAL;
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::nan("");
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Refuses 007 so that it stays text; 0.5 passes, because the point makes all_decimal false.
  if (leading_zero_digits(s)) return std::nullopt;
  // digits [. digits] | . digits, then an optional exponent.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: 5. and .5 are floats, a lone point is not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars leaves v at 0 when the value is out of range, so without the second conversion
  // 1e400 would read as zero.
  if (res.ec == std::errc::result_out_of_range || res.ptr != s.data() + s.size())
    v = strtod_c(std::string(s));  // overflow to infinity, underflow to zero
  return neg ? -v : v;
}

// A tag decides before the style, and the style before the text: a quoted 5 with the int tag
// becomes an integer, while a quoted 5 without a tag is text.
Result<BufferedValue, YamlReadError> buffer_yaml_scalar(std::string_view text, YamlScalarStyle style,
                                                        const std::optional<std::string_view>& tag) {
  auto text_phrase = [&] { return "string " + render_quoted_text(text); };
  if (tag) {
    if (is_local_yaml_tag(*tag)) return fail(yaml_invalid_type("enum", "any value"));
    if (*tag == kYamlTagStr) return BufferedValue::string(std::string(text));
    if (*tag == kYamlTagInt) {
      // Literals wider than 64 bits end in the same error as non-numbers here, unlike the untagged
      // path, which reports them by type.
      YamlInteger n = parse_yaml_integer(text);
      if (n.form == YamlInteger::Form::Unsigned) return BufferedValue::uint(n.u);
      if (n.form == YamlInteger::Form::Signed) return BufferedValue::sint(n.i);
      return fail(yaml_invalid_value(text_phrase(), "an integer"));
    }
    if (*tag == kYamlTagFloat) {
      if (auto f = parse_yaml_float(text)) return BufferedValue::floating(*f);
      return fail(yaml_invalid_value(text_phrase(), "a float"));
    }
    if (*tag == kYamlTagBool) {
      if (auto b = parse_yaml_bool(text)) return BufferedValue::boolean(*b);
      return fail(yaml_invalid_value(text_phrase(), "a boolean"));
    }
    if (*tag == kYamlTagNull) {
      if (parse_yaml_null(text)) return BufferedValue::unit();
      return fail(yaml_invalid_value(text_phrase(), "null"));
    }
    return BufferedValue::string(std::string(text));
  }
  if (style != YamlScalarStyle::Plain) return BufferedValue::string(std::string(text));
  if (parse_yaml_null(text)) return BufferedValue::unit();
  if (auto b = parse_yaml_bool(text)) return BufferedValue::boolean(*b);
  // The float parser also accepts plain digits, so integers must be tried first or 12 would become
  // 12.0.
  YamlInteger n = parse_yaml_integer(text);
  switch (n.form) {
    case YamlInteger::Form::Unsigned: return BufferedValue::uint(n.u);
    case YamlInteger::Form::Signed: return BufferedValue::sint(n.i);
    case YamlInteger::Form::U128: return fail(yaml_invalid_type("integer `" + n.wide + "` as u128", "any value"));
    case YamlInteger::Form::I128: return fail(yaml_invalid_type("integer `" + n.wide + "` as i128", "any value"));
    case YamlInteger::Form::None: break;
  }
  // Digits beyond the 128-bit limits get here too: a 1 with 39 zeros becomes the float 1e39
  // instead of an error.
  if (auto f = parse_yaml_float(text)) return BufferedValue::floating(*f);
  return BufferedValue::string(std::string(text));
}

}  // namespace tembic
