// The written graph and references of a large real Rust tree, read from its
// syntax trees (items with their impl owner and visibility, calls, macro
// uses, type uses and `use` imports), shared by the linking benchmarks.
//
// The tree is TEMBIC_BENCH_TREE, by default a `cargo vendor` of a handful of
// large crates in /work/cache/bench-inputs/k1-rust/vendor.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/parse.h"
#include "resolve/link_rows.h"
#include "resolve/reference_item.h"

namespace tembic::bench {

namespace fs = std::filesystem;

// Turns a directory of .rs files into one in-memory Corpus that the benchmarks link and resolve
// against. The first call to corpus() lists and sorts the files, parses each one and gives it a
// file node, then walk() descends the syntax tree and appends definitions, containment edges and
// raw references to the shared vectors. A node's position in that vector is its row number, and
// both edges and references name nodes by it, so entries may only be appended, never reordered.
// The small helpers above walk() read text and names out of tree-sitter nodes.
inline constexpr uint8_t kFile = 0, kClass = 3, kStruct = 4, kInterface = 5, kEnum = 6, kFunction = 8, kMethod = 9,
                  kConstant = 14, kTypeAlias = 21, kMacroKind = 19;

// A reference still held as text. source_row is the node it is charged to, and the span covers the
// whole referring syntax node, not just the name. Qualifier and receiver stay empty when the
// source has none that walk() records.
struct RawRef {
  std::string name, qualifier, receiver;
  uint32_t source_row;
  uint32_t start, end;
  uint8_t kind, mode, origin;
};

// The written graph and references of the whole tree, as texts.
struct Corpus : LinkGraphSource {
  struct Node {
    uint8_t kind;
    std::string name;
    uint32_t path_index;
    bool exported;
  };
  std::vector<std::string> paths;
  std::vector<Node> nodes;
  // Parallel with rel: entry i of the three vectors together describes one edge. The spans
  // returned below point into them, so take those only once the walk has finished growing them.
  std::vector<uint32_t> src, dst;
  std::vector<uint16_t> rel;
  std::vector<RawRef> refs;
  uint64_t bytes = 0;

  uint64_t node_count() const override { return nodes.size(); }
  std::span<const uint32_t> edge_sources() const override { return src; }
  std::span<const uint32_t> edge_targets() const override { return dst; }
  std::span<const uint16_t> edge_kinds() const override { return rel; }
  uint8_t node_kind(uint64_t row) const override { return nodes[row].kind; }
  // Rows past the end give nullopt here, whereas node_kind() indexes unchecked and needs a row
  // below node_count().
  std::optional<LinkNodeView> node_view(uint64_t row) const override {
    if (row >= nodes.size()) return std::nullopt;
    const Node& n = nodes[row];
    const std::string& p = paths[n.path_index];
    return LinkNodeView{n.kind, n.name, p, n.path_index, static_cast<uint32_t>(p.size()), n.exported};
  }
};

// A file that cannot be opened yields empty text rather than an error.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The result is a view into src, which must outlive it and must be the very text the node was
// parsed from, since the offsets are byte positions in that text.
inline std::string_view text_of(const std::string& src, TSNode n) {
  uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
  return std::string_view(src).substr(a, b - a);
}

// An absent field gives an empty string, which add_ref later takes as a sign to record nothing.
inline std::string field_text(const std::string& src, TSNode n, const char* field) {
  TSNode c = ts_node_child_by_field_name(n, field, static_cast<uint32_t>(std::strlen(field)));
  return ts_node_is_null(c) ? std::string() : std::string(text_of(src, c));
}

// The first type identifier under a type node (drops generics and references).
inline std::string type_name(const std::string& src, TSNode n) {
  if (ts_node_is_null(n)) return {};
  if (std::string_view(ts_node_type(n)) == "type_identifier") return std::string(text_of(src, n));
  // Depth first, so the outermost name wins: `&Vec<Foo>` gives Vec. A type without any type
  // identifier, such as `[u8; 4]`, gives an empty string.
  for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) {
    std::string t = type_name(src, ts_node_named_child(n, i));
    if (!t.empty()) return t;
  }
  return {};
}

inline bool has_visibility(TSNode n) {
  for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) {
    if (std::string_view(ts_node_type(ts_node_named_child(n, i))) == "visibility_modifier") return true;
  }
  return false;
}

// owner_row is the node new definitions hang from, scope_row the one references are charged to.
// Owner is passed by value, so a change made for an impl or trait reaches only its own subtree.
inline void walk(Corpus& c, const std::string& src, TSNode n, uint32_t file_row, uint32_t owner_row, std::string owner,
          uint32_t scope_row, int depth) {
  // Bounds the recursion so deeply nested source cannot exhaust the stack; anything below that
  // depth is left out.
  if (depth > 400) return;
  const std::string_view type = ts_node_type(n);
  // Copied rather than referenced, because add_def grows c.nodes and may move its elements.
  const uint32_t path_index = c.nodes[file_row].path_index;
  // Adds a node and the edge from its owner together. For `struct Foo; impl Foo { fn new() {} }`
  // in file row 0, the struct is row 1, the impl row 2 and the method row 3, with edges 0-1 and
  // 0-2 of kind 0 and 2-3 of kind 7.
  auto add_def = [&](uint8_t kind, std::string name) {
    c.nodes.push_back({kind, std::move(name), path_index, has_visibility(n)});
    const uint32_t row = static_cast<uint32_t>(c.nodes.size() - 1);
    c.src.push_back(owner_row);
    c.dst.push_back(row);
    c.rel.push_back(owner_row == file_row ? 0 : (kind == kMethod ? 7 : 0));
    return row;
  };
  auto add_ref = [&](std::string name, uint8_t kind, uint8_t mode, std::string qualifier = {},
                     std::string receiver = {}, uint8_t origin = kNoReceiverOrigin) {
    if (name.empty()) return;
    c.refs.push_back({std::move(name), std::move(qualifier), std::move(receiver), scope_row, ts_node_start_byte(n),
                      ts_node_end_byte(n), kind, mode, origin});
  };

  // Each impl block gets a class node of its own, beside the struct's node. When no type name is
  // found, as in `impl Tr for u8`, members stay with the enclosing owner.
  if (type == "impl_item" || type == "trait_item") {
    std::string t = type == "impl_item" ? type_name(src, ts_node_child_by_field_name(n, "type", 4))
                                        : field_text(src, n, "name");
    uint32_t row = owner_row;
    if (!t.empty()) {
      row = add_def(type == "impl_item" ? kClass : kInterface, t);
      owner = t;
    }
    for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) {
      walk(c, src, ts_node_named_child(n, i), file_row, row, owner, row, depth + 1);
    }
    return;
  }
  uint32_t next_scope = scope_row;
  if (type == "function_item" || type == "function_signature_item") {
    // Only the scope moves to the function, so its body's references are charged to it, while
    // items nested inside still hang from the outer owner.
    next_scope = add_def(owner.empty() ? kFunction : kMethod, field_text(src, n, "name"));
  } else if (type == "struct_item" || type == "union_item") {
    add_def(kStruct, field_text(src, n, "name"));
  } else if (type == "enum_item") {
    add_def(kEnum, field_text(src, n, "name"));
  } else if (type == "type_item") {
    add_def(kTypeAlias, field_text(src, n, "name"));
  } else if (type == "const_item" || type == "static_item") {
    add_def(kConstant, field_text(src, n, "name"));
  } else if (type == "macro_definition") {
    add_def(kMacroKind, field_text(src, n, "name"));
  } else if (type == "call_expression") {
    TSNode f = ts_node_child_by_field_name(n, "function", 8);
    if (!ts_node_is_null(f)) {
      const std::string_view ft = ts_node_type(f);
      if (ft == "identifier") {
        add_ref(std::string(text_of(src, f)), kRefCall, 0);
      } else if (ft == "scoped_identifier") {
        std::string path = field_text(src, f, "path");
        size_t cut = path.rfind("::");
        // Keeps only the last path segment: `std::fs::read(p)` has path `std::fs`, the cut is at
        // 3, and the qualifier becomes `fs`.
        add_ref(field_text(src, f, "name"), kRefCall, 1, cut == std::string::npos ? path : path.substr(cut + 2));
      } else if (ft == "field_expression") {
        TSNode v = ts_node_child_by_field_name(f, "value", 5);
        // Only a plain identifier counts as receiver: `x.len()` records x, `a.b.len()` an empty
        // one.
        std::string recv = !ts_node_is_null(v) && std::string_view(ts_node_type(v)) == "identifier"
                               ? std::string(text_of(src, v))
                               : std::string();
        add_ref(field_text(src, f, "field"), kRefCall, 3, {}, recv, 2);
      }
    }
  } else if (type == "macro_invocation") {
    add_ref(field_text(src, n, "macro"), kRefCall, 0);
  } else if (type == "type_identifier") {
    add_ref(std::string(text_of(src, n)), kRefOfType, 0);
  } else if (type == "use_declaration") {
    std::string arg = field_text(src, n, "argument");
    std::string token;
    // Runs one step past the end, where the blank flushes the last token. `std::{fs, io as sio}`
    // yields std, fs, io and sio, all sharing the declaration's span.
    for (size_t i = 0; i <= arg.size(); ++i) {
      const char ch = i < arg.size() ? arg[i] : ' ';
      if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') {
        token.push_back(ch);
        continue;
      }
      if (!token.empty() && token != "crate" && token != "self" && token != "super" && token != "as") {
        add_ref(token, kRefImport, 0);
      }
      token.clear();
    }
    return;
  } else if (type == "mod_item" && ts_node_named_child_count(n) == 1) {
    // `mod foo;` names a file beside this one.
    add_ref("./" + field_text(src, n, "name"), kRefImport, 0);
  }
  for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) {
    walk(c, src, ts_node_named_child(n, i), file_row, owner_row, owner, next_scope, depth + 1);
  }
}

inline const Corpus& corpus() {
  // Built once on first use; other threads calling meanwhile wait for it. A missing directory
  // leaves the corpus empty.
  static const Corpus c = [] {
    Corpus c;
    const char* env = std::getenv("TEMBIC_BENCH_TREE");
    fs::path root = env ? env : "/work/cache/bench-inputs/k1-rust/vendor";
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Generated bindings of several MiB say little about real code.
      if (it->is_regular_file() && it->path().extension() == ".rs" && it->file_size() <= 512 * 1024) {
        files.push_back(it->path());
      }
    }
    // Directory order is unspecified, so sorting keeps row numbers the same from run to run.
    std::sort(files.begin(), files.end());
    const QzLang rust = QzLang::builtin(SupportLang::Rust);
    for (const auto& f : files) {
      std::string src = read_file(f);
      auto parsed = parse_source(src, rust);
      if (!parsed.ok()) continue;
      c.bytes += src.size();
      c.paths.push_back(fs::relative(f, root).string());
      // Must precede walk(), which reads the path index from this row and starts with it as both
      // owner and scope.
      c.nodes.push_back({kFile, {}, static_cast<uint32_t>(c.paths.size() - 1), false});
      const uint32_t file_row = static_cast<uint32_t>(c.nodes.size() - 1);
      walk(c, parsed->source, parsed->root_node(), file_row, file_row, {}, file_row, 0);
    }
    return c;
  }();
  return c;
}

}  // namespace tembic::bench
