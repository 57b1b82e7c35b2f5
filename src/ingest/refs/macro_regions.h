// Rust macro calls read as Rust. The grammar keeps a macro call's token tree
// as an opaque run of tokens, so the definitions and calls written inside it
// are lost. Two kinds of token tree are parsed again as Rust, their bytes the
// parser's included ranges, so positions in their trees are positions in the
// file:
// - the token tree of an item-position call (`cfg_rt! { pub fn f() {} }`)
//   whose content reads as Rust items; when it does not, each braced token
//   tree directly inside it is tried the same way (`cfg_if! { if #[cfg(x)]
//   { .. } else { .. } }`). A call in the body of an impl or trait is parsed
//   with that impl's or trait's head and closing brace, so its functions
//   read as the methods they are;
// - the token tree of an expression call, parenthesised or bracketed
//   (`assert_eq!(f(x), y)`, `vec![make()]`, `println!("{}", name())`), whose
//   content reads as comma-separated expressions.
// A token tree that reads as neither gives nothing; one whose first or last
// token cannot begin or end an item is not parsed as items at all. Calls
// inside the new trees are read the same way, down to a fixed depth.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "base/result.h"
#include "core/parsed_root.h"
#include "ingest/refs/token_sketch.h"

namespace tembic {

// One parse of several token trees, and the nodes of it that read as Rust:
// the items of the token trees, or the expression lists of expression calls.
// Only these nodes are walked; the rest of the tree is what did not read.
struct MacroRoot {
  ParsedRoot root;
  std::vector<TSNode> nodes;  // in document order
  // What the outline reads, in document order (both empty for expression
  // roots): the items of token trees outside any impl or trait body, and
  // the impls and traits parsed around the token trees in their bodies
  // (each with the span of the one in the file), whose items are among
  // `nodes`.
  std::vector<TSNode> outlined;
  std::vector<TSNode> bodies;
};

struct MacroRoots {
  std::vector<MacroRoot> items;
  std::vector<MacroRoot> expressions;
  // For a file parsed by parse_rust_file: the leaf tokens of the macro
  // contents left out of its tree, as the file's tree would have held them
  // (kinds of token-tree tokens), sorted by start.
  std::vector<SplicedToken> tokens;
  bool empty() const { return items.empty() && expressions.empty(); }
};

// A Rust file parsed once: its tree, with the contents of its outermost macro
// calls that may read as Rust left out (each token tree holds its delimiters
// only), and the macro roots, which read those contents.
struct RustFileParse {
  ParsedRoot root;
  MacroRoots macros;
};

// The macro roots of a parsed Rust file; empty for any other language. Each
// root owns a copy of the file's text. The token trees of one kind and level
// share one parse (expression lists joined by a ";" byte that lies between
// them), so a file costs a few parses, not one per macro call, and none
// twice.
MacroRoots rust_macro_roots(const ParsedRoot& root);

// Parses a whole text of one language (parse_source, or a parse through the
// tree cache).
using WholeTextParse = std::function<Result<ParsedRoot>(std::string_view)>;

// The parse of a Rust file that reads each macro call's contents once: a
// lexical scan finds the outermost macro calls, the file is parsed without
// their contents, and the contents are parsed as items or expressions (or,
// where they read as neither, as token trees). Nodes, calls and macro roots
// are those of parse_source and rust_macro_roots; the macro roots' tokens let
// the token sketches see what the left-out contents hold. None when the text
// holds no such call, the scan is in doubt, or a parse fails: the caller
// parses as usual. With `parse`, the file's own parse is `parse` of the text
// with those contents blanked (every byte but a newline made a space, so
// offsets and points stay the file's), as a tree cache needs; the root holds
// the file's own text either way.
std::optional<RustFileParse> parse_rust_file(std::string_view text, QzLang lang, const WholeTextParse& parse = {});

// The Rust node kinds the scan names (each must resolve in the grammar).
std::span<const std::string_view> macro_region_kinds();

}  // namespace tembic
