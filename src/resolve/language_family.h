// Language families and target kinds: which definitions a call, a type use or
// an implementation may resolve to. A family is a set of languages that call
// each other without a binding (C, C++ and Objective-C; JavaScript, TypeScript,
// Tsx and the scripts of markup files; the JVM languages; Elixir and Erlang);
// every other language is a family of its own.
#pragma once

#include <cstdint>
#include <string_view>

namespace tembic {

// A family code; 0 = unknown (a dynamic or unrecognised language), which
// filters nothing.
using LanguageFamily = uint8_t;
inline constexpr LanguageFamily kFamilyUnknown = 0;

// The family of the language a path is recognised as (registered extensions
// first, then the built-in detection), or kFamilyUnknown.
LanguageFamily language_family_of_path(std::string_view path);

// The Rust family: its enum variants are in scope only through a `use`, even
// in the file that declares them.
LanguageFamily rust_family();

// Whether an unqualified call in this family may reach a method of a type
// (an implicit receiver: C++, the JVM languages, C#, Swift, Dart, Ruby,
// Solidity, Haskell's class methods). Unknown families do.
bool family_calls_members_implicitly(LanguageFamily family);

// Whether a definition of `node_kind` can be the target of a reference of
// `ref_kind` (calls: callables, types, macros and variables; type uses: types,
// type parameters and macros; implementations: types, modules and variables).
// Imports and plain references accept every kind.
bool kind_can_be_target(uint8_t ref_kind, uint8_t node_kind);

// Whether a caller of family `from` reaches a definition of family `to`
// without a binding; an unknown family on either side reaches everything.
inline bool family_reaches(LanguageFamily from, LanguageFamily to) {
  return from == kFamilyUnknown || to == kFamilyUnknown || from == to;
}

}  // namespace tembic
