// Pattern: a fragment of source code with meta-variables, compiled into a tree
// of PatternNodes taken from the syntax tree of its text, and the matching of
// one pattern node against one syntax node under a Strictness. Patterns are
// immutable once built and may be matched from several threads at once, each
// with its own environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "core/meta_var_env.h"
#include "core/meta_variable.h"
#include "core/node_ref.h"
#include "core/pattern_error.h"
#include "language/qz_lang.h"

namespace tembic {

// The runtime's kind id of an error node; a pattern node of this kind accepts
// a candidate of any kind.
inline constexpr uint16_t kErrorKindId = 65535;

// Deepest pattern tree accepted: matching recurses once per level, so the
// bound keeps the stack bounded whatever the pattern text.
inline constexpr uint32_t kMaxPatternDepth = 1000;

enum class Strictness : uint8_t {
  Cst = 0,        // nothing passed over, nothing left over
  Smart = 1,      // candidate extras and unnamed candidates passed over; trailing candidates ignored
  Ast = 2,        // unnamed nodes on both sides passed over or left over
  Relaxed = 3,    // as Ast, and candidate extras too
  Signature = 4,  // as Relaxed, and leaves of the same kind match whatever their text
  Template = 5,   // inner kinds not compared, leaves match by text, only extras left over
};

// "cst", "smart", "ast", "relaxed", "signature", "template".
std::string_view strictness_text(Strictness s);

enum class StepResult : uint8_t {
  Consumed = 0,          // both used up
  TrivialBoth = 1,       // pass over both
  TrivialPattern = 2,    // pass over the pattern node, keep the candidate
  TrivialCandidate = 3,  // pass over the candidate, keep the pattern node
  Mismatch = 4,
};

struct PatternNode {
  enum class Form : uint8_t { Variable, Leaf, Inner };
  Form form = Form::Leaf;
  uint16_t kind_id = 0;               // Leaf, Inner
  bool named = false;                 // Leaf
  MetaVariable var;                   // Variable
  std::string text;                   // Leaf: a copy of the node's text
  std::vector<PatternNode> children;  // Inner, in order

  static PatternNode variable(MetaVariable m);
  static PatternNode leaf(uint16_t kind, bool named, std::string text);
  static PatternNode inner(uint16_t kind, std::vector<PatternNode> children);

  bool is_ellipsis() const { return form == Form::Variable && var.is_ellipsis(); }
};

struct Pattern {
  PatternNode node;
  // Set for a pattern compiled with a selector: the kind of the picked node.
  std::optional<uint16_t> root_kind;
  Strictness strictness = Strictness::Smart;
};

// Compiles already pre-processed pattern text for `lang` (see
// pre_process_pattern). With a selector, the first node of that kind in the
// text (pre-order) becomes the pattern; without one, the text must hold a
// single node. Errors quote `written`, the text as the user wrote it (its
// meta-variables with the user's sign), or `text` when it is not given. The
// result keeps no reference to the text or its tree.
Result<Pattern, PatternError> parse_pattern(QzLang lang, std::string_view text,
                                            std::optional<std::string_view> selector = std::nullopt,
                                            std::optional<std::string_view> written = std::nullopt);

// Pre-processes `written` for `lang` and compiles it as parse_pattern does;
// errors quote `written`.
Result<Pattern, PatternError> compile_written_pattern(QzLang lang, std::string_view written,
                                                      std::optional<std::string_view> selector = std::nullopt);

// Compares one pattern node with one candidate. Captures made stay in `env`:
// the caller takes a checkpoint before and rolls back unless Consumed.
StepResult match_pattern_node(const PatternNode& p, const NodeRef& candidate, EnvSlot& env, Strictness s);

// Whether `pattern` matches `node`: its root kind, if any, equals the node's
// kind and its root gives Consumed. Captures are left in `env` as above.
bool pattern_matches(const Pattern& pattern, const NodeRef& node, EnvSlot& env);

// Binds the nodes an ellipsis took: drops the last `skipped` nodes (they stand
// for unnamed pattern tokens passed over) and binds the rest to `name`. True
// when there is no name or the binding agrees with an earlier one.
bool update_ellipsis_env(EnvSlot& env, std::optional<std::string_view> name, std::vector<NodeRef> nodes,
                         size_t skipped);

// Adds the names of every CaptureOne and CaptureMany in the tree; the views
// borrow from the pattern.
void pattern_var_names(const PatternNode& node, std::unordered_set<std::string_view>& names);

// The first node in pre-order from `node` itself whose kind is `kind`, with a
// fresh empty environment; none when no node has that kind.
std::optional<NodeMatch> find_descendant_by_kind(uint16_t kind, const NodeRef& node);

}  // namespace tembic
