/*
 * Keeps one row of fixed facts per built-in language and answers questions about a language by
 * indexing that table with its enum value. Lookups the other way, from an alias or a file path,
 * scan the rows and return the row index as the language id, so table and enum must keep the same
 * order. A row's expando character drives the rewriting of "$" in patterns, and its grammar
 * function serves the kind and field id lookups. The table is constant, so calls share no changing
 * state and need no particular order.
 */
#include "language/support_lang.h"

#include <array>
#include <tree_sitter/api.h>

#include "base/utf8.h"

extern "C" {
// The same list also generates the SupportLang enumerators in the header. C linkage keeps the
// names unmangled, so they link to the grammars' C entry functions.
#define X(id, display, key) const TSLanguage* tree_sitter_##key(void);
#include "language/builtin_languages.inc"
#undef X
}

namespace tembic {
namespace {

using Names = std::span<const std::string_view>;

constexpr char32_t kMicro = 0x00B5;
constexpr char32_t kPlane1 = 0x10000;

// The views and spans own nothing; they point at string literals and at the constant arrays below,
// which last as long as the process.
struct LangFacts {
  std::string_view display;
  std::string_view entry;
  const TSLanguage* (*grammar)();
  Names aliases;
  Names extensions;
  Names special_names;
  char32_t expando;
};

// Needs at least one name, as C++ has no zero-length arrays; rows without names use kNone instead.
#define NAMES(var, ...) constexpr std::string_view var[] = {__VA_ARGS__};
NAMES(a_bash, "bash")
NAMES(a_c, "c")
NAMES(a_cmake, "cmake")
NAMES(a_erlang, "erlang", "erl")
NAMES(a_cpp, "cc", "c++", "cpp", "cxx")
NAMES(a_csharp, "cs", "csharp")
NAMES(a_css, "css")
NAMES(a_dart, "dart")
NAMES(a_docker, "dockerfile", "docker")
NAMES(a_elixir, "ex", "elixir")
NAMES(a_go, "go", "golang")
NAMES(a_graphql, "graphql", "gql")
NAMES(a_haskell, "hs", "haskell")
NAMES(a_hcl, "hcl")
NAMES(a_html, "html")
NAMES(a_ini, "ini", "properties")
NAMES(a_java, "java")
NAMES(a_js, "javascript", "js", "jsx")
NAMES(a_julia, "julia", "jl")
NAMES(a_jsdoc, "jsdoc")
NAMES(a_json, "json")
NAMES(a_kotlin, "kotlin", "kt")
NAMES(a_lua, "lua")
NAMES(a_make, "make", "makefile", "gnumake")
NAMES(a_md, "markdown", "md")
NAMES(a_astro, "astro")
NAMES(a_objc, "objc", "objective-c", "objectivec")
NAMES(a_ocaml, "ocaml", "ml")
NAMES(a_nix, "nix")
NAMES(a_php, "php")
NAMES(a_proto, "proto", "protobuf")
NAMES(a_perl, "perl", "pl")
NAMES(a_pwsh, "powershell", "pwsh", "ps1")
NAMES(a_python, "py", "python")
NAMES(a_r, "r")
NAMES(a_ruby, "rb", "ruby")
NAMES(a_rust, "rs", "rust")
NAMES(a_scala, "scala")
NAMES(a_svelte, "svelte")
NAMES(a_sql, "sql")
NAMES(a_sol, "sol", "solidity")
NAMES(a_swift, "swift")
NAMES(a_toml, "toml")
NAMES(a_tsx, "tsx")
NAMES(a_ts, "ts", "typescript")
NAMES(a_xml, "xml")
NAMES(a_zig, "zig")
NAMES(a_vue, "vue")
NAMES(a_yaml, "yaml", "yml")

NAMES(e_bash, "bash", "bats", "cgi", "command", "env", "fcgi", "ksh", "sh", "tmux", "tool", "zsh")
NAMES(e_c, "c", "h")
NAMES(e_cmake, "cmake")
NAMES(e_erlang, "erl", "hrl")
NAMES(e_cpp, "cc", "hpp", "cpp", "c++", "hh", "cxx", "cu", "ino")
NAMES(e_csharp, "cs")
NAMES(e_css, "css", "scss")
NAMES(e_dart, "dart")
NAMES(e_docker, "dockerfile")
NAMES(e_elixir, "ex", "exs")
NAMES(e_go, "go")
NAMES(e_graphql, "graphql", "gql", "graphqls")
NAMES(e_haskell, "hs")
NAMES(e_hcl, "hcl", "nomad", "tf", "tfvars", "workflow")
NAMES(e_html, "html", "htm", "xhtml")
NAMES(e_ini, "ini", "cfg", "properties")
NAMES(e_java, "java")
NAMES(e_js, "cjs", "js", "mjs", "jsx")
NAMES(e_julia, "jl")
NAMES(e_jsdoc, "jsdoc")
NAMES(e_json, "json")
NAMES(e_kotlin, "kt", "ktm", "kts")
NAMES(e_lua, "lua")
NAMES(e_make, "mk", "mak", "make")
NAMES(e_md, "markdown", "md")
NAMES(e_astro, "astro")
NAMES(e_objc, "m")
NAMES(e_ocaml, "ml")
NAMES(e_nix, "nix")
NAMES(e_php, "php")
NAMES(e_proto, "proto")
NAMES(e_perl, "pl", "pm", "t")
NAMES(e_pwsh, "ps1", "psm1", "psd1")
NAMES(e_python, "py", "py3", "pyi", "bzl", "bazel")
NAMES(e_r, "r", "R")
NAMES(e_ruby, "rb", "rbw", "gemspec")
NAMES(e_rust, "rs")
NAMES(e_scala, "scala", "sc", "sbt")
NAMES(e_svelte, "svelte")
NAMES(e_sql, "sql")
NAMES(e_sol, "sol")
NAMES(e_swift, "swift")
NAMES(e_toml, "toml")
NAMES(e_tsx, "tsx")
NAMES(e_ts, "ts", "cts", "mts")
NAMES(e_xml, "xml", "xsd", "xsl", "xslt", "svg", "rss", "atom", "plist", "xaml", "csproj", "props",
      "targets")
NAMES(e_zig, "zig")
NAMES(e_vue, "vue")
NAMES(e_yaml, "yaml", "yml")

NAMES(s_cmake, "CMakeLists.txt")
NAMES(s_docker, "Dockerfile", "Containerfile")
NAMES(s_ini, ".editorconfig")
NAMES(s_make, "Makefile", "makefile", "GNUmakefile")

NAMES(inj_html, "css", "js", "ts", "tsx", "scss", "less", "stylus", "coffee")
NAMES(inj_astro, "css", "js", "ts", "tsx", "scss")
NAMES(inj_svelte, "css", "js", "ts", "scss")
NAMES(inj_vue, "css", "js", "ts", "tsx", "scss")
#undef NAMES

constexpr Names kNone{};

// Both the entry name and the function pointer come from `key`, so they cannot drift apart:
// php_only gives "tree_sitter_php_only" and &tree_sitter_php_only.
#define L(display, key, aliases, exts, special, expando) \
  LangFacts{display, "tree_sitter_" #key, &tree_sitter_##key, aliases, exts, special, expando}
// Row order must equal the SupportLang order, because facts() indexes by enum value and the
// lookups cast a row index back to a language. A surplus row fails to compile, but a missing one
// would leave a zeroed last entry with a null grammar pointer.
const std::array<LangFacts, kBuiltinLanguageCount> kLangs = {{
    L("Bash", bash, a_bash, e_bash, kNone, U'$'),
    L("C", c, a_c, e_c, kNone, kPlane1),
    L("CMake", cmake, a_cmake, e_cmake, s_cmake, kMicro),
    L("Erlang", erlang, a_erlang, e_erlang, kNone, U'_'),
    L("Cpp", cpp, a_cpp, e_cpp, kNone, kPlane1),
    L("CSharp", c_sharp, a_csharp, e_csharp, kNone, kMicro),
    L("Css", css, a_css, e_css, kNone, U'_'),
    L("Dart", dart, a_dart, e_dart, kNone, U'$'),
    L("Dockerfile", dockerfile, a_docker, e_docker, s_docker, kMicro),
    L("Elixir", elixir, a_elixir, e_elixir, kNone, kMicro),
    L("Go", go, a_go, e_go, kNone, kMicro),
    L("GraphQL", graphql, a_graphql, e_graphql, kNone, U'_'),
    L("Haskell", haskell, a_haskell, e_haskell, kNone, kMicro),
    L("Hcl", hcl, a_hcl, e_hcl, kNone, kMicro),
    L("Html", html, a_html, e_html, kNone, U'z'),
    L("Ini", ini, a_ini, e_ini, s_ini, U'_'),
    L("Java", java, a_java, e_java, kNone, U'$'),
    L("JavaScript", javascript, a_js, e_js, kNone, U'$'),
    L("Julia", julia, a_julia, e_julia, kNone, kMicro),
    L("JsDoc", jsdoc, a_jsdoc, e_jsdoc, kNone, U'$'),
    L("Json", json, a_json, e_json, kNone, U'$'),
    L("Kotlin", kotlin, a_kotlin, e_kotlin, kNone, kMicro),
    L("Lua", lua, a_lua, e_lua, kNone, U'$'),
    L("Make", make, a_make, e_make, s_make, kMicro),
    L("Markdown", markdown, a_md, e_md, kNone, U'$'),
    L("Astro", astro, a_astro, e_astro, kNone, U'z'),
    L("ObjectiveC", objc, a_objc, e_objc, kNone, kPlane1),
    L("OCaml", ocaml, a_ocaml, e_ocaml, kNone, U'_'),
    L("Nix", nix, a_nix, e_nix, kNone, U'_'),
    L("Php", php_only, a_php, e_php, kNone, kMicro),
    L("Proto", proto, a_proto, e_proto, kNone, U'_'),
    L("Perl", perl, a_perl, e_perl, kNone, U'_'),
    L("PowerShell", powershell, a_pwsh, e_pwsh, kNone, kMicro),
    L("Python", python, a_python, e_python, kNone, kMicro),
    L("R", r, a_r, e_r, kNone, U'_'),
    L("Ruby", ruby, a_ruby, e_ruby, kNone, kMicro),
    L("Rust", rust, a_rust, e_rust, kNone, kMicro),
    L("Scala", scala, a_scala, e_scala, kNone, U'$'),
    L("Svelte", svelte, a_svelte, e_svelte, kNone, U'z'),
    L("Sql", sql, a_sql, e_sql, kNone, U'_'),
    L("Solidity", solidity, a_sol, e_sol, kNone, U'$'),
    L("Swift", swift, a_swift, e_swift, kNone, kMicro),
    L("Toml", toml, a_toml, e_toml, kNone, U'_'),
    L("Tsx", tsx, a_tsx, e_tsx, kNone, U'$'),
    L("TypeScript", typescript, a_ts, e_ts, kNone, U'$'),
    L("Xml", xml, a_xml, e_xml, kNone, U'_'),
    L("Zig", zig, a_zig, e_zig, kNone, U'_'),
    L("Vue", vue, a_vue, e_vue, kNone, U'z'),
    L("Yaml", yaml, a_yaml, e_yaml, kNone, U'$'),
}};
#undef L

const LangFacts& facts(SupportLang lang) { return kLangs[static_cast<size_t>(lang)]; }

// Folds ASCII only and ignores the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_ieq(std::string_view a, std::string_view b) {
  // Folding never changes the length, so unequal sizes settle the answer and one index can serve
  // both views below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

const TSLanguage* builtin_grammar(SupportLang lang) { return facts(lang).grammar(); }
std::string_view grammar_entry_name(SupportLang lang) { return facts(lang).entry; }
std::string_view display_name(SupportLang lang) { return facts(lang).display; }
char32_t expando_char(SupportLang lang) { return facts(lang).expando; }

// The names are plain text and need not be aliases in the table: "js" resolves through
// lang_from_alias, while "scss" is listed only as an extension.
std::span<const std::string_view> injectable_languages(SupportLang lang) {
  switch (lang) {
    case SupportLang::Html: return inj_html;
    case SupportLang::Astro: return inj_astro;
    case SupportLang::Svelte: return inj_svelte;
    case SupportLang::Vue: return inj_vue;
    default: return kNone;
  }
}

// For "C++" the scan folds case, matches "c++" in row 4 and returns 4, the value of Cpp. Row
// indexes stay below 49, so none collides with the 255 of kNoSupportLang.
uint8_t lang_from_alias(std::string_view name) {
  for (size_t i = 0; i < kLangs.size(); ++i)
    for (auto alias : kLangs[i].aliases)
      if (ascii_ieq(alias, name)) return static_cast<uint8_t>(i);
  return kNoSupportLang;
}

std::optional<std::string_view> final_component(std::string_view path) {
  // Strip trailing separators and "." components the way path iteration does.
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // For "src/a.rs/./" the slash goes first, then "/.", leaving "src/a.rs" and the result "a.rs".
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      // Cutting "/." can expose another separator, as "a//." becomes "a/", so both strips run
      // again.
      continue;
    }
    break;
  }
  // "/." has been cut down to nothing by now, while "/" survives because the slash strip keeps one
  // character.
  if (path.empty() || path == "/" || path == ".") return std::nullopt;
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  auto name = final_component(path);
  if (!name || *name == "..") return std::nullopt;
  size_t dot = name->rfind('.');
  // A dot at position 0 marks a hidden file, not an extension, so ".editorconfig" has none.
  // "a.tar.gz" gives "gz", and "a." gives an empty extension, not none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

// Whole names are tried before extensions, since "CMakeLists.txt" and "Makefile" cannot be
// recognised by extension. Whole names ignore ASCII case but extensions do not: "main.RS" is
// unknown, and R lists both "r" and "R".
uint8_t lang_from_file_name(std::string_view path) {
  auto name = final_component(path);
  if (name && is_valid_utf8(*name)) {
    for (size_t i = 0; i < kLangs.size(); ++i)
      for (auto special : kLangs[i].special_names)
        if (ascii_ieq(special, *name)) return static_cast<uint8_t>(i);
  }
  auto ext = path_extension(path);
  // The extension is validated apart from the name, so a file whose stem is not valid UTF-8 can
  // still be recognised by a valid extension.
  if (ext && is_valid_utf8(*ext)) {
    for (size_t i = 0; i < kLangs.size(); ++i)
      for (auto e : kLangs[i].extensions)
        if (e == *ext) return static_cast<uint8_t>(i);
  }
  return kNoSupportLang;
}

// Holds back each run of "$" until the character after it shows whether the run begins a
// meta-variable. With the expando µ, "$A + $x" becomes "µA + $x", and "$$$B" becomes "µµµB".
std::string replace_meta_char(std::string_view pattern, char32_t expando) {
  std::string e;
  append_utf8(e, expando);
  std::string out;
  // Only a size hint: an expando can take up to four bytes where "$" took one, and the string
  // grows if needed.
  out.reserve(pattern.size() + 8);
  size_t run = 0;
  // Writes the pending run, one expando or "$" for each counted sign, and resets the count for the
  // next run.
  auto flush = [&](bool as_expando) {
    for (size_t k = 0; k < run; ++k) out += as_expando ? std::string_view(e) : std::string_view("$");
    run = 0;
  };
  // "$" is ASCII, so walking bytes sees every scalar's first byte; continuation
  // bytes never follow a pending run.
  for (char c : pattern) {
    if (c == '$') {
      ++run;
      continue;
    }
    // An uppercase letter or "_" converts a run of whatever length; before other characters only a
    // run of exactly three converts. So "$$$x" changes, while "$$x" and "$$$$x" stay as they are.
    if (run > 0) flush((c >= 'A' && c <= 'Z') || c == '_' || run == 3);
    out += c;
  }
  // At the end of the pattern no name can follow, so only a bare "$$$" converts; a trailing "$" or
  // "$$" is kept.
  if (run > 0) flush(run == 3);
  return out;
}

// The result may be a view into `storage`, so the caller must keep that string alive and
// unmodified while using it. For "$" languages `storage` is left untouched.
std::string_view pre_process_pattern(SupportLang lang, std::string_view pattern, std::string& storage) {
  char32_t e = expando_char(lang);
  if (e == U'$') return pattern;
  storage = replace_meta_char(pattern, e);
  return storage;
}

uint16_t builtin_kind_id(SupportLang lang, std::string_view kind) {
  const TSLanguage* g = builtin_grammar(lang);
  // The length is passed explicitly because a string_view need not end in NUL. The final true asks
  // for named kinds, so an anonymous token's text is not matched as one.
  TSSymbol id = ts_language_symbol_for_name(g, kind.data(), static_cast<uint32_t>(kind.size()), true);
  // Pairs with the handle obtained above; the id is a plain number and stays usable afterwards.
  ts_language_delete(g);
  return id;
}

std::optional<uint16_t> builtin_field_id(SupportLang lang, std::string_view field) {
  const TSLanguage* g = builtin_grammar(lang);
  TSFieldId id = ts_language_field_id_for_name(g, field.data(), static_cast<uint32_t>(field.size()));
  ts_language_delete(g);
  // Tree-sitter numbers fields from 1 and uses 0 for an unknown name.
  if (id == 0) return std::nullopt;
  return id;
}

}  // namespace tembic
