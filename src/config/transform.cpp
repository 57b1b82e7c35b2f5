// Compiling transform records and ordering a configuration's transforms.
#include "config/transform.h"

#include "config/transform_parse.h"

namespace tembic {
namespace {

const std::string& written_source(const TransformRecord& record) {
  return std::visit([](const auto& r) -> const std::string& { return r.source; }, record);
}

TransformError cyclic(std::string_view name) { return TransformError::Cyclic{std::string(name)}; }

}  // namespace

Result<CompiledTransform, TransformError> compile_transform(const TransformRecord& record, QzLang lang) {
  const std::string& written = written_source(record);
  std::string storage;
  std::optional<MetaVariable> source = parse_meta_var(pre_process_pattern(lang, written, storage), expando_char(lang));
  if (!source) return fail(TransformError(TransformError::MalformedVar{written}));
  const bool binds = (source->form == MetaVarForm::CaptureOne || source->form == MetaVarForm::CaptureMany) &&
                     !source->name.empty();
  if (!binds) return fail(TransformError(TransformError::UnnamedVar{written}));

  // The substring kind is just a starting value for the variant; the chain below replaces it
  // according to the type of the record.
  CompiledTransform out{std::move(*source), CompiledSubstring{}};
  if (const auto* r = std::get_if<Substring>(&record))
    out.kind = CompiledSubstring{r->startChar, r->endChar};
  else if (const auto* r = std::get_if<Replace>(&record))
    out.kind = CompiledReplace{r->replace, r->by};
  else if (const auto* r = std::get_if<Convert>(&record))
    out.kind = CompiledConvert{r->toCase, r->separatedBy};
  else if (const auto* r = std::get_if<Rewrite>(&record))
    out.kind = CompiledRewrite{r->rewriters, r->joinBy};
  return out;
}

// Expects the caller to have marked the name of `t` itself as in progress and to append it
// afterwards. With A from $B, B from $C and C from a capture $X, a call for A collects the chain
// B, C and appends C, then B; the caller then adds A.
Status<TransformError> order_transform_var(const CompiledTransform& t, TransformOrderState& state) {
  using Mark = TransformOrderState::Mark;
  // Each transform has exactly one source, so its dependencies form a chain.
  std::vector<std::string_view> chain;
  const CompiledTransform* current = &t;
  for (;;) {
    const std::string& name = current->source.name;
    if (auto it = state.marks.find(name); it != state.marks.end()) {
      // A finished name is already in the order together with all it depends on, so the walk can
      // stop there.
      if (it->second == Mark::Done) break;
      // The name is on the chain now being followed. With A from $B and B from $A the walk marks
      // B, then meets A, which the caller marked, and reports A.
      return fail(cyclic(name));
    }
    const CompiledTransform* next = state.compiled->find(name);
    if (next == nullptr) break;  // a capture of the rule
    // The view is of the source name, which lives as long as `t` and the map.
    state.marks.emplace(std::string_view(name), Mark::InProgress);
    chain.push_back(name);
    current = next;
  }
  // The chain was collected from dependent to dependency, so it is appended backwards.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    state.marks[*it] = Mark::Done;
    state.order.push_back(*it);
  }
  return Unit{};
}

Result<CompiledTransforms, TransformError> setup_transforms(const NamedMap<Transformation>& map, QzLang lang) {
  NamedMap<CompiledTransform> compiled;
  for (const auto& [name, transformation] : map) {
    const TransformRecord* record = std::get_if<TransformRecord>(&transformation);
    // Declared outside the branch because `record` may point into it until compile_transform
    // returns.
    std::optional<TransformRecord> parsed;
    if (const auto* text = std::get_if<std::string>(&transformation)) {
      auto r = parse_transform(*text);
      if (!r.ok()) return fail(TransformError(TransformError::Parse{std::move(r).error()}));
      parsed.emplace(std::move(r).value());
      record = &*parsed;
    }
    auto c = compile_transform(*record, lang);
    if (!c.ok()) return fail(std::move(c).error());
    compiled.insert_or_assign(name, std::move(c).value());
  }

  using Mark = TransformOrderState::Mark;
  // Ordering starts only after every transform is compiled: the state keeps views of names held in
  // `compiled`, and a dependency may stand later in the map.
  TransformOrderState state;
  state.compiled = &compiled;
  for (const auto& [name, t] : compiled) {
    if (auto it = state.marks.find(name); it != state.marks.end()) {
      // Already placed as a dependency of an earlier entry; appending it again would run it twice.
      if (it->second == Mark::Done) continue;
      return fail(cyclic(name));
    }
    state.marks.emplace(std::string_view(name), Mark::InProgress);
    if (auto s = order_transform_var(t, state); !s.ok()) return fail(std::move(s).error());
    state.marks[name] = Mark::Done;
    state.order.push_back(name);
  }

  CompiledTransforms out;
  out.reserve(state.order.size());
  // Names are copied because the views end with `compiled`. The lookup cannot fail, as only names
  // found in `compiled` were put in the order.
  for (std::string_view name : state.order) out.emplace_back(std::string(name), *compiled.find(name));
  return out;
}

}  // namespace tembic
