// Rust macro calls read as Rust. The grammar keeps a macro call's token tree
// as an opaque run of tokens, so the definitions and calls written inside it
// are lost. Two kinds of token tree are parsed again as Rust, their bytes the
// parser's included ranges, so positions in their trees are positions in the
// file:
// - the token tree of an item-position call (`cfg_rt! { pub fn f() {} }`)
//   whose content reads as Rust items; when it does not, each braced token
//   tree directly inside it is tried the same way (`cfg_if! { if #[cfg(x)]
//   { .. } else { .. } }`);
// - the token tree of an expression call, parenthesised or bracketed
//   (`assert_eq!(f(x), y)`, `vec![make()]`, `println!("{}", name())`), whose
//   content reads as comma-separated expressions.
// A token tree that reads as neither gives nothing. Calls inside the new
// trees are read the same way, down to a fixed depth.
#pragma once

#include <vector>

#include "core/parsed_root.h"

namespace tembic {

struct MacroRoots {
  std::vector<ParsedRoot> items;        // source files of items
  std::vector<ParsedRoot> expressions;  // statements of one expression each
  bool empty() const { return items.empty() && expressions.empty(); }
};

// The macro roots of a parsed Rust file; empty for any other language. Each
// root owns a copy of the file's text. Several token trees share one root
// where they parse alike together, so a file costs a few parses, not one per
// macro call.
MacroRoots rust_macro_roots(const ParsedRoot& root);

}  // namespace tembic
