// Language families by path, the target kinds of each reference kind and
// the callable kinds.
#include "resolve/language_family.h"

#include "graph/node_kind.h"
#include "language/qz_lang.h"
#include "resolve/call_targets.h"
#include "resolve/reference_item.h"

namespace tembic {
namespace {

// The language that stands for a built-in language's family.
SupportLang family_root(SupportLang l) {
  // Languages without a case are their own root. Each root returned here (C, JavaScript, Java,
  // Elixir) must itself fall to the default, or it would get a different code from its members:
  // Tsx and Vue both give JavaScript, and JavaScript gives itself.
  switch (l) {
    case SupportLang::Cpp:
    case SupportLang::ObjectiveC: return SupportLang::C;
    case SupportLang::TypeScript:
    case SupportLang::Tsx:
    case SupportLang::JsDoc:
    case SupportLang::Html:
    case SupportLang::Vue:
    case SupportLang::Svelte:
    case SupportLang::Astro: return SupportLang::JavaScript;
    case SupportLang::Kotlin:
    case SupportLang::Scala: return SupportLang::Java;
    case SupportLang::Erlang: return SupportLang::Elixir;
    default: return l;
  }
}

// Adding 1 keeps code 0 free for kFamilyUnknown, even for a root whose enumerator is 0. A root
// value of 255 would wrap to 0 and read as unknown.
LanguageFamily family_code(SupportLang l) { return static_cast<LanguageFamily>(static_cast<uint8_t>(family_root(l)) + 1); }

}  // namespace

LanguageFamily language_family_of_path(std::string_view path) {
  auto lang = lang_of_path(path);
  // A registered language that is not built in also ends up unknown, so family_reaches lets it
  // match every family instead of filtering its references out.
  if (!lang || !lang->is_builtin()) return kFamilyUnknown;
  return family_code(lang->support_lang());
}

LanguageFamily rust_family() { return family_code(SupportLang::Rust); }

LanguageFamily c_family() { return family_code(SupportLang::C); }

LanguageFamily python_family() { return family_code(SupportLang::Python); }

bool family_calls_only_callables(LanguageFamily family) {
  return family == c_family() || family == family_code(SupportLang::Bash);
}

bool callable_kind(uint8_t node_kind) {
  switch (static_cast<NodeKind>(node_kind)) {
    case NodeKind::Function:
    case NodeKind::Method:
    case NodeKind::Constructor:
    case NodeKind::Macro: return true;
    default: return false;
  }
}

bool type_kind(uint8_t node_kind) {
  switch (static_cast<NodeKind>(node_kind)) {
    case NodeKind::Class:
    case NodeKind::Struct:
    case NodeKind::Interface:
    case NodeKind::Enum:
    case NodeKind::Union:
    case NodeKind::TypeAlias: return true;
    default: return false;
  }
}

bool family_calls_members_implicitly(LanguageFamily family) {
  if (family == kFamilyUnknown) return true;
  // Comparing through family_code makes one entry stand for its whole family: C also covers C++
  // and Objective-C, and Java covers Kotlin and Scala. An added language therefore brings in
  // everything that shares its root.
  for (SupportLang l : {SupportLang::C, SupportLang::Java, SupportLang::CSharp, SupportLang::Swift, SupportLang::Dart,
                        SupportLang::Ruby, SupportLang::Solidity, SupportLang::Haskell}) {
    if (family == family_code(l)) return true;
  }
  return false;
}

bool kind_can_be_target(uint8_t ref_kind, uint8_t node_kind) {
  // This must come before the switch, which has no case for type kinds: they would fall to the
  // default and be refused for calls and implementations.
  if (type_kind(node_kind)) return true;  // a type may be named by any reference
  switch (static_cast<NodeKind>(node_kind)) {
    case NodeKind::EnumMember:
    case NodeKind::Function:
    case NodeKind::Method:
    case NodeKind::Constructor: return ref_kind != kRefOfType && ref_kind != kRefImplements;
    // A variable may hold a callable or, in dynamic languages, a class.
    case NodeKind::Variable:
    case NodeKind::Constant: return ref_kind != kRefOfType;
    case NodeKind::Macro: return ref_kind != kRefImplements;
    case NodeKind::TypeParameter: return ref_kind != kRefCall && ref_kind != kRefImplements;
    case NodeKind::Module: return ref_kind != kRefCall && ref_kind != kRefOfType;
    // Kinds without a case, such as File, accept just imports and plain references.
    default: return ref_kind == kRefImport || ref_kind == kRefReference;
  }
}

}  // namespace tembic
