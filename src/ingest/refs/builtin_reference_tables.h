// The built-in reference tables of 32 languages and the
// declaration-kind tables of six, as constant data, with the process-wide
// tables compiled from them on first use.
//
// The static reference table of a language is the data as written; the
// compiled table gives each language its own RefSpec copy compiled against
// its own grammar (JavaScript, TypeScript and Tsx share one static
// reference table, C and C++ another). Both process-wide tables are built
// once, under a one-time guard, and only read afterwards: safe from any
// thread, never freed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/reference_table.h"
#include "config/reference_table_admit.h"
#include "language/qz_lang.h"

namespace tembic {

// Bit i is set exactly when built-in language i has a static reference table.
inline constexpr uint64_t kReferenceTablePresenceMask = 0x5BBFBC6736BBull;
// Languages at or above this value (vue, yaml) lie outside the static array.
inline constexpr int kReferenceTableArrayLength = 47;

// The constant reference table of a built-in language, or null.
const RefSpec* static_reference_table(SupportLang lang);

// The compiled built-in reference table of a language, or null for a dynamic
// language and a built-in language without one.
const CompiledRefSpec* ref_spec_for_language(QzLang lang);

// The reference table a file of `lang` is walked with: the build's user
// reference table of that language when there is one (it replaces the
// built-in one entirely), else the built-in one, else null.
const CompiledRefSpec* reference_table_for_file(const UserReferenceTables& user, QzLang lang);

// How a declaring node names what it declares.
struct DeclKind {
  enum Role : uint8_t { LocalVariable = 0, Parameter = 2, Field = 3, FunctionResult = 4 };
  enum NameMode : uint8_t { NameField = 0, ParameterList = 1, Declarators = 2, Function = 3 };
  std::string_view kind;
  uint8_t role;
  uint8_t name_mode;
  std::string_view name_field;  // possibly empty
  std::optional<std::string_view> type_field;
  std::optional<std::string_view> value_field;
};

struct DeclKindTable {
  static constexpr uint16_t kNoEntry = 0xFFFF;
  std::vector<uint16_t> index;      // by kind id: entry position, or kNoEntry
  std::span<const DeclKind> entries;

  // The entry for a node's kind id, or null.
  const DeclKind* entry_for(uint16_t kind_id) const {
    if (kind_id >= index.size() || index[kind_id] == kNoEntry) return nullptr;
    return &entries[index[kind_id]];
  }
};

// The constant declaration kinds of a built-in language (empty for most).
std::span<const DeclKind> static_decl_kinds(SupportLang lang);

// The declaration-kind table of a built-in language, or null (only go,
// java, python, rust, tsx and typescript have one).
const DeclKindTable* decl_kinds_for_language(QzLang lang);

}  // namespace tembic
