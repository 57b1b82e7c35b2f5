// Resolver: path keys, the candidates a reference can mean, macro filter,
// import bindings, qualifiers (with receivers naming modules and self types
// through their bases), receivers and visibility, in that order; every step
// that decides ends the procedure.
#include "resolve/resolver.h"

#include <algorithm>
#include <optional>

#include "graph/node_kind.h"
#include "resolve/call_targets.h"
#include "resolve/python_builtins.h"

namespace tembic {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool starts_with_dir(std::string_view s, std::string_view dir) {
  return s.size() > dir.size() && s.substr(0, dir.size()) == dir && s[dir.size()] == '/';
}

// The text before the last '/', empty when there is none.
std::string_view dir_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}
// The text after the last '/', the whole text when there is none.
std::string_view after_last_slash(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text of an id, the empty text for 0.
Result<std::string_view> text_or_empty(const ShardedInterner& interner, InternId id) {
  if (id == 0) return std::string_view{};
  return interner.intern_text(id);
}

ResolveOutcome unresolved(uint16_t relation, uint64_t total) {
  ResolveOutcome o;
  o.relation = relation;
  o.total = total;
  return o;
}

ResolveOutcome resolved(uint64_t target, uint16_t relation, uint64_t total, uint8_t reason, uint8_t grade) {
  ResolveOutcome o;
  o.resolved = 1;
  o.target = target;
  o.relation = relation;
  o.total = total;
  o.reason = reason;
  o.grade = grade;
  return o;
}

void add_alternates(ResolveOutcome& o, std::span<const Candidate> list) {
  for (const auto& c : list) {
    if (o.alternate_count == kMaxAlternates) break;
    if (c.node == o.target) continue;
    o.alternates[o.alternate_count++] = static_cast<uint32_t>(c.node);
  }
}

// Whether an owner-less candidate's file matches a mode-1 qualifier: the
// file's stem, or, for the stems of package roots, its directory's name.
bool qualifier_names_file(std::string_view qualifier, std::string_view path) {
  std::string_view base = after_last_slash(path);
  size_t dot = base.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? base : base.substr(0, dot);
  if (qualifier == stem) return true;
  if (stem == "mod" || stem == "lib" || stem == "main" || stem == "index" || stem == "__init__") {
    return qualifier == path_basename(dir_of(path));
  }
  return false;
}

// Whether an owner-less candidate's file is the module a receiver names: the
// file the qualifier names as a static qualifier would, or a file directly
// inside a directory of that name (a package that re-exports it).
bool receiver_names_module(std::string_view qualifier, std::string_view path) {
  return qualifier_names_file(qualifier, path) || qualifier == path_basename(dir_of(path));
}

bool python_path(std::string_view path) { return ends_with(path, ".py") || ends_with(path, ".pyi"); }

// Whether `path` ends with `tail` as whole '/'-pieces.
bool ends_with_pieces(std::string_view path, std::string_view tail) {
  return ends_with(path, tail) && (path.size() == tail.size() || path[path.size() - tail.size() - 1] == '/');
}

// Whether a Python file is the module a receiver names by its path
// (pkg/helpers for pkg.helpers): pkg/helpers.py or pkg/helpers/__init__.py.
bool path_names_module(std::string_view module_path, std::string_view path) {
  if (!python_path(path)) return false;
  const std::string_view stem = path.substr(0, path.rfind('.'));
  if (path_basename(stem) == "__init__") return ends_with_pieces(dir_of(stem), module_path);
  return ends_with_pieces(stem, module_path);
}

// The depth (its '/' count) of the shallowest directory above `path` that
// `module_path` names; none when no directory above it does.
std::optional<size_t> package_depth(std::string_view module_path, std::string_view path) {
  std::optional<size_t> depth;
  for (std::string_view d = dir_of(path); !d.empty(); d = dir_of(d)) {
    if (ends_with_pieces(d, module_path)) depth = static_cast<size_t>(std::count(d.begin(), d.end(), '/'));
  }
  return depth;
}

// The owner-less candidates of Python files below a package directory that
// `module_path` names, at any depth, appended to `out`: what the package may
// re-export. Only those of the shallowest such directory count, so the
// tree's own package (at the root, or in a top-level src/) wins over copies
// nested deeper.
Status<> add_package_members(const ShardedInterner& interner, std::span<const Candidate> list,
                             std::string_view module_path, std::vector<Candidate>& out) {
  std::optional<size_t> best;
  for (const auto& c : list) {
    if (c.owner != 0) continue;
    auto p = text_or_empty(interner, c.file);
    if (!p) return fail(p.error());
    if (!python_path(*p)) continue;
    auto depth = package_depth(module_path, *p);
    if (depth && (!best || *depth < *best)) best = depth;
  }
  if (!best) return Unit{};
  for (const auto& c : list) {
    if (c.owner != 0) continue;
    auto p = text_or_empty(interner, c.file);
    if (!p) return fail(p.error());
    if (python_path(*p) && package_depth(module_path, *p) == best) out.push_back(c);
  }
  return Unit{};
}

// The module an imported name stands for: its last '/'-piece up to its first
// '.' ("./lib/helpers.js" names helpers).
std::string_view module_name_of(std::string_view imported) {
  std::string_view base = after_last_slash(imported);
  return base.substr(0, base.find('.'));
}

// A C-family call names a struct, union, enum or typedef only from C++ or a
// header (a constructor call) and only where no function or macro of the
// name is a candidate. Filters into `out`, which may hold `list` itself.
Result<std::span<const Candidate>> drop_uncallable_types(const ShardedInterner& interner, const ReferenceItem& item,
                                                         std::span<const Candidate> list, std::vector<Candidate>& out) {
  if (std::none_of(list.begin(), list.end(), [](const Candidate& c) { return type_kind(c.kind); })) return list;
  bool drop = std::any_of(list.begin(), list.end(), [](const Candidate& c) { return callable_kind(c.kind); });
  if (!drop) {
    auto path = text_or_empty(interner, item.path_id);
    if (!path) return fail(path.error());
    drop = ends_with(*path, ".c") || ends_with(*path, ".m");
  }
  if (!drop) return list;
  std::vector<Candidate> kept;
  kept.reserve(list.size());
  for (const auto& c : list) {
    if (!type_kind(c.kind)) kept.push_back(c);
  }
  out = std::move(kept);
  return std::span<const Candidate>(out);
}

bool unqualified_call(const ReferenceItem& item) {
  return item.kind == kRefCall && item.qualifier_id == 0 && item.receiver_id == 0 && item.mode <= 1;
}

bool receiver_call(const ReferenceItem& item) { return item.kind == kRefCall && (item.mode == 2 || item.mode == 3); }

// Number of leading '/'-pieces two paths share.
uint32_t common_depth(std::string_view a, std::string_view b) {
  uint32_t depth = 0;
  for (;;) {
    size_t ea = a.find('/');
    size_t eb = b.find('/');
    std::string_view pa = a.substr(0, ea);
    std::string_view pb = b.substr(0, eb);
    if (pa != pb) return depth;
    ++depth;
    if (ea == std::string_view::npos || eb == std::string_view::npos) return depth;
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

// The one best of `list` whose path ends with '/' and `tail`: the most
// leading pieces in common with the referencing file `f`, then the most
// support of the include root before that '/'; null when none matches or
// the best is tied. With a tree prefix given, only the path at the tree's
// root and paths under a root that some include supports count.
const NamedFile* best_by_suffix(const ResolutionTable& table, std::span<const NamedFile> list, std::string_view f,
                                std::string_view tail, const std::string* tree_prefix) {
  const NamedFile* best = nullptr;
  uint32_t best_depth = 0;
  uint32_t best_weight = 0;
  bool tie = false;
  for (const auto& nf : list) {
    const std::string_view p = nf.path;
    const bool under_root = p.size() > tail.size() && ends_with(p, tail) && p[p.size() - tail.size() - 1] == '/';
    const bool at_tree_root = tree_prefix != nullptr && p.size() == tree_prefix->size() + tail.size() &&
                              p.starts_with(*tree_prefix) && ends_with(p, tail);
    if (!under_root && !at_tree_root) continue;
    uint32_t weight = 0;
    if (under_root && !table.include_roots.empty()) {
      weight = table.support_of(p.substr(0, p.size() - tail.size() - 1)).value_or(0);
    }
    if (tree_prefix != nullptr && !at_tree_root && weight == 0) continue;
    const uint32_t depth = common_depth(f, p);
    if (best == nullptr || depth > best_depth || (depth == best_depth && weight > best_weight)) {
      best = &nf;
      best_depth = depth;
      best_weight = weight;
      tie = false;
    } else if (depth == best_depth && weight == best_weight) {
      tie = true;
    }
  }
  return tie ? nullptr : best;
}

}  // namespace

uint16_t relation_of_kind(uint8_t kind) {
  switch (kind) {
    case kRefOfType: return kRelOfType;
    case kRefImport: return kRelImports;
    case kRefImplements: return kRelImplements;
    case kRefReference: return kRelReferences;
    default: return kRelCalls;
  }
}

bool candidate_eligible(const ResolutionTable& table, const ReferenceItem& item, LanguageFamily family,
                        const Candidate& c) {
  if (!kind_can_be_target(item.kind, c.kind)) return false;
  if (item.kind == kRefImport || item.kind == kRefReference) return true;
  if (!family_reaches(family, c.family)) return false;
  if (item.kind == kRefCall && family_calls_only_callables(family) &&
      (c.kind == static_cast<uint8_t>(NodeKind::Variable) || c.kind == static_cast<uint8_t>(NodeKind::Constant))) {
    return false;
  }
  if (!unqualified_call(item)) return true;
  if (c.kind == static_cast<uint8_t>(NodeKind::EnumMember)) {
    if (table.imports_name(item.path_id, item.name_id) || table.imports_name(item.path_id, c.owner)) return true;
    return c.file == item.path_id && family != rust_family();
  }
  if (c.kind == static_cast<uint8_t>(NodeKind::Method)) {
    return family_calls_members_implicitly(family) || table.imports_name(item.path_id, item.name_id);
  }
  return true;
}

bool visible_across_files(std::string_view p, std::string_view q) {
  if (ends_with(p, ".rs") && ends_with(q, ".rs")) {
    std::string_view m = p.substr(0, p.size() - 3);
    std::string_view s = path_basename(m);
    if (s == "main" || s == "mod" || s == "lib") {
      size_t slash = p.rfind('/');
      if (slash == std::string_view::npos || slash == 0) return false;
      return starts_with_dir(q, p.substr(0, slash));
    }
    return !m.empty() && starts_with_dir(q, m);
  }
  if (ends_with(p, ".java") && ends_with(q, ".java")) return dir_of(p) == dir_of(q);
  // A Go package is one directory: its files see each other's names.
  if (ends_with(p, ".go") && ends_with(q, ".go")) return dir_of(p) == dir_of(q);
  return false;
}

ResolveOutcome finish_resolution(std::span<const Candidate> list, uint16_t relation, uint8_t grade, uint64_t total,
                                 bool ties_allowed, bool qualifier_origin) {
  if (list.size() == 1) {
    uint8_t reason = qualifier_origin ? kReasonQualifierMatch
                     : grade == kGradeExact ? kReasonSameFile
                                            : kReasonVisibleExport;
    return resolved(list[0].node, relation, total, reason, grade);
  }
  if (list.empty() || !ties_allowed) return unresolved(relation, total);
  uint8_t reason = qualifier_origin ? kReasonQualifierTie
                   : grade == kGradeExact ? kReasonSameFileTie
                                          : kReasonVisibleTie;
  ResolveOutcome o = resolved(list[0].node, relation, total, reason, kGradeTie);
  add_alternates(o, list.subspan(1));
  return o;
}

namespace {

bool implementation_last_path(std::string_view path) {
  return python_path(path) || ends_with(path, ".ts") || ends_with(path, ".tsx") || ends_with(path, ".mts") ||
         ends_with(path, ".cts");
}

// Narrows several candidates of a call: to those whose parameter lists take
// the call's arguments, when some but not all do; then, when others remain,
// without the definition that holds the call. Returns `list` itself when
// nothing narrows, else a span over `out`.
std::span<const Candidate> narrow_call_candidates(const ReferenceItem& item, std::span<const Candidate> list,
                                                  std::vector<Candidate>& out) {
  if (item.kind != kRefCall || list.size() < 2) return list;
  std::span<const Candidate> narrowed = list;
  if (item.arguments != kArgumentsUnknown) {
    const size_t fit = static_cast<size_t>(std::count_if(
        list.begin(), list.end(), [&](const Candidate& c) { return range_fits(c.params, item.arguments); }));
    if (fit > 0 && fit < list.size()) {
      std::vector<Candidate> kept;
      kept.reserve(fit);
      for (const auto& c : list)
        if (range_fits(c.params, item.arguments)) kept.push_back(c);
      out = std::move(kept);
      narrowed = out;
    }
  }
  if (narrowed.size() < 2) return narrowed;
  const size_t holder = static_cast<size_t>(
      std::count_if(narrowed.begin(), narrowed.end(), [&](const Candidate& c) { return c.node == item.source; }));
  if (holder == 0 || holder == narrowed.size()) return narrowed;
  std::vector<Candidate> kept;
  kept.reserve(narrowed.size() - holder);
  for (const auto& c : narrowed)
    if (c.node != item.source) kept.push_back(c);
  out = std::move(kept);
  return out;
}

// The candidate a tie resolves to: in Python and TypeScript, where the last
// definition of a name in one scope is the one that runs (after overload
// stubs and signatures), the last when all share one file and owner; else
// the first, or the smallest node when `smallest` is set.
Result<size_t> tie_pick(const ShardedInterner& interner, std::span<const Candidate> list, bool smallest) {
  size_t pick = 0;
  if (smallest)
    for (size_t i = 1; i < list.size(); ++i)
      if (list[i].node < list[pick].node) pick = i;
  const bool one_scope = std::all_of(list.begin(), list.end(), [&](const Candidate& c) {
    return c.file == list[0].file && c.owner == list[0].owner;
  });
  if (!one_scope) return pick;
  auto path = text_or_empty(interner, list[0].file);
  if (!path) return fail(path.error());
  if (!implementation_last_path(*path)) return pick;
  size_t last = 0;
  for (size_t i = 1; i < list.size(); ++i)
    if (list[i].node > list[last].node) last = i;
  return last;
}

// `finish_resolution` after narrowing a call's candidates, with a tie's
// target chosen by `tie_pick`.
Result<ResolveOutcome> finish_call_resolution(const ShardedInterner& interner, std::span<const Candidate> list,
                                              const ReferenceItem& item, uint16_t relation, uint8_t grade,
                                              uint64_t total, bool ties_allowed, bool qualifier_origin,
                                              std::vector<Candidate>& narrowed) {
  list = narrow_call_candidates(item, list, narrowed);
  ResolveOutcome o = finish_resolution(list, relation, grade, total, ties_allowed, qualifier_origin);
  if (o.resolved == 0 || list.size() < 2) return o;
  auto pick = tie_pick(interner, list, false);
  if (!pick) return fail(pick.error());
  if (*pick == 0) return o;
  o.target = list[*pick].node;
  o.alternate_count = 0;
  o.alternates = {};
  add_alternates(o, list);
  return o;
}

// Visibility as `resolve_by_visibility`, where a file-local C definition is
// also seen by the files that include its file (`reach`, when given).
Result<ResolveOutcome> visible_resolution(const ShardedInterner& interner, std::span<const Candidate> list,
                                          const ReferenceItem& item, uint16_t relation, uint64_t total,
                                          bool ties_allowed, bool qualifier_origin, const IncludeReach* reach,
                                          std::vector<Candidate>& same_file, std::vector<Candidate>& visible) {
  same_file.clear();
  for (const auto& c : list) {
    if (c.file == item.path_id) same_file.push_back(c);
  }
  if (!same_file.empty()) {
    std::vector<Candidate> narrowed;
    return finish_call_resolution(interner, same_file, item, relation, kGradeExact, total, ties_allowed,
                                  qualifier_origin, narrowed);
  }

  visible.clear();
  std::string_view q;
  bool have_q = false;
  for (const auto& c : list) {
    // A file-local C definition is seen by the files that include its file.
    const bool included = c.family == c_family() && reach != nullptr && reach->reaches(item.path_id, c.file);
    if (!c.exported && !included) {
      if (!have_q) {
        auto t = text_or_empty(interner, item.path_id);
        if (!t) return fail(t.error());
        q = *t;
        have_q = true;
      }
      auto p = text_or_empty(interner, c.file);
      if (!p) return fail(p.error());
      if (!visible_across_files(*p, q)) continue;
    }
    visible.push_back(c);
  }
  if (!visible.empty()) {
    std::vector<Candidate> narrowed;
    return finish_call_resolution(interner, visible, item, relation, kGradeConstrained, total, ties_allowed,
                                  qualifier_origin, narrowed);
  }
  return unresolved(relation, total);
}

}  // namespace

Result<ResolveOutcome> resolve_by_visibility(const ShardedInterner& interner, std::span<const Candidate> list,
                                             const ReferenceItem& item, uint16_t relation, uint64_t total,
                                             bool ties_allowed, bool qualifier_origin,
                                             std::vector<Candidate>& same_file, std::vector<Candidate>& visible) {
  return visible_resolution(interner, list, item, relation, total, ties_allowed, qualifier_origin, nullptr, same_file,
                            visible);
}

Result<PathKeyTarget> resolve_path_key(const ShardedInterner& interner, const ResolutionTable& table, InternId file,
                                       InternId key, std::string& buffer) {
  auto key_text = text_or_empty(interner, key);
  if (!key_text) return fail(key_text.error());
  const std::string_view t = *key_text;
  if (t.find_first_of("./") == std::string_view::npos) return PathKeyTarget{};

  // Exact.
  if (auto node = table.file_node_of(key)) return PathKeyTarget{*node, key};

  // Relative to the referencing file's directory.
  auto file_text = text_or_empty(interner, file);
  if (!file_text) return fail(file_text.error());
  const std::string_view f = *file_text;
  const bool absolute = !t.empty() && t.front() == '/';
  buffer.clear();
  if (!absolute) buffer.assign(dir_of(f));
  for (std::string_view rest = t;;) {
    size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (piece == "..") {
      size_t cut = buffer.rfind('/');
      buffer.resize(cut == std::string::npos ? 0 : cut);
    } else if (!piece.empty() && piece != ".") {
      if (!buffer.empty()) buffer.push_back('/');
      buffer.append(piece);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (absolute) buffer.insert(buffer.begin(), '/');
  auto probe = [&]() -> std::optional<PathKeyTarget> {
    InternId id = interner.intern_find(buffer);
    if (id == 0) return std::nullopt;
    auto node = table.file_node_of(id);
    if (!node) return std::nullopt;
    return PathKeyTarget{*node, id};
  };
  if (auto hit = probe()) return *hit;

  // With the referencing file's extension.
  std::string_view fbase = after_last_slash(f);
  size_t dot = fbase.rfind('.');
  if (dot != std::string_view::npos) {
    buffer.append(fbase.substr(dot));
    if (auto hit = probe()) return *hit;
  }

  // By suffix, among the files sharing the key's basename. A bare name
  // from a C-family file (a header at the top of the tree included from a
  // subfolder, as under -I.) is looked for at the tree's root and under the
  // include roots that the tree's includes support.
  const size_t last_slash = t.rfind('/');
  const bool bare = last_slash == std::string_view::npos;
  if (last_slash == 0 || table.basenames.empty()) return PathKeyTarget{};
  if (bare) {
    auto family = table.family_of(interner, file);
    if (!family) return fail(family.error());
    if (*family != c_family()) return PathKeyTarget{};
  }
  const auto* list = table.files_named(bare ? t : t.substr(last_slash + 1));
  if (list == nullptr) return PathKeyTarget{};
  const NamedFile* best = best_by_suffix(table, *list, f, t, bare ? &table.tree_prefix : nullptr);
  if (best == nullptr) return PathKeyTarget{};
  InternId id = interner.intern_find(best->path);
  if (id == 0) return fail_msg("resolve_path_key: registered file path is not interned (invariant)");
  return PathKeyTarget{best->node, id};
}

Result<ResolveOutcome> resolve_item(const ShardedInterner& interner, const ResolutionTable& table,
                                    const ReferenceItem& item, ResolveScratch& scratch,
                                    const ReturnTypeMap* returns, const IncludeReach* reach) {
  const uint16_t relation = relation_of_kind(item.kind);

  if (item.kind == kRefImport) {
    auto hit = resolve_path_key(interner, table, item.path_id, item.name_id, scratch.buffer);
    if (!hit) return fail(hit.error());
    if (hit->path != 0) return resolved(hit->node, relation, 1, kReasonImportPath, kGradeConstrained);
  }

  std::span<const Candidate> list = table.candidates_of(item.name_id);
  const std::span<const Candidate> named = list;

  // Only definitions the reference can mean; a name left without any is
  // external. Imports and plain references take every definition.
  const bool filtered = item.kind != kRefImport && item.kind != kRefReference && !list.empty();
  LanguageFamily family = kFamilyUnknown;
  if (filtered) {
    auto f = table.family_of(interner, item.path_id);
    if (!f) return fail(f.error());
    family = *f;
  }
  auto eligible = [&](const Candidate& c) { return candidate_eligible(table, item, family, c); };
  if (filtered) {
    scratch.eligible.clear();
    for (const auto& c : list) {
      if (eligible(c)) scratch.eligible.push_back(c);
    }
    if (scratch.eligible.size() != list.size()) list = scratch.eligible;
    if (item.kind == kRefCall && family == c_family()) {
      auto kept = drop_uncallable_types(interner, item, list, scratch.eligible);
      if (!kept) return fail(kept.error());
      list = *kept;
    }
  }
  const uint64_t all = list.size();

  // Macros count only from the referencing file and the files it includes.
  if (std::any_of(list.begin(), list.end(), [](const Candidate& c) { return c.kind == node_kind_byte(NodeKind::Macro); })) {
    scratch.kept.clear();
    for (const auto& c : list) {
      if (c.kind != node_kind_byte(NodeKind::Macro) || c.file == item.path_id ||
          (reach != nullptr && reach->reaches(item.path_id, c.file))) {
        scratch.kept.push_back(c);
      }
    }
    if (scratch.kept.empty()) return unresolved(relation, all);
    list = scratch.kept;
  }
  uint64_t n = list.size();

  if (item.mode == 0 && !table.import_bindings.empty()) {
    if (auto bound = table.binding_of(item.path_id, item.name_id)) {
      bool shadowed = std::any_of(list.begin(), list.end(), [&](const Candidate& c) { return c.file == item.path_id; });
      // A binding to a definition of the name that the reference cannot mean is no target.
      bool barred = false;
      if (filtered) {
        auto it = std::find_if(named.begin(), named.end(), [&](const Candidate& c) { return c.node == *bound; });
        if (it != named.end()) barred = !eligible(*it);
      }
      if (!shadowed && !barred) return resolved(*bound, relation, n, kReasonImportBound, kGradeConstrained);
    }
  }
  if (n == 0) return unresolved(relation, 0);

  // A Python file sees another module's names only through its imports: a
  // builtin name it neither defines, imports nor assigns is the builtin,
  // whoever else binds the name.
  // A star import of a module of the tree that defines the name binds it.
  std::vector<Candidate> star_bound;
  if (unqualified_call(item) && family == python_family() && !table.imports_name(item.path_id, item.name_id) &&
      std::none_of(list.begin(), list.end(), [&](const Candidate& c) { return c.file == item.path_id; })) {
    auto name = interner.intern_text(item.name_id);
    if (!name) return fail(name.error());
    if (python_builtin_name(*name)) {
      if (auto stars = table.star_imports.find(item.path_id); stars != table.star_imports.end()) {
        for (const auto& c : list) {
          if (c.owner != 0) continue;
          auto p = text_or_empty(interner, c.file);
          if (!p) return fail(p.error());
          if (std::any_of(stars->second.begin(), stars->second.end(), [&](InternId q) {
                auto qt = interner.intern_text(q);
                return qt && qualifier_names_file(*qt, *p);
              }))
            star_bound.push_back(c);
        }
      }
      if (star_bound.empty()) return unresolved(relation, n);
      list = star_bound;
    }
  }

  if (item.qualifier_id != 0) {
    scratch.matched.clear();
    std::string_view qualifier;
    bool have_qualifier = false;
    for (const auto& c : list) {
      bool match = false;
      if (c.owner != 0) {
        match = c.owner == item.qualifier_id;
      } else if (item.mode == 1) {
        if (!have_qualifier) {
          auto q = interner.intern_text(item.qualifier_id);
          if (!q) return fail(q.error());
          qualifier = *q;
          have_qualifier = true;
        }
        auto p = text_or_empty(interner, c.file);
        if (!p) return fail(p.error());
        match = qualifier_names_file(qualifier, *p);
      }
      if (match) scratch.matched.push_back(c);
    }
    // A Python import from a package (from pkg.jar import x gives the
    // qualifier pkg) reaches what the package holds, at any depth.
    if (scratch.matched.empty() && item.mode == 1 && item.kind == kRefImport) {
      auto q = interner.intern_text(item.qualifier_id);
      if (!q) return fail(q.error());
      auto from = text_or_empty(interner, item.path_id);
      if (!from) return fail(from.error());
      if (python_path(*from)) {
        if (auto added = add_package_members(interner, list, *q, scratch.matched); !added) return fail(added.error());
      }
    }
    // A receiver that names a module (itself or through an import alias):
    // the module's own functions, or those of the package directory it
    // stands for.
    if (scratch.matched.empty() && item.mode == 3 && item.kind == kRefCall) {
      const InternId aliased = table.aliased_name(item.path_id, item.qualifier_id);
      auto q = interner.intern_text(aliased != 0 ? aliased : item.qualifier_id);
      if (!q) return fail(q.error());
      const std::string_view module = aliased != 0 ? module_name_of(*q) : *q;
      // A dotted receiver (pkg.helpers) names a module by its path.
      const bool dotted = aliased == 0 && module.find('.') != std::string_view::npos;
      std::string& module_path = scratch.buffer;
      module_path.assign(module);
      if (aliased == 0) std::replace(module_path.begin(), module_path.end(), '.', '/');
      for (const auto& c : list) {
        if (c.owner != 0) continue;
        auto p = text_or_empty(interner, c.file);
        if (!p) return fail(p.error());
        if (dotted ? path_names_module(module_path, *p) : receiver_names_module(module, *p)) {
          scratch.matched.push_back(c);
        }
      }
      // A Python package re-exports what its subpackages define: pkg.name()
      // reaches a definition anywhere below pkg/ when none lies nearer.
      if (scratch.matched.empty() && aliased == 0) {
        if (auto added = add_package_members(interner, list, module_path, scratch.matched); !added) {
          return fail(added.error());
        }
      }
    }
    // A self receiver's type without the method: the bases its file gives it.
    if (scratch.matched.empty() && item.mode == 2 && item.kind == kRefCall) {
      for (InternId base : table.bases_of(item.path_id, item.qualifier_id)) {
        for (const auto& c : list) {
          if (c.owner == base) scratch.matched.push_back(c);
        }
        if (!scratch.matched.empty()) break;
      }
    }
    if (!scratch.matched.empty()) {
      return visible_resolution(interner, scratch.matched, item, relation, n, true, true, reach, scratch.same_file,
                                scratch.visible);
    }
    if (item.mode == 1 || item.mode == 2) return unresolved(relation, n);
  }

  // A call on a receiver means a member, never a free function (an
  // owner-less method or constructor is still a member).
  if (receiver_call(item)) {
    scratch.owned.clear();
    for (const auto& c : list) {
      if (c.owner != 0 || c.kind == static_cast<uint8_t>(NodeKind::Method) ||
          c.kind == static_cast<uint8_t>(NodeKind::Constructor)) {
        scratch.owned.push_back(c);
      }
    }
    if (scratch.owned.size() != list.size()) {
      list = scratch.owned;
      n = list.size();
      if (n == 0) return unresolved(relation, 0);
    }
  }

  if ((item.mode == 2 || item.mode == 3) && item.receiver_id != 0) {
    scratch.matched.clear();
    for (const auto& c : list) {
      if (c.owner == item.receiver_id) scratch.matched.push_back(c);
    }
    std::vector<Candidate> narrowed;
    const std::span<const Candidate> typed = narrow_call_candidates(item, scratch.matched, narrowed);
    const Candidate* first = typed.empty() ? nullptr : &typed[0];
    const uint64_t owned = typed.size();
    if (owned == 1) {
      const uint8_t origin = item.receiver_origin;
      const uint8_t reason = static_cast<uint8_t>(kReasonReceiverAnnotated + (origin <= 3 ? origin : 0));
      uint8_t grade;
      auto path = text_or_empty(interner, item.path_id);
      if (!path) return fail(path.error());
      if (origin != 0 || ends_with(*path, ".py") || ends_with(*path, ".pyi")) {
        grade = kGradeReceiverTyped;
      } else {
        grade = first->file == item.path_id ? kGradeExact : kGradeConstrained;
      }
      return resolved(first->node, relation, n, reason, grade);
    }
    if (owned > 1) {
      auto pick = tie_pick(interner, typed, true);
      if (!pick) return fail(pick.error());
      ResolveOutcome o = resolved(typed[*pick].node, relation, n, kReasonReceiverTypedTie, kGradeTie);
      add_alternates(o, typed);
      return o;
    }
    if (returns != nullptr) {
      auto it = returns->find(item.receiver_id);
      if (it != returns->end() && it->second != 0) {
        const InternId type = it->second;
        const Candidate* only = nullptr;
        uint64_t count = 0;
        for (const auto& c : list) {
          if (c.owner == type) {
            only = &c;
            ++count;
          }
        }
        if (count == 1) return resolved(only->node, relation, n, kReasonReceiverChained, kGradeReceiverTyped);
      }
    }
  }

  const bool ties = item.mode == 0 || item.mode == 1;
  return visible_resolution(interner, list, item, relation, n, ties, false, reach, scratch.same_file,
                            scratch.visible);
}

}  // namespace tembic
