// Applying compiled transforms after a match: each computes the text of a
// transform variable from its source's text and stores it in the match
// environment. Substring, replace and convert are pure text functions; rewrite
// matches the configuration's rewriters on the nodes its source captured and
// stitches their rendered fixes together. Nothing here fails: an unbound
// source gives the empty text, an unknown rewriter is skipped.
//
// Rewriters are reached through TransformRewriter and TransformRewriterMap,
// which the rule side implements over a compiled rewriter (a RuleCore and its
// fixers) and a registration's rewriter map.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/transform.h"
#include "core/fix_template.h"
#include "core/meta_var_env.h"
#include "core/node_ref.h"

namespace re2 {
class RE2;
}

namespace tembic {

// One edit proposed by a rewriter: replace `deleted` bytes at `position` (a
// byte offset in the source of the tree) by `text`.
struct RewriteEdit {
  std::string text;
  uint32_t position = 0;
  uint32_t deleted = 0;

  friend bool operator==(const RewriteEdit&, const RewriteEdit&) = default;
};

// One compiled rewriter as the rewrite transform uses it. Implementations are
// immutable and shared by matching threads.
class TransformRewriter {
 public:
  virtual ~TransformRewriter() = default;
  // The rewriter's rule core matched at `node` (rule_core_match) with an
  // environment that starts as a copy-on-write view of `enclosing`, passing
  // `enclosing` as the enclosing environment; the matched node with the
  // match's environment, or none. `enclosing` is never changed.
  virtual std::optional<NodeMatch> match_rewriter(const NodeRef& node, const MetaVarEnv& enclosing) const = 0;
  // The template of the rewriter's first fixer.
  virtual const FixTemplate& fix_template() const = 0;
  // The first fixer's expand-start rule: the nearest earlier sibling of `node`
  // that satisfies it, searched as a `follows` relation with the fixer's stop
  // condition, tested against `env` (its captures discarded). None without an
  // expand-start rule or when no sibling satisfies it.
  virtual std::optional<NodeRef> expand_start_sibling(const NodeRef& node, const MetaVarEnv& env) const = 0;
  // The same for expand-end over the later siblings, searched as `precedes`.
  virtual std::optional<NodeRef> expand_end_sibling(const NodeRef& node, const MetaVarEnv& env) const = 0;
};

// The rewriter map of a configuration's registration.
class TransformRewriterMap {
 public:
  virtual ~TransformRewriterMap() = default;
  // The rewriter registered under `id`, or null. The result lives as long as the map.
  virtual const TransformRewriter* find_rewriter(std::string_view id) const = 0;
};

// What apply_transform works on: the rewriters (may be null: no rewriter is
// found), the match environment (receives the value) and the enclosing
// environment that rewriters start from (read only).
struct TransformContext {
  const TransformRewriterMap* rewriters;
  MetaVarEnv& env;
  const MetaVarEnv& enclosing;
};

// Computes the value of transform variable `name` from `t`'s source and stores
// it as the transformed value of `name` in `ctx.env`, replacing an earlier one.
// Every call stores a value, possibly empty. Never fails.
void apply_transform(std::string_view name, const CompiledTransform& t, TransformContext& ctx);

// The edits the rewriters propose for one captured node: its subtree walked in
// pre-order (every node, unnamed ones included); at each node the first
// rewriter that matches gives one edit, its first fixer rendered against the
// match, over the node's range widened by the fixer's expansions. A rewriter
// is not tried again on a node it is already rewriting further up this
// thread's stack of nested rewrites (that would never end).
std::vector<RewriteEdit> rewrite_node_edits(const NodeRef& node, std::span<const TransformRewriter* const> rewriters,
                                            const MetaVarEnv& enclosing);

// The most rewrites that may be nested on one thread (a rewriter whose own
// transforms rewrite with rewriters that rewrite...). A rewrite at this depth
// applies no rewriter, as if none matched.
inline constexpr uint32_t kMaxRewriteNesting = 32;

// The value computations, exposed for the tests and for callers that hold a
// text rather than a match.

// The code points of `text` from `start` (default 0) up to `end` (default the
// length); negative indices count from the end; out-of-range ones are clamped.
std::string substring_value(std::string_view text, std::optional<int32_t> start, std::optional<int32_t> end);

// Every non-overlapping match of `regex` in `text` replaced by the expansion
// of `by`: "$$" is "$"; $name and ${name} name a capture group, by number when
// the name is all digits; a group that does not exist or did not take part
// expands to nothing; any other "$" stays.
std::string replace_value(std::string_view text, const re2::RE2& regex, std::string_view by);
// The same with a compiled transformation expression, which may search for
// the heads of alternatives that run to the end instead.
std::string replace_value(std::string_view text, const TransformRegex& regex, std::string_view by);

// Splices `edits` (in order; one starting before the end of the previous one
// is dropped) into `base_text`, which begins at byte `base` of the source.
// With `join_by`, only the edits' texts, joined by it. Offsets are computed
// signed and clamped to the base text, so an edit widened outside it is cut
// at its ends.
std::string splice_rewrite_edits(std::string_view base_text, uint32_t base, std::span<const RewriteEdit> edits,
                                 const std::optional<std::string>& join_by);

}  // namespace tembic
