// Type-text normalisation: reducing declared type texts and constructor
// expressions to one short type name, and the quote trimmers of literal
// texts. All are pure; they allocate only for the texts they return.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/node_ref.h"

namespace tembic {

// The longest type name kept, in bytes.
inline constexpr std::size_t kMaxTypeTextBytes = 64;

// ': int' -> 'int', '&mut Foo' -> 'Foo', '*const u8' -> 'u8',
// 'Vec<String>' -> 'Vec'; none when nothing of 1 to 64 bytes is left.
// Only leading '&'/'*' runs and the words "mut "/"const " are removed.
std::optional<std::string> normalize_type_text(std::string_view text);

// Non-empty, and every character alphabetic or numeric (Unicode), '_' or '$'.
bool is_identifier_text(std::string_view text);

// The type that an initializer expression constructs ('Foo()',
// 'Foo::new()', 'new Foo(...)', 'Foo{...}', '&Foo{}'), or none. `depth`
// counts the wrappers passed through; four or more give none.
std::optional<std::string> constructed_type_of(const NodeRef& node, int depth = 0);

// `text` without '"', '\'' and '`' characters at both ends.
std::string_view trim_quotes(std::string_view text);
// The same, also removing '<' and '>'.
std::string_view trim_quotes_and_angles(std::string_view text);

}  // namespace tembic
