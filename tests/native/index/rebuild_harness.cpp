/*
 * Edits a small source tree, rebuilds its index on top of the prior generation, and compares the
 * outcome with a build made from nothing. A step snapshots the prior generation, applies the
 * edits, builds, builds afresh in a second index, decodes both generations into rows of text and
 * lists where they differ. It then checks that slabs which did not change are still linked to the
 * prior files. Buckets that a compose may rewrite are exempt, and two globals filled by commit
 * hooks tell which those are. The snapshot has to come before the edits and the build, or there is
 * nothing to compare against.
 */
#include "index/rebuild_harness.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <sstream>

#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/storage_identity.h"
#include "base/xxh3.h"
#include "git_child.h"
#include "graph/edge_kind.h"
#include "index/driver/build_driver.h"
#include "index/driver/stamp_only_commit.h"
#include "index/generation/generation.h"
#include "index/incremental/compose_paths.h"
#include "index/test_hooks.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/products/products_pack.h"
#include "kg/dataflow_file.h"
#include "kg/edge_store.h"
#include "kg/evidence.h"
#include "kg/generation_load.h"
#include "kg/bucket_map.h"
#include "kg/knowledge_graph.h"
#include "kg/name_index.h"
#include "kg/node_access.h"
#include "kg/node_store.h"
#include "kg/sig_store.h"
#include "kg/store_conventions.h"
#include "kg/usage_family.h"
#include "resolve/include_reach.h"
#include "test_paths.h"

namespace tembic::rebuild {

std::string_view ending_name(Ending e) {
  switch (e) {
    case Ending::Unchanged: return "unchanged";
    case Ending::StampOnly: return "stamp-only";
    case Ending::Respan: return "respan";
    case Ending::DefsStable: return "defs-stable";
    case Ending::DefsChanged: return "defs-changed";
    case Ending::Full: return "full";
  }
  // Reached for a value outside the enum. The switch has no default, so compilers that warn about
  // unhandled enumerators can point out a newly added one.
  return "?";
}

// The ending is read from the report's first pass note, so a build that was not reused must have
// one. The prefixes have to match the notes the driver writes: a note with other wording counts as
// Full, and run_step then exempts no buckets from the carry check.
Ending ending_of(const BuildReport& report) {
  if (report.reused) return Ending::Unchanged;
  const std::string& note = report.pass_notes[0];
  if (note == kStampOnlyNote) return Ending::StampOnly;
  if (note.starts_with("respan compose: ")) return Ending::Respan;
  if (note.starts_with("defs-stable compose: ")) return Ending::DefsStable;
  if (note.starts_with("defs-changed compose: ")) return Ending::DefsChanged;
  return Ending::Full;
}

std::string_view edit_name(EditKind k) {
  switch (k) {
    case EditKind::BlankLinesAbove: return "blank-lines-above";
    case EditKind::RenameLocal: return "rename-local";
    case EditKind::EditBody: return "edit-body";
    case EditKind::AddTop: return "add-top";
    case EditKind::AddMiddle: return "add-middle";
    case EditKind::AddEnd: return "add-end";
    case EditKind::RemoveFunction: return "remove-function";
    case EditKind::MoveCall: return "move-call";
    case EditKind::Touch: return "touch";
    case EditKind::RenameFunction: return "rename-function";
    case EditKind::MoveFunction: return "move-function";
    case EditKind::MoveFunctionAcross: return "move-function-across";
  }
  return "?";
}

// ---- edits over texts ----

namespace {

// A final newline ends the last line and does not start another, so "a\nb\n" and "a\nb" both give
// two lines, and an empty text gives none. Empty lines in the middle are kept, which keeps indices
// equal to line positions in the file.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Ends each line with a newline, so a text that lacked one at its end gains it after passing
// through split_lines and back.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Counts leading spaces alone; a tab counts as text. A line made of spaces returns its whole
// length, and an empty line returns 0.
size_t indent_of(const std::string& line) { return line.find_first_not_of(' ') == std::string::npos ? line.size() : line.find_first_not_of(' '); }

bool blank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

// A definition: its header line and the lines of its body [body_begin, end).
struct Def {
  // Indices into the split lines. In Python `end` is one past the last body line, while in C and
  // C++ it is the line of the closing brace, so code that takes a whole definition must go through
  // def_end or add one.
  size_t header = 0, body_begin = 0, end = 0;
  std::string indent;  // of the body's lines
};

std::vector<Def> python_defs(const std::vector<std::string>& lines) {
  static const std::regex head(R"(^( *)def \w+\(.*\):\s*$)");
  std::vector<Def> defs;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, head)) continue;
    const size_t own = m[1].length();
    size_t end = i + 1;
    while (end < lines.size() && (blank(lines[end]) || indent_of(lines[end]) > own)) ++end;
    while (end > i + 1 && blank(lines[end - 1])) --end;
    // A header without a body line is dropped, so a listed definition has at least one line
    // between body_begin and end, and the read of line i + 1 below stays in range.
    if (end == i + 1) continue;
    defs.push_back({i, i + 1, end, std::string(indent_of(lines[i + 1]), ' ')});
  }
  return defs;
}

// Relies on the layout of the sources: a header on one line that starts in the first column and
// ends in " {", closed by a line that is exactly "}". Parameters spread over several lines and
// functions written on one line are passed over. The matches are therefore at the top level or in
// a namespace whose contents are not indented.
std::vector<Def> cpp_defs(const std::vector<std::string>& lines) {
  static const std::regex head(R"(^[A-Za-z][\w:<>,*& ]* [\w:~]+\(.*\)( const)?( noexcept)? \{$)");
  std::vector<Def> defs;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!std::regex_match(lines[i], head)) continue;
    size_t end = i + 1;
    while (end < lines.size() && lines[end] != "}") ++end;
    // Skips a header whose closing brace is not found and one with an empty body, which keeps at
    // least one body line in each result.
    if (end >= lines.size() || end == i + 1) continue;
    defs.push_back({i, i + 1, end, "  "});
  }
  return defs;
}

bool is_python(std::string_view path) { return path.ends_with(".py"); }

// One past the last line of a definition (a C or C++ body's closing brace
// included).
size_t def_end(const Def& d, bool py) { return py ? d.end : d.end + 1; }

// The definitions a move may take: at the top level, and in Python not
// under a decorator (which would stay behind).
std::vector<const Def*> movable_defs(const std::vector<Def>& defs, const std::vector<std::string>& lines, bool py) {
  // The results point into `defs`, so the caller has to keep that vector alive and unchanged while
  // it uses them.
  std::vector<const Def*> out;
  for (const Def& d : defs) {
    // Only Python has anything to drop here, its methods and nested functions, because the C++
    // header pattern already demands the first column.
    if (indent_of(lines[d.header]) != 0) continue;
    // Steps up over blank lines, since a decorator may stand above them and still belong to this
    // definition.
    size_t above = d.header;
    while (above > 0 && blank(lines[above - 1])) --above;
    if (py && above > 0 && lines[above - 1].starts_with("@")) continue;
    out.push_back(&d);
  }
  return out;
}

// The number in the name comes from the salt modulo 100000, so salts 7 and 100007 give the same
// function. The C++ form is static, which keeps equal names in two files from clashing when
// linked. It sits on one line, so cpp_defs does not list it, whereas python_defs does find the
// Python form.
std::string added_function(bool py, uint64_t salt) {
  const std::string n = std::to_string(salt % 100000);
  if (py) return "def tembic_added_" + n + "(value):\n    return value + " + n + "\n";
  return "static int tembic_added_" + n + "(int value) { return value + " + n + "; }\n";
}

// The word goes into the pattern unescaped, which holds because the caller passes names matched by
// \w+. The word boundaries keep a rename of `rc` from touching `src`.
std::string replace_word(const std::string& line, const std::string& from, const std::string& to) {
  std::regex word("\\b" + from + "\\b");
  return std::regex_replace(line, word, to);
}

}  // namespace

// Works on text alone, and the same arguments give the same result, so a failing step can be
// repeated from its salts. The first switch handles the kinds that need no chosen definition; the
// second picks one by the salt. No value means that the text offers no place for the edit, and the
// caller then leaves the file alone.
std::optional<std::string> edit_text(EditKind kind, std::string_view path, std::string_view text, uint64_t salt) {
  const bool py = is_python(path);
  std::vector<std::string> lines = split_lines(text);
  const std::vector<Def> defs = py ? python_defs(lines) : cpp_defs(lines);
  // Needs n above zero. The cases that use it first check that their list is not empty.
  auto pick = [&](size_t n) { return static_cast<size_t>(salt % n); };
  switch (kind) {
    // The text stays as it is; HarnessTree::apply still writes the file, and that write is the
    // whole edit.
    case EditKind::Touch: return std::string(text);
    // Shifts the old text down by the added lines and one blank: three lines in Python, two in
    // C++.
    case EditKind::AddTop: {
      std::string added = added_function(py, salt);
      return added + "\n" + std::string(text);
    }
    case EditKind::AddEnd: return std::string(text) + "\n" + added_function(py, salt);
    case EditKind::AddMiddle: {
      std::vector<const Def*> top;
      for (const auto& d : defs)
        if (indent_of(lines[d.header]) == 0) top.push_back(&d);
      if (top.size() < 2) return std::nullopt;
      // With two definitions this is index 1 and with five index 2, so at least one definition
      // stays above the insertion and keeps its lines, while the ones from here on move.
      const Def& d = *top[top.size() / 2];
      auto added = split_lines(added_function(py, salt));
      added.push_back("");
      lines.insert(lines.begin() + static_cast<long>(d.header), added.begin(), added.end());
      return join_lines(lines);
    }
    default: break;
  }
  // Also guards the modulo in pick, which would divide by zero on an empty list.
  if (defs.empty()) return std::nullopt;
  const Def& d = defs[pick(defs.size())];
  switch (kind) {
    // Moves the chosen definition and what follows it down by two lines without changing the text
    // of a definition.
    case EditKind::BlankLinesAbove:
      lines.insert(lines.begin() + static_cast<long>(d.header), {"", ""});
      return join_lines(lines);
    case EditKind::EditBody: {
      const std::string n = std::to_string(salt % 100000);
      // Becomes the first statement of the body. The cast to void in the C++ form uses the
      // variable, so that it draws no warning for being unused.
      std::string stmt = py ? d.indent + "tembic_edit_" + n + " = " + n
                            : d.indent + "int tembic_edit_" + n + " = " + n + "; (void)tembic_edit_" + n + ";";
      lines.insert(lines.begin() + static_cast<long>(d.body_begin), stmt);
      return join_lines(lines);
    }
    case EditKind::RemoveFunction: {
      // The closing brace has to go with a C++ body, or it would be left behind alone.
      size_t end = py ? d.end : d.end + 1;
      lines.erase(lines.begin() + static_cast<long>(d.header), lines.begin() + static_cast<long>(end));
      return join_lines(lines);
    }
    case EditKind::RenameLocal: {
      static const std::regex py_local(R"(^ +(\w+) = )");
      static const std::regex cpp_local(R"(^ +(?:const )?(?:auto|int|bool|size_t|uint\d+_t|std::string)&? (\w+) = )");
      // Starts at the chosen definition and goes round the others until one has a local to rename.
      // With three definitions and salt 4 the order is 1, 2, 0.
      for (size_t k = 0; k < defs.size(); ++k) {
        const Def& c = defs[(pick(defs.size()) + k) % defs.size()];
        for (size_t i = c.body_begin; i < c.end; ++i) {
          std::smatch m;
          if (!std::regex_search(lines[i], m, py ? py_local : cpp_local)) continue;
          const std::string from = m[1].str();
          if (from == "self" || from.starts_with("_")) continue;
          // Rewrites the whole body, because renaming just the assignment would leave later uses
          // pointing at a name that is gone. The lines are changed in place, and the function
          // returns right after.
          for (size_t j = c.body_begin; j < c.end; ++j) lines[j] = replace_word(lines[j], from, from + "_r");
          return join_lines(lines);
        }
      }
      return std::nullopt;
    }
    // Changes the header alone. Calls elsewhere keep the old name and so lose their target, which
    // is what makes this edit reach beyond its own file.
    case EditKind::RenameFunction: {
      // The name before the parameter list, after any qualifier; neither a
      // constructor nor a destructor.
      static const std::regex name(R"((?:(\w+)::)?(\w+)\()");
      for (size_t k = 0; k < defs.size(); ++k) {
        const Def& c = defs[(pick(defs.size()) + k) % defs.size()];
        std::string& head = lines[c.header];
        std::smatch m;
        // The header patterns put a type or `def` and a space before the name, so the character in
        // front of it exists. When there is no qualifier the first group is an empty string, which
        // cannot equal a name, so plain functions pass the constructor test.
        if (!std::regex_search(head, m, name) || head[m.position(2) - 1] == '~' || m[1].str() == m[2].str()) continue;
        if (!py && m[2].str() == "main") continue;
        // Inserts after the name: `int run(` with salt 42 becomes `int run_rn42(`.
        head.insert(static_cast<size_t>(m.position(2) + m.length(2)), "_rn" + std::to_string(salt % 100000));
        return join_lines(lines);
      }
      return std::nullopt;
    }
    case EditKind::MoveFunction: {
      const std::vector<const Def*> top = movable_defs(defs, lines, py);
      if (top.size() < 2) return std::nullopt;
      // Below the last definition, or the last one above the first.
      const Def& from = *top[pick(top.size())];
      // Compares addresses, which works because `from` is a reference to the very element the list
      // points at.
      const bool last = &from == top.back();
      const size_t begin = from.header, end = def_end(from, py);
      std::vector<std::string> block(lines.begin() + static_cast<long>(begin), lines.begin() + static_cast<long>(end));
      // The target index is for the lines after the erase. With definitions at [0, 3), [4, 7) and
      // [8, 11), moving the first gives 11 - 3 = 8, the new end of the last one. Moving the last
      // one up goes to the first header, which the erase below it does not shift.
      size_t at = last ? top.front()->header : def_end(*top.back(), py) - (end - begin);
      // The blank line goes on the side that faces the neighbour: after the block when it moves to
      // the front, before it when it moves to the end.
      block.insert(last ? block.end() : block.begin(), "");
      lines.erase(lines.begin() + static_cast<long>(begin), lines.begin() + static_cast<long>(end));
      lines.insert(lines.begin() + static_cast<long>(at), block.begin(), block.end());
      return join_lines(lines);
    }
    // Does the removing half. HarnessTree::apply gets the same definition from moved_definition
    // and appends it to another file, so both must choose from the same list with the same salt.
    case EditKind::MoveFunctionAcross: {
      const std::vector<const Def*> top = movable_defs(defs, lines, py);
      if (top.empty()) return std::nullopt;
      const Def& from = *top[pick(top.size())];
      lines.erase(lines.begin() + static_cast<long>(from.header), lines.begin() + static_cast<long>(def_end(from, py)));
      return join_lines(lines);
    }
    // Takes a statement that is one plain call with no parentheses among its arguments, and makes
    // it the first line of the next definition in the list. The last definition wraps round to the
    // first.
    case EditKind::MoveCall: {
      if (defs.size() < 2) return std::nullopt;
      static const std::regex py_call(R"(^ +[\w.]+\([^()]*\)$)");
      static const std::regex cpp_call(R"(^  [\w:.>-]+\([^()]*\);$)");
      for (size_t k = 0; k < defs.size(); ++k) {
        const Def& from = defs[(pick(defs.size()) + k) % defs.size()];
        const Def& into = defs[(pick(defs.size()) + k + 1) % defs.size()];
        if (&from == &into || from.header == into.header) continue;
        for (size_t i = from.body_begin; i < from.end; ++i) {
          if (!std::regex_match(lines[i], py ? py_call : cpp_call)) continue;
          // A body of one line keeps its call, since taking it would leave the function empty,
          // which is a syntax error in Python. The search goes on with the next definition.
          if (from.end - from.body_begin < 2) break;
          std::string call = into.indent + lines[i].substr(indent_of(lines[i]));
          lines.erase(lines.begin() + static_cast<long>(i));
          // Erasing line i moves the lines below it up by one. With i = 12, a body that began at
          // 20 now begins at 19, while one that began at 5 is still at 5.
          size_t at = into.body_begin > i ? into.body_begin - 1 : into.body_begin;
          lines.insert(lines.begin() + static_cast<long>(at), call);
          return join_lines(lines);
        }
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// Uses the same finders as edit_text, so a count of zero tells that the kinds which pick a
// definition will give no text for this file.
size_t definition_count(std::string_view path, std::string_view text) {
  const std::vector<std::string> lines = split_lines(text);
  return (is_python(path) ? python_defs(lines) : cpp_defs(lines)).size();
}

// Must be given the text from before the edit. It repeats the choice made by the
// MoveFunctionAcross case, the salt modulo the number of movable definitions, and returns the
// lines which that case erases.
std::optional<std::string> moved_definition(std::string_view path, std::string_view text, uint64_t salt) {
  const bool py = is_python(path);
  const std::vector<std::string> lines = split_lines(text);
  const std::vector<Def> defs = py ? python_defs(lines) : cpp_defs(lines);
  const std::vector<const Def*> top = movable_defs(defs, lines, py);
  if (top.empty()) return std::nullopt;
  const Def& d = *top[static_cast<size_t>(salt % top.size())];
  return join_lines(
      std::vector<std::string>(lines.begin() + static_cast<long>(d.header), lines.begin() + static_cast<long>(def_end(d, py))));
}

std::string describe(const std::vector<Edit>& edits) {
  std::string out;
  for (const auto& e : edits) out += (out.empty() ? "" : ", ") + std::string(edit_name(e.kind)) + " " + e.rel + " #" + std::to_string(e.salt);
  return out.empty() ? "(no edits)" : out;
}

// Prints at most max_lines differences and then the number left out, so 25 differences with a
// limit of 20 end in "5 more".
std::string describe(const std::vector<Difference>& diffs, size_t max_lines) {
  std::string out;
  for (size_t i = 0; i < diffs.size() && i < max_lines; ++i) {
    const auto& d = diffs[i];
    out += "  " + d.store + " [" + d.bucket + "] " + d.row + ": ours " + d.ours + " | fresh " + d.fresh + "\n";
  }
  if (diffs.size() > max_lines) out += "  … " + std::to_string(diffs.size() - max_lines) + " more\n";
  return out;
}

// ---- decoded stores ----

namespace {

// A store decoded into named buckets of rendered rows; rows are compared by
// position, so a decoder renders them in a canonical order where the store
// promises none.
struct Bucket {
  std::string name;
  std::vector<std::string> rows;
};
// Common form of the stores, which lets one compare function serve them. When `error` is set,
// compare looks at the errors and ignores the buckets.
struct Decoded {
  std::string store;
  std::string error;  // the store could not be read
  std::vector<Bucket> buckets;
};

// Pads to 16 digits, so 255 becomes 00000000000000ff and columns line up. The buffer holds the
// digits and the terminator.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Reads up to 1 GiB and turns a failure into no value, so callers report a file as unreadable
// without the cause.
std::optional<std::string> file_bytes(const std::string& path) {
  auto r = read_file_no_follow(path, uint64_t{1} << 30);
  if (!r) return std::nullopt;
  return *r;
}

// The node store from its files: the TOC's bases and file table, then every
// bucket's rows with each column's value and the texts read from the
// bucket's heap run.
Decoded decode_nodes(const std::string& gen) {
  Decoded d{"nodes", "", {}};
  auto toc_bytes = file_bytes(path_join(gen, "nodes/toc.bin"));
  std::optional<NodeToc> toc;
  if (toc_bytes) toc = read_node_toc(std::span(reinterpret_cast<const uint8_t*>(toc_bytes->data()), toc_bytes->size()));
  if (!toc) {
    d.error = "nodes/toc.bin unreadable";
    return d;
  }
  Bucket bases{"bases", {}};
  // Running sum of the rows before each bucket: entries of 3 and 5 rows print as "0+3" and "3+5".
  // A row count that changes in one bucket therefore also shows in the bases of the ones after it.
  uint64_t base = 0;
  for (const auto& e : toc->entries) {
    bases.rows.push_back(std::to_string(base) + "+" + std::to_string(e.rows));
    base += e.rows;
  }
  d.buckets.push_back(std::move(bases));
  Bucket files{"file table", {}};
  for (const auto& f : toc->files)
    files.rows.push_back(hex(f.key) + " first " + std::to_string(f.first_row) + " rows " + std::to_string(f.rows));
  d.buckets.push_back(std::move(files));
  for (uint32_t b = 0; b < toc->bucket_count; ++b) {
    Bucket out{std::to_string(b), {}};
    auto slab = map_segment_file(path_join(gen, "nodes/" + slab_name(b, ".tseg")));
    auto heap = file_bytes(path_join(gen, "nodes/" + slab_name(b, ".heap")));
    if (!slab || !heap) {
      // Stored as a row so that the remaining buckets are still decoded and compared.
      out.rows.push_back("<bucket files unreadable>");
      d.buckets.push_back(std::move(out));
      continue;
    }
    if (slab->row_count() != toc->entries[b].rows)
      out.rows.push_back("<slab rows " + std::to_string(slab->row_count()) + ">");
    auto text = [&](std::optional<uint64_t> off, std::optional<uint64_t> len) -> std::string {
      if (!off || !len) return "?";
      if (*len == 0) return "";
      // Compares the length with what is left after the offset. Adding the two first could wrap
      // around for large values and let a bad range through.
      if (*off > heap->size() || *len > heap->size() - *off) return "<outside the heap>";
      return heap->substr(*off, *len);
    };
    for (uint64_t r = 0; r < slab->row_count(); ++r) {
      std::string row;
      std::map<std::string, std::optional<uint64_t>> v;
      for (const char* name : kNodeColumnNames) {
        auto idx = find_segment_column(*slab, name);
        auto col = idx ? segment_column(*slab, *idx) : std::nullopt;
        // A column that is not found leaves no trace in the row text, so a store that has it and
        // one that lacks it compare as different.
        if (!col) continue;
        std::optional<uint64_t> value;
        // The column's tag selects the width to read: 1 for 8 bits, 2 for 32 and 3 for 64. Under
        // another tag the value stays unset and prints as "?".
        if (col->entry.tag == 1) value = segment_read_u8(*col, r);
        if (col->entry.tag == 2) value = segment_read_u32(*col, r);
        if (col->entry.tag == 3) value = segment_read_u64(*col, r);
        v[name] = value;
        row += std::string(name) + "=" + (value ? std::to_string(*value) : "?") + " ";
      }
      // The offsets and lengths come from the columns just read. Looking up a name that was not
      // stored creates an empty value in the map, and text then gives "?".
      row += "texts=" + text(v["name_off"], v["name_len"]) + "|" + text(v["path_off"], v["path_len"]) + "|" +
             text(v["sig_off"], v["sig_len"]);
      out.rows.push_back(std::move(row));
    }
    d.buckets.push_back(std::move(out));
  }
  return d;
}

// Looks at the low byte of the kind, the relation, and ignores the grade in the high byte: kind
// 0x500B has relation 11 and phase 1. Relations from 15 up fall outside the table and count as
// phase 2.
uint8_t log_phase(uint16_t kind) {
  static constexpr uint8_t table[15] = {0, 2, 2, 2, 2, 2, 2, 0, 0, 2, 2, 1, 3, 4, 4};
  const uint8_t rel = static_cast<uint8_t>(kind & 0xFF);
  return rel < 15 ? table[rel] : 2;
}

// Per source row, the multiset of (target file key, target row, kind); the
// log-phase premise (rows grouped by ascending source, phases not
// decreasing within a source) is checked on the stored order.
Decoded decode_edges(const std::string& gen, std::vector<std::string>& premise) {
  Decoded d{"edges", "", {}};
  auto toc_bytes = file_bytes(path_join(gen, "edges/toc.bin"));
  std::optional<std::vector<EdgeTocEntry>> toc;
  if (toc_bytes) toc = read_edge_toc(std::span(reinterpret_cast<const uint8_t*>(toc_bytes->data()), toc_bytes->size()));
  if (!toc) {
    d.error = "edges/toc.bin unreadable";
    return d;
  }
  for (uint32_t b = 0; b < toc->size(); ++b) {
    Bucket out{std::to_string(b), {}};
    // A bucket listed with no edges is taken as empty without opening a slab, so its file need not
    // exist.
    auto bytes = (*toc)[b].edges == 0 ? std::optional<std::string>("") : file_bytes(path_join(gen, "edges/" + slab_name(b, ".bin")));
    if (!bytes) {
      out.rows.push_back("slab unreadable");
      d.buckets.push_back(std::move(out));
      continue;
    }
    std::vector<std::tuple<uint32_t, uint64_t, uint32_t, uint16_t>> rows;
    if (bytes->size() >= kEdgeSlabHeader) {
      uint64_t n = 0;
      std::memcpy(&n, bytes->data() + 12, 8);
      // The stored count has to account for the file's length exactly. This check comes before the
      // loop because the loop trusts the count for its reads.
      if (kEdgeSlabHeader + n * kEdgeRowSize != bytes->size()) out.rows.push_back("slab length disagrees with its count");
      else {
        for (uint64_t i = 0; i < n; ++i) {
          const char* p = bytes->data() + kEdgeSlabHeader + i * kEdgeRowSize;
          uint32_t src, trow;
          uint64_t key;
          uint16_t kind;
          // The fields lie at offsets 0, 4, 12 and 16 without padding, so they are copied out with
          // memcpy; reading them through typed pointers could be misaligned.
          std::memcpy(&src, p, 4);
          std::memcpy(&key, p + 4, 8);
          std::memcpy(&trow, p + 12, 4);
          std::memcpy(&kind, p + 16, 2);
          if (!rows.empty()) {
            // Compares with the row stored just before, so this has to run before the sort below,
            // which would hide a broken order. A smaller source, or a lower phase within the same
            // source, adds a line to `premise`.
            auto [ps, pk, pr, pkind] = rows.back();
            if (src < ps || (src == ps && log_phase(kind) < log_phase(pkind)))
              premise.push_back("edges bucket " + std::to_string(b) + " row " + std::to_string(i) + " (source " +
                                std::to_string(src) + ")");
          }
          rows.emplace_back(src, key, trow, kind);
        }
      }
    }
    // Rows within a bucket may be stored in different orders by the two builds. Sorting makes the
    // comparison one of multisets, in which a repeated edge still counts.
    std::sort(rows.begin(), rows.end());
    for (auto [src, key, trow, kind] : rows)
      out.rows.push_back(std::to_string(src) + " -> " + hex(key) + ":" + std::to_string(trow) + " kind " + std::to_string(kind));
    d.buckets.push_back(std::move(out));
  }
  return d;
}

Decoded decode_names(const std::string& gen, uint64_t node_count) {
  Decoded d{"names.idx", "", {}};
  auto names = read_names_index(gen, node_count);
  if (!names) {
    d.error = "unreadable";
    return d;
  }
  Bucket out{"entries", {}};
  // Hashes and ids are separate arrays; an id array that is too short shows as "?" instead of
  // being read past its end.
  for (size_t i = 0; i < names->hashes.size(); ++i)
    out.rows.push_back(hex(names->hashes[i]) + " " + (i < names->ids.size() ? std::to_string(names->ids[i]) : "?"));
  d.buckets.push_back(std::move(out));
  return d;
}

Decoded decode_manifest(const std::string& gen) {
  Decoded d{"manifest", "", {}};
  auto m = read_manifest(path_join(gen, "manifest.bin"));
  if (!m) {
    d.error = "unreadable";
    return d;
  }
  // The stamp takes row 0, so entry i of the manifest appears as row i + 1 in a difference.
  Bucket out{"entries", {"stamp " + hex(m->stamp)}};
  for (const auto& e : m->entries)
    out.rows.push_back(e.path + " size " + std::to_string(e.size) + " mtime " + std::to_string(e.mtime));
  d.buckets.push_back(std::move(out));
  return d;
}

Decoded decode_products(const std::string& gen, const std::string& root) {
  Decoded d{"products", "", {}};
  auto m = read_manifest(path_join(gen, "manifest.bin"));
  auto pack = open_products(gen, root);
  if (!m || !pack) {
    d.error = "unreadable";
    return d;
  }
  Bucket out{"records", {}};
  // Follows the manifest's order, so a file without a record shows as "missing" on its own row.
  // Sizes and digests stand in for the bytes to keep the rows short.
  for (const auto& e : m->entries) {
    auto bytes = pack_product_bytes(*pack, e.path);
    std::string_view v = bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : "";
    out.rows.push_back(e.path + " " + (bytes ? std::to_string(v.size()) + " bytes " + hex(xxh3_64(v)) : "missing"));
  }
  d.buckets.push_back(std::move(out));
  return d;
}

// Node ids are printed as numbers, so records agree only where both generations number the nodes
// alike.
std::string render(const EvidenceRecord& r) {
  std::string s = std::to_string(r.from) + "->" + std::to_string(r.to) + " rel " + std::to_string(r.relation) +
                  " span " + std::to_string(r.span_start) + "-" + std::to_string(r.span_end) + " name " +
                  hex(r.name_hash) + " reason " + std::to_string(r.reason) + " grade " + std::to_string(r.grade) +
                  " outcome " + std::to_string(r.outcome) + " cands " + std::to_string(r.candidate_count) + ":";
  for (uint32_t c : r.candidate_list()) s += " " + std::to_string(c);
  return s;
}

Decoded decode_evidence(const std::string& gen) {
  Decoded d{"evidence", "", {}};
  EvidenceBacking b = open_evidence(gen);
  // Other kinds of backing become an error text. Two generations that both lack evidence carry the
  // same text, and compare finds no difference between them.
  if (b.kind != EvidenceBacking::Kind::Bucketed) {
    d.error = b.kind == EvidenceBacking::Kind::None ? "none" : "flat";
    return d;
  }
  for (uint32_t k = 0; k < b.buckets.size(); ++k) {
    Bucket out{std::to_string(k), {}};
    for (const auto& r : decode_evidence_slab(b, k)) out.rows.push_back(render(r));
    d.buckets.push_back(std::move(out));
  }
  return d;
}

Decoded decode_usage(const std::string& gen) {
  Decoded d{"usage", "", {}};
  auto u = open_usage(gen);
  if (!u) {
    d.error = "unreadable";
    return d;
  }
  for (uint32_t k = 0; k < u->buckets.size(); ++k) {
    Bucket out{std::to_string(k), {}};
    for (const auto& r : u->rows_of(k)) out.rows.push_back(std::to_string(r.key) + " " + hex(r.value));
    d.buckets.push_back(std::move(out));
  }
  return d;
}

// Each signature slab's rows as stored: (file key, row in file, shingles,
// signature), after the slab's 20-byte header, 80 bytes a row.
Decoded decode_sigs(const std::string& gen) {
  Decoded d{"sigs", "", {}};
  auto family = open_sigs(gen);
  if (!family) {
    d.error = "unreadable";
    return d;
  }
  for (uint32_t k = 0; k < family->buckets.size(); ++k) {
    Bucket out{std::to_string(k), {}};
    // A bucket without a slab stays in the list with no rows, so that bucket numbers keep matching
    // between the two sides.
    if (const auto& b = family->buckets[k]) {
      const auto bytes = b->slab.bytes();
      // Stops at the row count or at the end of the bytes, whichever comes first. Three rows need
      // 20 + 3 * 80 = 260 bytes.
      for (uint64_t i = 0; i < b->rows && 20 + 80 * (i + 1) <= bytes.size(); ++i) {
        const uint8_t* row = bytes.data() + 20 + 80 * i;
        uint64_t key;
        uint32_t in_file, shingles;
        std::memcpy(&key, row, 8);
        std::memcpy(&in_file, row + 8, 4);
        std::memcpy(&shingles, row + 12, 4);
        out.rows.push_back(hex(key) + ":" + std::to_string(in_file) + " shingles " + std::to_string(shingles) +
                           " sig " + hex(xxh3_64(std::string_view(reinterpret_cast<const char*>(row) + 16, 64))));
      }
    }
    d.buckets.push_back(std::move(out));
  }
  return d;
}

Decoded decode_dataflow(const std::string& gen) {
  Decoded d{"dataflow", "", {}};
  auto rows = read_dataflow(gen);
  if (!rows) {
    d.error = "unreadable";
    return d;
  }
  Bucket out{"rows", {}};
  for (const auto& r : *rows)
    out.rows.push_back(std::to_string(r.caller) + "->" + std::to_string(r.callee) + " site " +
                       std::to_string(r.site_start) + "-" + std::to_string(r.site_end) + " arg " +
                       std::to_string(r.arg_index) + " param " + std::to_string(r.param_index) + " kind " +
                       std::to_string(r.arg_kind) + " expr " + r.expression.value_or("<none>"));
  d.buckets.push_back(std::move(out));
  return d;
}

Decoded decode_reach(const std::string& gen) {
  Decoded d{"reach.bin", "", {}};
  auto g = load_reach_file(path_join(gen, "reach.bin"));
  if (!g) {
    d.error = "unreadable";
    return d;
  }
  Bucket out{"nodes", {}};
  for (size_t i = 0; i < g->nodes.size(); ++i) {
    std::string row = g->nodes[i] + " ->";
    // The targets of node i lie between offsets i and i + 1. Targets are printed by name, so two
    // graphs agree when the names and their order do.
    if (i + 1 < g->offsets.size())
      for (uint32_t k = g->offsets[i]; k < g->offsets[i + 1] && k < g->targets.size(); ++k)
        row += " " + (g->targets[k] < g->nodes.size() ? g->nodes[g->targets[k]] : "?");
    out.rows.push_back(std::move(row));
  }
  d.buckets.push_back(std::move(out));
  return d;
}

// Forward and reverse neighbours with kinds of every node, by node id, in
// adjacency order or sorted.
Decoded decode_adjacency(const KnowledgeGraph& g, std::string store, bool sorted) {
  Decoded d{std::move(store), "", {}};
  for (const auto& [name, adj] : {std::pair<const char*, const CsrAdjacency*>{"forward", &g.forward}, {"reverse", &g.reverse}}) {
    Bucket out{name, {}};
    for (uint64_t n = 0; n < g.node_count; ++n) {
      auto t = csr_targets(*adj, n);
      auto k = csr_kinds(*adj, n);
      if (!t || !k) {
        out.rows.push_back("unreadable");
        continue;
      }
      std::vector<std::pair<uint32_t, uint16_t>> nb;
      for (size_t i = 0; i < t->size() && i < k->size(); ++i) nb.emplace_back((*t)[i], (*k)[i]);
      // Without sorting, the stored neighbour order is part of the comparison; with it, each
      // node's neighbours are compared as a multiset.
      if (sorted) std::sort(nb.begin(), nb.end());
      std::string row;
      for (auto [to, kind] : nb) row += std::to_string(to) + "/" + std::to_string(kind) + " ";
      out.rows.push_back(std::move(row));
    }
    d.buckets.push_back(std::move(out));
  }
  return d;
}

void compare(const Decoded& a, const Decoded& b, std::vector<Difference>& out) {
  if (!a.error.empty() || !b.error.empty()) {
    // The same error on both sides counts as equal, and differing errors give one entry for the
    // whole store.
    if (a.error != b.error) out.push_back({a.store, "", "(store)", a.error.empty() ? "ok" : a.error, b.error.empty() ? "ok" : b.error});
    return;
  }
  if (a.buckets.size() != b.buckets.size())
    out.push_back({a.store, "", "(bucket count)", std::to_string(a.buckets.size()), std::to_string(b.buckets.size())});
  for (size_t i = 0; i < a.buckets.size() && i < b.buckets.size(); ++i) {
    const auto& x = a.buckets[i].rows;
    const auto& y = b.buckets[i].rows;
    // Runs to the longer of the two lists, so surplus rows on either side are reported.
    for (size_t r = 0; r < std::max(x.size(), y.size()); ++r) {
      const std::string* xv = r < x.size() ? &x[r] : nullptr;
      const std::string* yv = r < y.size() ? &y[r] : nullptr;
      if (xv && yv && *xv == *yv) continue;
      out.push_back({a.store, a.buckets[i].name, "row " + std::to_string(r), xv ? *xv : "<none>", yv ? *yv : "<none>"});
    }
  }
}

// The graph of a generation copied without "graph.bin", so the loader
// rebuilds the adjacency from the edge store.
Result<KnowledgeGraph> load_without_graph_file(const std::string& gen, const std::string& scratch) {
  (void)remove_tree_no_follow(scratch);
  if (auto st = make_dirs(scratch); !st) return fail(std::move(st).error());
  // Folders still to copy, as paths relative to the generation; the empty string is the generation
  // itself.
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    std::string rel = stack.back();
    stack.pop_back();
    auto names = list_dir(path_join(gen, rel));
    if (!names) return fail(std::move(names).error());
    for (const auto& n : *names) {
      const std::string r = rel.empty() ? n : rel + "/" + n;
      // The test is on the relative path, so it leaves out just the file at the generation's root.
      if (r == "graph.bin") continue;
      if (entry_type(path_join(gen, r)) == EntryType::Directory) {
        (void)make_dirs(path_join(scratch, r));
        stack.push_back(r);
      } else if (auto l = hard_link_or_copy(path_join(gen, r), path_join(scratch, r)); !l) {
        return fail(std::move(l).error());
      }
    }
  }
  // The scratch tree is left in place on success and on failure, and the caller has to remove it.
  return load_generation_graph(scratch);
}

// The named similar_to pairs as a store of one bucket.
Decoded decode_similar(const std::string& gen, const std::string& root) {
  Decoded d{"similar_to", "", {}};
  d.buckets.push_back({"pairs", named_similar_pairs(gen, root)});
  return d;
}

}  // namespace

// Names each end by path, function name and start of its span, so pairs can be compared between
// generations that number their nodes differently. A definition that moves within its file
// therefore counts as a changed pair too.
std::vector<std::string> named_similar_pairs(const std::string& gen, const std::string& root) {
  std::vector<std::string> out;
  auto g = load_generation_graph(gen);
  if (!g) return {"<graph unreadable: " + g.error().message + ">"};
  auto end = [&](uint64_t id) {
    std::optional<NodeRecord> row = node_row(*g, id);
    if (!row) return "<node " + std::to_string(id) + " unreadable>";
    return std::string(tree_relative_path(row->path, root)) + ":" + std::string(row->name) + "@" + std::to_string(row->span_start);
  };
  for (uint64_t n = 0; n < g->node_count; ++n) {
    auto t = csr_targets(g->forward, n);
    auto k = csr_kinds(g->forward, n);
    if (!t || !k) {
      out.push_back("<node " + std::to_string(n) + ": adjacency unreadable>");
      continue;
    }
    for (size_t i = 0; i < t->size() && i < k->size(); ++i) {
      // Keeps a pair when seen from its lower node. A pair stored both ways is thus listed once,
      // and an edge from a node to itself is dropped.
      if (((*k)[i] & 0xFF) != static_cast<uint8_t>(EdgeRelation::SimilarTo) || (*t)[i] <= n) continue;
      std::string a = end(n), b = end((*t)[i]);
      // Orders the two ends by text, because the order of their ids may differ from one generation
      // to the next.
      if (b < a) std::swap(a, b);
      out.push_back(a + " <-> " + b + " grade " + std::to_string((*k)[i] >> 8));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Loads both graphs first and stops if either fails, since the later steps need their node counts
// and adjacency. An empty result means that the decoded stores agree, that the rows kept their
// phase order, and that the adjacency matches one rebuilt from the edge store.
std::vector<Difference> compare_generations(const std::string& ours, const std::string& fresh, const std::string& root) {
  std::vector<Difference> diffs;
  auto a = load_generation_graph(ours);
  auto b = load_generation_graph(fresh);
  if (!a || !b) {
    diffs.push_back({"graph", "", "(load)", a ? "ok" : a.error().message, b ? "ok" : b.error().message});
    return diffs;
  }
  compare(decode_nodes(ours), decode_nodes(fresh), diffs);
  std::vector<std::string> pa, pb;
  compare(decode_edges(ours, pa), decode_edges(fresh, pb), diffs);
  // A broken row order is reported for either generation, even when both have the same fault,
  // because it is a rule of the store and not a difference between builds.
  for (const auto& p : pa) diffs.push_back({"edges", "", "(log-phase premise)", p, "-"});
  for (const auto& p : pb) diffs.push_back({"edges", "", "(log-phase premise)", "-", p});
  compare(decode_evidence(ours), decode_evidence(fresh), diffs);
  compare(decode_usage(ours), decode_usage(fresh), diffs);
  compare(decode_sigs(ours), decode_sigs(fresh), diffs);
  compare(decode_dataflow(ours), decode_dataflow(fresh), diffs);
  compare(decode_names(ours, a->node_count), decode_names(fresh, b->node_count), diffs);
  compare(decode_reach(ours), decode_reach(fresh), diffs);
  compare(decode_products(ours, root), decode_products(fresh, root), diffs);
  compare(decode_manifest(ours), decode_manifest(fresh), diffs);
  compare(decode_similar(ours, root), decode_similar(fresh, root), diffs);
  // graph.bin: the answers taken under its stamp equal the fresh build's,
  // neighbour order included (readers take the first in-edge of a kind), and
  // as sets what the loader rebuilds from our edge store (in slab order).
  compare(decode_adjacency(*a, "graph.bin", false), decode_adjacency(*b, "graph.bin", false), diffs);
  // The copy may share its files with our generation through hard links. It is removed again
  // before returning, as leftover links would raise the link counts that carry_faults reads
  // afterwards.
  auto rebuilt = load_without_graph_file(ours, ours + ".rebuilt");
  if (!rebuilt) diffs.push_back({"graph.bin", "", "(rebuild)", rebuilt.error().message, "-"});
  else compare(decode_adjacency(*a, "graph.bin vs edge store", true),
               decode_adjacency(*rebuilt, "graph.bin vs edge store", true), diffs);
  (void)remove_tree_no_follow(ours + ".rebuilt");
  return diffs;
}

std::vector<Difference> compare_node_stores(const std::string& ours, const std::string& fresh) {
  std::vector<Difference> diffs;
  compare(decode_nodes(ours), decode_nodes(fresh), diffs);
  return diffs;
}

// ---- carry checks ----

namespace {

// Collects regular files with their paths relative to `dir` and descends into folders. Other kinds
// of entry are left out, and a folder that cannot be listed adds nothing.
void walk_files(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  auto names = list_dir(rel.empty() ? dir : path_join(dir, rel));
  if (!names) return;
  for (const auto& n : *names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    EntryType t = entry_type(path_join(dir, r));
    if (t == EntryType::Directory) walk_files(dir, r, out);
    else if (t == EntryType::Regular) out.push_back(r);
  }
}

// The inode tells a file that was carried over by a link from one written again with the same
// bytes; the digest tells whether the bytes changed.
std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto bytes = file_bytes(path);
  if (!bytes) return std::nullopt;
  return FileStamp{st.st_ino, static_cast<uint64_t>(st.st_size), xxh3_64(*bytes)};
}

// The family and bucket of a slab path ("edges/0003.bin"), or none.
std::optional<std::pair<std::string, uint32_t>> slab_of(const std::string& rel) {
  // Accepts one folder and a file name of four digits and a dot. "edges/0003.bin" gives edges and
  // 3, while "edges/toc.bin" and "manifest.bin" give none, which keeps the carry check to slabs.
  size_t slash = rel.find('/');
  if (slash == std::string::npos || rel.find('/', slash + 1) != std::string::npos) return std::nullopt;
  std::string file = rel.substr(slash + 1);
  if (file.size() < 5 || !std::all_of(file.begin(), file.begin() + 4, ::isdigit) || file[4] != '.') return std::nullopt;
  return std::pair{rel.substr(0, slash), static_cast<uint32_t>(std::stoul(file.substr(0, 4)))};
}

}  // namespace

// Take this before the build that might disturb the files; carry_faults compares against it later.
// Files that cannot be read are left out.
std::map<std::string, FileStamp> snapshot_generation(const std::string& gen) {
  std::map<std::string, FileStamp> out;
  std::vector<std::string> files;
  walk_files(gen, "", files);
  for (const auto& f : files)
    if (auto s = stamp_of(path_join(gen, f))) out[f] = *s;
  return out;
}

std::vector<std::string> carry_faults(const std::string& index_dir, const std::string& prior_gen,
                                      const std::map<std::string, FileStamp>& prior_files, const std::string& ours,
                                      const std::string& fresh, const ExemptBuckets& exempt) {
  std::vector<std::string> faults;
  // A finished generation must stay as it was while the next is built, so a file that is gone,
  // replaced or rewritten is a fault, even if its bytes are equal.
  for (const auto& [rel, before] : prior_files) {
    auto now = stamp_of(path_join(prior_gen, rel));
    if (!now) faults.push_back("prior " + rel + ": gone");
    else if (!(*now == before)) faults.push_back("prior " + rel + ": changed (inode, size or digest)");
  }
  // When the build kept the prior generation there are no new files whose links could be checked.
  if (ours != prior_gen) {
    std::vector<std::string> files;
    walk_files(ours, "", files);
    for (const auto& rel : files) {
      auto slab = slab_of(rel);
      if (!slab) continue;
      if (auto it = exempt.find(slab->first); it != exempt.end() && it->second.contains(slab->second)) continue;
      auto p = prior_files.find(rel);
      auto o = stamp_of(path_join(ours, rel));
      auto f = stamp_of(path_join(fresh, rel));
      if (p == prior_files.end() || !o || !f) continue;
      // A slab has to be linked only if the prior, our and the fresh generation agree on its
      // bytes. Where the fresh build differs from the prior one, the slab had a reason to be
      // rewritten.
      if (o->digest != p->second.digest || f->digest != p->second.digest || o->size != p->second.size) continue;
      struct stat st{};
      (void)::lstat(path_join(ours, rel).c_str(), &st);
      // A carried slab has the prior file's inode and at least two links, one from each
      // generation.
      if (o->inode != p->second.inode || st.st_nlink < 2) faults.push_back(rel + ": unchanged but not linked to the prior file");
    }
  }
  // Staging folders are working space of a build, and one that remains after it has ended is a
  // fault.
  auto names = list_dir(path_join(index_dir, "gen"));
  if (names)
    for (const auto& n : *names)
      if (n.starts_with(".staging-")) faults.push_back("gen/" + n + " left behind");
  return faults;
}

// ---- the tree ----

namespace {

// Sources of this repository copied into the tree, and which pairs change
// together in the history.
constexpr const char* kSources[] = {
    "src/base/env.h",           "src/base/env.cpp",       "src/base/guarded_thread.h",
    "src/base/guarded_thread.cpp", "src/base/utf8.cpp",   "src/base/buffered_writer.cpp",
    "tests/python/conftest.py", "tests/python/test_qzroot.py", "tests/python/test_module.py",
    "tests/native/data/outline/sample.yaml", "tools/test.sh",
};

}  // namespace

namespace {

// A callback of the client: the same steps with its own event; `extra`
// adds a statement to some of them.
std::string callback(const std::string& name, const std::string& event, bool extra) {
  // The texts differ in the name, the event and at most one statement, so the functions are close
  // to each other without being equal.
  return "static int " + name + "(struct conn *c, int status) {\n"
         "  int rc = 0;\n"
         "  if (c == NULL) {\n"
         "    return -1;\n"
         "  }\n"
         "  if (status != CONN_OK) {\n"
         "    c->err = status;\n"
         "    conn_log(c, \"callback failed\");\n"
         "    return status;\n"
         "  }\n"
         "  c->flags |= CONN_ACTIVE;\n"
         "  c->retries = 0;\n" +
         (extra ? "  c->pending = c->pending - 1;\n" : "") +
         "  conn_notify(c, " + event + ");\n"
         "  rc = conn_flush(c);\n"
         "  return rc;\n"
         "}\n";
}

// A check of a reply's shape against its own type and bounds.
std::string reply_check(const std::string& name, const std::string& type, int min) {
  // Differs between calls in the name, the type and the lower bound, and gives a second family of
  // near clones apart from the callbacks.
  return "int " + name + "(const struct reply *r) {\n"
         "  if (r == NULL || r->type != " + type + ") {\n"
         "    return 0;\n"
         "  }\n"
         "  if (r->len < " + std::to_string(min) + " || r->len > r->cap) {\n"
         "    return 0;\n"
         "  }\n"
         "  for (size_t i = 0; i < r->elements; i++) {\n"
         "    if (r->element[i] == NULL) return 0;\n"
         "  }\n"
         "  return 1;\n"
         "}\n";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> near_clone_sources() {
  const std::string head = "#include \"client.h\"\n\n";
  // Twenty callbacks, four a file, every third with one more statement.
  static const char* const kEvents[] = {"connect", "disconnect", "reconnect", "accept",    "close",
                                        "open",    "read",       "write",     "timeout",   "error",
                                        "reset",   "auth",       "ping",      "pong",      "subscribe",
                                        "unsubscribe", "publish", "drain",    "resume",    "pause"};
  std::string cbs[5];
  for (size_t i = 0; i < std::size(kEvents); ++i) {
    std::string up = kEvents[i];
    for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Index i goes to group i / 4, and i % 3 == 2 picks the longer form. Index 5, "open", lands in
    // group 1 with the extra statement. The groups go into different files, so that similar pairs
    // cross file borders.
    cbs[i / 4] += callback(std::string("conn_on_") + kEvents[i], "EVENT_" + up, i % 3 == 2) + "\n";
  }
  return {
      {"client/conn.c",
       head +
           "void conn_log(struct conn *c, const char *msg) {\n  fprintf(stderr, \"%d: %s\\n\", c->fd, msg);\n}\n\n"
           "void conn_notify(struct conn *c, int event) {\n  if (c->handler) c->handler(c, event);\n}\n\n" +
           cbs[0]},
      {"client/async.c", head + cbs[1] +
                             "int conn_flush(struct conn *c) {\n  int n = 0;\n  while (c->out_len > 0) {\n"
                             "    n = write(c->fd, c->out, c->out_len);\n    if (n <= 0) break;\n"
                             "    c->out_len -= n;\n  }\n  return n;\n}\n"},
      {"client/reply.c", head + reply_check("reply_is_string", "REPLY_STRING", 0) + "\n" +
                             reply_check("reply_is_array", "REPLY_ARRAY", 1) + "\n" + cbs[2] +
                             reply_check("reply_is_map", "REPLY_MAP", 2)},
      {"client/sock.c", head + cbs[3] + reply_check("reply_is_error", "REPLY_ERROR", 0)},
      {"client/pool.c", head + reply_check("reply_is_set", "REPLY_SET", 1) + "\n" + cbs[4] +
                            reply_check("reply_is_push", "REPLY_PUSH", 3)},
  };
}

HarnessTree::HarnessTree(bool near_clones) {
  root_ = dirs_ / "tree";
  dirs_.mkdir("tree");
  dirs_.mkdir("home");
  dirs_.mkdir("scratch");
  // The returns before the end of the constructor skip the line that sets usable_, so a test can
  // tell a tree that could not be set up.
  if (!git_on_path()) return;
  const std::string repo = std::string(test_paths::kDataDir) + "/../../..";
  for (const char* rel : kSources) {
    auto text = file_bytes(path_join(repo, rel));
    if (!text) return;
    put_old(path_join(root_, rel), *text);
    std::string_view r = rel;
    // Edits are limited to languages that edit_text has patterns for. The YAML and shell files are
    // in the tree to be indexed but do not become editable.
    if (r.ends_with(".py") || r.ends_with(".cpp") || r.ends_with(".h")) editable_.push_back(rel);
  }
  if (near_clones) {
    for (const auto& [rel, text] : near_clone_sources()) {
      put_old(path_join(root_, rel), text);
      editable_.push_back(rel);
    }
    put_old(path_join(root_, "client/client.h"),
            "#include <stdio.h>\n#include <unistd.h>\n\nstruct conn;\nvoid conn_log(struct conn *c, const char *msg);\n"
            "void conn_notify(struct conn *c, int event);\nint conn_flush(struct conn *c);\n");
  }
  put_old(path_join(root_, "CMakeLists.txt"),
          "cmake_minimum_required(VERSION 3.20)\nproject(harness CXX)\nadd_library(harness src/base/env.cpp "
          "src/base/utf8.cpp)\n");
  const std::string home = dirs_ / "home";
  auto git = [&](std::vector<std::string> args) {
    // The identity and the signing switch are passed on the command line, so a commit does not
    // depend on the configuration of the machine.
    args.insert(args.begin(), {"-C", root_, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c",
                               "commit.gpgsign=false"});
    auto out = run_git(args, home);
    return out && out->exit_code == 0;
  };
  if (!git({"init", "-q"}) || !git({"add", "-A"}) || !git({"commit", "-q", "-m", "sources"})) return;
  // Two commits that change the same pairs, so the miner finds them.
  for (int round = 0; round < 2; ++round) {
    for (const char* rel : {"src/base/env.h", "src/base/env.cpp", "tests/python/conftest.py"}) {
      auto text = file_bytes(path_join(root_, rel));
      // Appends a comment in the file's own syntax, with the round in it, so that each commit has
      // a change in these files.
      put_old(path_join(root_, rel), *text + (std::string_view(rel).ends_with(".py") ? "# r" : "// r") +
                                         std::to_string(round) + "\n");
    }
    if (!git({"commit", "-q", "-a", "-m", "together " + std::to_string(round)})) return;
  }
  usable_ = true;
}

// A file that cannot be read gives an empty text, the same as an empty file.
std::string HarnessTree::read(const std::string& rel) const { return file_bytes(path_join(root_, rel)).value_or(""); }

// Returns false without writing when the edit finds no place in the text. The edit is worked out
// from the text read here, before a file is touched.
bool HarnessTree::apply(const Edit& e) const {
  const std::string before = read(e.rel);
  auto text = edit_text(e.kind, e.rel, before, e.salt);
  if (!text) return false;
  if (e.kind == EditKind::MoveFunctionAcross) {
    // Into another editable file with the same extension, picked by the salt.
    const std::string_view ext = std::string_view(e.rel).substr(std::min(e.rel.rfind('.'), e.rel.size()));
    std::vector<std::string> into;
    for (const std::string& f : editable_)
      if (f != e.rel && f.ends_with(ext)) into.push_back(f);
    auto moved = moved_definition(e.rel, before, e.salt);
    if (into.empty() || !moved) return false;
    // Divides the salt by 7 first, so the choice of the file is not tied to the choice of the
    // definition, which uses the salt directly. Salt 23 with three candidates gives 3 % 3 = 0.
    const std::string& target = into[static_cast<size_t>(e.salt / 7 % into.size())];
    // The receiving file is written first. If that fails, the source file still holds the
    // definition.
    if (!write_file_atomic(path_join(root_, target), read(target) + "\n" + *moved)) return false;
  }
  return static_cast<bool>(write_file_atomic(path_join(root_, e.rel), *text));
}

std::string StepResult::explain() const {
  std::string out = "ending " + std::string(ending_name(ending)) + "\n";
  if (!error.empty()) out += "error: " + error + "\n";
  out += describe(diffs);
  for (const auto& c : carry) out += "  carry: " + c + "\n";
  return out;
}

ExemptBuckets respan_rebuilt_buckets(const BucketMap& prior_map, const std::vector<Edit>& edits) {
  ExemptBuckets out;
  const auto& bases = prior_map.bases();
  for (const Edit& e : edits)
    for (const FileTableEntry& f : prior_map.files())
      if (f.key == file_key(e.rel)) {
        // Finds the last bucket whose base is not above the row. With bases 0, 10, 10, 20 the
        // search covers the first three, and row 10 gives 3 - 1 = 2, passing over the empty bucket
        // 1. Leaving out the last base keeps the result a valid bucket.
        auto it = std::upper_bound(bases.begin(), bases.end() - 1, f.first_row);
        const auto b = static_cast<uint32_t>(it - bases.begin() - 1);
        // A respan is allowed to rewrite these two families. A rewritten edge slab with unchanged
        // bytes still counts as a fault.
        out["nodes"].insert(b);
        out["evidence"].insert(b);
      }
  return out;
}

namespace {

// What the last defs-stable commit reported through its hook.
struct DefsStableCommit {
  std::vector<std::string> edited_paths;
  std::vector<uint32_t> similar_dirty_ids;
};
// The hook is a plain function without state of its own, so what it is told passes through this
// global. run_step clears it before each build, and two steps must not run at the same time.
DefsStableCommit g_defs_stable_commit;

void record_defs_stable_commit(std::span<const std::string> edited, std::span<const uint32_t> dirty) {
  // Copies the spans, since the data behind them belongs to the caller of the hook.
  g_defs_stable_commit = {{edited.begin(), edited.end()}, {dirty.begin(), dirty.end()}};
}

// What the last defs-changed commit reported through its hook.
struct DefsChangedCommit {
  std::vector<std::string> edited_paths;
  std::vector<std::string> dirty_paths;
  std::vector<uint32_t> similar_dirty_ids;
};
DefsChangedCommit g_defs_changed_commit;

void record_defs_changed_commit(std::span<const std::string> edited, std::span<const std::string> dirty,
                                std::span<const uint32_t> similar) {
  g_defs_changed_commit = {{edited.begin(), edited.end()}, {dirty.begin(), dirty.end()}, {similar.begin(), similar.end()}};
}

// The same search as in respan_rebuilt_buckets; the row must lie below the last base for the
// result to mean the bucket that holds it.
uint32_t bucket_of(const BucketMap& map, uint64_t row) {
  const auto& bases = map.bases();
  auto it = std::upper_bound(bases.begin(), bases.end() - 1, row);
  return static_cast<uint32_t>(it - bases.begin() - 1);
}

}  // namespace

ExemptBuckets defs_stable_rebuilt_buckets(const BucketMap& prior_map, const std::string& root,
                                          std::span<const std::string> edited_paths,
                                          std::span<const uint32_t> similar_dirty_ids) {
  ExemptBuckets out;
  for (const std::string& path : edited_paths) {
    // The hook reports paths as the build knows them, while the file table is keyed by the path
    // below the root, so the prefix has to come off before hashing.
    const uint64_t key = file_key(tree_relative_path(path, root));
    for (const FileTableEntry& f : prior_map.files())
      if (f.key == key)
        for (const char* family : {"nodes", "evidence", "edges"}) out[family].insert(bucket_of(prior_map, f.first_row));
  }
  // Nodes whose similar pairs changed have just their edge rows rewritten. Their ids are looked up
  // in the prior map here, unlike in the defs-changed case below.
  for (const uint32_t id : similar_dirty_ids) out["edges"].insert(bucket_of(prior_map, id));
  return out;
}

ExemptBuckets defs_changed_rebuilt_buckets(const BucketMap& prior_map, const BucketMap& ours_map,
                                           const std::string& root, std::span<const std::string> edited_paths,
                                           std::span<const std::string> dirty_paths,
                                           std::span<const uint32_t> similar_dirty_ids) {
  ExemptBuckets out;
  // Dirty files count like edited ones. A path that the prior map does not know adds nothing.
  for (std::span<const std::string> paths : {edited_paths, dirty_paths})
    for (const std::string& path : paths) {
      const uint64_t key = file_key(tree_relative_path(path, root));
      for (const FileTableEntry& f : prior_map.files())
        if (f.key == key)
          for (const char* family : {"nodes", "evidence", "edges"}) out[family].insert(bucket_of(prior_map, f.first_row));
    }
  // These ids are rows of the new generation, since added or removed definitions shift the
  // numbering, so they need the new map.
  for (const uint32_t id : similar_dirty_ids) out["edges"].insert(bucket_of(ours_map, id));
  return out;
}

// Runs one round of edit, rebuild and check. The tree needs an index already, as its current
// generation is the prior one. `res.error` is set when one of the two builds fails, and the later
// fields then stay unfilled; differences and carry faults are returned for the caller to judge.
StepResult run_step(const HarnessTree& tree, std::vector<Edit>& edits, const std::string& fresh_index,
                    const std::function<void(const std::string&, const std::string&)>& after_build) {
  StepResult res;
  const std::string prior = current_generation_dir(tree.index_dir());
  const auto prior_files = snapshot_generation(prior);
  const std::shared_ptr<const BucketMap> prior_map = read_bucket_map(prior);
  // The predicate does the editing. Edits that did not apply are removed from the caller's list,
  // which afterwards tells what was really done to the tree.
  std::erase_if(edits, [&](const Edit& e) { return !tree.apply(e); });
  // Clears what an earlier step left, so that a build which does not reach a hook cannot exempt
  // buckets by old reports.
  g_defs_stable_commit = {};
  g_defs_changed_commit = {};
  set_defs_stable_commit_test_hook(record_defs_stable_commit);
  set_defs_changed_commit_test_hook(record_defs_changed_commit);
  const std::vector<std::string> prior_pairs = named_similar_pairs(prior, tree.root());
  auto ours = run_build(tree.root(), tree.index_dir());
  // The hooks come off before the fresh build and before the error return, so neither that build
  // nor a later test writes into the globals.
  set_defs_stable_commit_test_hook(nullptr);
  set_defs_changed_commit_test_hook(nullptr);
  if (!ours) {
    res.error = "rebuild: " + ours.error().message;
    return res;
  }
  res.report = *ours;
  res.ending = ending_of(*ours);
  res.ours = current_generation_dir(tree.index_dir());
  res.pairs_changed = named_similar_pairs(res.ours, tree.root()) != prior_pairs;
  // Runs while the fresh index is still the one from the step before, and before the comparisons.
  if (after_build) after_build(res.ours, prior);
  (void)remove_tree_no_follow(fresh_index);
  // Its index folder was just removed, so there is no prior generation to compose from and the
  // build has to do the full work.
  auto fresh = run_build(tree.root(), fresh_index);
  if (!fresh) {
    res.error = "fresh build: " + fresh.error().message;
    return res;
  }
  res.fresh = current_generation_dir(fresh_index);
  res.diffs = compare_generations(res.ours, res.fresh, tree.root());
  // Stays empty for the endings not handled below, so there a slab with unchanged bytes must be
  // linked.
  ExemptBuckets exempt;
  if (prior_map && res.ending == Ending::Respan) exempt = respan_rebuilt_buckets(*prior_map, edits);
  if (prior_map && res.ending == Ending::DefsStable)
    exempt = defs_stable_rebuilt_buckets(*prior_map, tree.root(), g_defs_stable_commit.edited_paths,
                                         g_defs_stable_commit.similar_dirty_ids);
  if (prior_map && res.ending == Ending::DefsChanged)
    if (std::shared_ptr<const BucketMap> ours_map = read_bucket_map(res.ours))
      exempt = defs_changed_rebuilt_buckets(*prior_map, *ours_map, tree.root(), g_defs_changed_commit.edited_paths,
                                            g_defs_changed_commit.dirty_paths,
                                            g_defs_changed_commit.similar_dirty_ids);
  // Comes last because it needs the fresh generation to tell which slabs were free to stay, and
  // the link counts as they are once the scratch copy of compare_generations is gone.
  res.carry = carry_faults(tree.index_dir(), prior, prior_files, res.ours, res.fresh, exempt);
  return res;
}

}  // namespace tembic::rebuild
