// CompiledTransform: a transform record compiled for one language (its source
// parsed into a MetaVariable), and the setup of a configuration's `transform`
// map: parse the text forms, compile every record, and order the transforms
// so that each runs after the transform that produces its source.
// Compiled transforms are immutable and shared by every matching thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "config/records/named_map.h"
#include "config/records/transformation.h"
#include "config/rule_errors.h"
#include "core/meta_variable.h"
#include "language/qz_lang.h"

namespace tembic {

struct CompiledSubstring {
  std::optional<int32_t> startChar;
  std::optional<int32_t> endChar;
};

struct CompiledReplace {
  TransformRegex replace;  // shared with the record
  std::string by;
};

struct CompiledConvert {
  StringCase toCase = StringCase::LowerCase;
  std::optional<std::vector<Separator>> separatedBy;
};

struct CompiledRewrite {
  std::vector<std::string> rewriters;  // rewriter ids, in order
  std::optional<std::string> joinBy;
};

struct CompiledTransform {
  // A capturing meta-variable (CaptureOne or CaptureMany): it always has a name.
  MetaVariable source;
  // Index is the kind: substring 0, replace 1, convert 2, rewrite 3.
  std::variant<CompiledSubstring, CompiledReplace, CompiledConvert, CompiledRewrite> kind;

  bool is_rewrite() const { return std::holds_alternative<CompiledRewrite>(kind); }
};

// The transforms of one rule core in order of application.
using CompiledTransforms = std::vector<std::pair<std::string, CompiledTransform>>;

// Compiles `record` for `lang`: the source goes through the language's
// pattern pre-processing and must then spell a meta-variable (else
// MalformedVar with the source as written) that binds a name (else
// UnnamedVar: an anonymous source such as $_ or $$$ could never have a value,
// so it is refused here).
Result<CompiledTransform, TransformError> compile_transform(const TransformRecord& record, QzLang lang);

// The state of the depth-first ordering: a mark per transform name (absent,
// in progress, done) and the names in order of application so far. Names are
// views of the keys of `compiled`, which must outlive the state.
struct TransformOrderState {
  enum class Mark : uint8_t { InProgress, Done };
  const NamedMap<CompiledTransform>* compiled = nullptr;
  std::unordered_map<std::string_view, Mark> marks;
  std::vector<std::string_view> order;
};

// The depth-first step for a transform whose own name is in progress: orders
// the transform variables its source depends on, appending each after its own
// dependencies; Cyclic with the name at which a circle closes. A source that
// is not a transform variable (a capture of the rule) depends on nothing.
// Every transform has one source, so the walk follows a chain and needs no
// recursion however long the chain is. `t` must outlive `state`.
Status<TransformError> order_transform_var(const CompiledTransform& t, TransformOrderState& state);

// The setup of a `transform` map: parse (failure: Parse), compile (failure:
// MalformedVar or UnnamedVar) in map order, then order by dependency (failure: Cyclic).
// Transforms that do not depend on each other keep map order.
Result<CompiledTransforms, TransformError> setup_transforms(const NamedMap<Transformation>& map, QzLang lang);

}  // namespace tembic
