// YamlReadError: display and builders.
#include "config/yaml/yaml_read_error.h"

#include <string>

#include "config/yaml/buffered_value.h"

namespace tembic {
namespace {

// Builds reader errors and turns them into the text users see. The yaml_* helpers only compose a
// sentence and pass it through yaml_error_msg, so they yield plain messages that a caller can
// later place with locate(). Syntax errors and fixed conditions instead carry their own mark from
// the moment they are built. display() then picks the layout by kind and leaves out positions that
// lie at the start of the text.
bool at_text_start(const YamlMark& m) { return m.line == 0 && m.column == 0; }

std::string line_column(const YamlMark& m) {
  return " at line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

const char* fixed_text(YamlReadError::Kind kind) {
  using K = YamlReadError::Kind;
  switch (kind) {
    case K::EndOfInput: return "EOF while parsing a value";
    case K::RecursionLimit: return "recursion limit exceeded";
    case K::UnknownAnchor: return "unknown anchor";
    case K::RepetitionLimit: return "repetition limit exceeded";
    case K::ExpansionLimit: return "alias expansion limit exceeded";
    // These two kinds bring their own text, so there is no fixed wording for them.
    case K::Message:
    case K::Syntax: break;
  }
  return "";
}

}  // namespace

YamlReadError YamlReadError::message(std::string text) {
  YamlReadError e;
  e.kind_ = Kind::Message;
  e.text_ = std::move(text);
  return e;
}

YamlReadError YamlReadError::syntax(std::string problem, YamlMark problem_mark, uint64_t problem_offset,
                                    std::optional<std::string> context, YamlMark context_mark) {
  YamlReadError e;
  e.kind_ = Kind::Syntax;
  e.text_ = std::move(problem);
  // Set even when the position is unknown, as a zero mark: display() dereferences mark_ for syntax
  // errors without checking it.
  e.mark_ = problem_mark;
  e.problem_offset_ = problem_offset;
  e.context_ = std::move(context);
  e.context_mark_ = context_mark;
  return e;
}

YamlReadError YamlReadError::fixed(Kind kind, std::optional<YamlMark> mark) {
  YamlReadError e;
  e.kind_ = kind;
  e.text_ = fixed_text(kind);
  // Adds the limit itself, giving "alias expansion limit exceeded (more than 1000000 nodes)".
  if (kind == Kind::ExpansionLimit)
    e.text_ += " (more than " + std::to_string(kMaxAliasExpansion) + " nodes)";
  e.mark_ = mark;
  return e;
}

void YamlReadError::locate(const YamlMark& mark, std::string_view path) {
  // Enclosing reads may call this again as the error travels outwards; only the first call has an
  // effect. Other kinds are left alone because they report through mark_.
  if (kind_ != Kind::Message || location_) return;
  location_ = YamlLocation{mark, std::string(path)};
}

std::string YamlReadError::display() const {
  switch (kind_) {
    case Kind::Message: {
      if (!location_) return text_;
      std::string out;
      if (location_->path != ".") out = location_->path + ": ";
      out += text_;
      if (!at_text_start(location_->mark)) out += line_column(location_->mark);
      return out;
    }
    case Kind::Syntax: {
      std::string out = text_;
      // A zero mark also stands for "no mark", as with reader errors, so a nonzero offset is shown
      // in its place.
      if (!at_text_start(*mark_))
        out += line_column(*mark_);
      else if (problem_offset_ != 0)
        out += " at position " + std::to_string(problem_offset_);
      if (context_) {
        out += ", " + *context_;
        // The context's position is added only when it tells the user something beyond the
        // problem's own position.
        if (!at_text_start(context_mark_) && !(context_mark_ == *mark_)) out += line_column(context_mark_);
      }
      return out;
    }
    default: {
      std::string out = text_;
      if (mark_ && !at_text_start(*mark_)) out += line_column(*mark_);
      return out;
    }
  }
}

// Names appear in the caller's order, each in backticks, so the order of the span is visible to
// users.
std::string render_name_list(std::span<const std::string_view> names) {
  std::string out;
  auto tick = [&](std::string_view n) {
    out += '`';
    out.append(n);
    out += '`';
  };
  if (names.size() == 1) {
    tick(names[0]);
  } else if (names.size() == 2) {
    tick(names[0]);
    out += " or ";
    tick(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      tick(names[i]);
    }
  }
  return out;
}

// Only 1 takes the singular; 0 gives "0 elements in sequence".
std::string elements_in_sequence(uint64_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

YamlReadError yaml_error_msg(std::string text) { return YamlReadError::message(std::move(text)); }

YamlReadError yaml_invalid_type(std::string_view phrase, std::string_view expected) {
  return yaml_error_msg("invalid type: " + std::string(phrase) + ", expected " + std::string(expected));
}

// The phrase comes from content_unexpected, which YamlReader::direct_phrase also uses for scalars,
// so buffered and direct reads word the same mismatch alike.
YamlReadError yaml_invalid_type_ref(const BufferedValue& v, std::string_view expected) {
  return yaml_invalid_type(content_unexpected(v), expected);
}

// The phrase is inserted as it is, so any quoting has to be done by the caller.
YamlReadError yaml_invalid_value(std::string_view phrase, std::string_view expected) {
  return yaml_error_msg("invalid value: " + std::string(phrase) + ", expected " + std::string(expected));
}

YamlReadError yaml_missing_field(std::string_view name) {
  return yaml_error_msg("missing field `" + std::string(name) + "`");
}

YamlReadError yaml_duplicate_field(std::string_view name) {
  return yaml_error_msg("duplicate field `" + std::string(name) + "`");
}

YamlReadError yaml_unknown_field(std::string_view key, std::span<const std::string_view> names) {
  return yaml_error_msg("unknown field `" + std::string(key) + "`, expected " + render_name_list(names));
}

YamlReadError yaml_unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return yaml_error_msg("unknown variant `" + std::string(name) + "`, expected " + render_name_list(names));
}

YamlReadError yaml_invalid_length(uint64_t length, std::string_view expected) {
  return yaml_error_msg("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

YamlReadError yaml_maybe_null() { return yaml_error_msg("Maybe field cannot be null."); }

// The enum name is shown to users without backticks, unlike field and variant names.
YamlReadError yaml_untagged_mismatch(std::string_view enum_name) {
  return yaml_error_msg("data did not match any variant of untagged enum " + std::string(enum_name));
}

}  // namespace tembic
