#include "config/utility_order.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace tembic {

namespace {

// What is left to walk of one utility's rule: rules to open and names to
// look up, the next one last.
using WalkItem = std::variant<const SerializableRule*, std::string_view>;

// Pushes what `r` refers to so that it pops in walk order: its `matches`,
// then the members of `all`, of `any`, then the `not` rule.
void push_references(std::vector<WalkItem>& items, const SerializableRule& r) {
  if (r.not_) items.emplace_back(r.not_->get());
  if (r.any)
    for (auto it = r.any->rbegin(); it != r.any->rend(); ++it) items.emplace_back(&*it);
  if (r.all)
    for (auto it = r.all->rbegin(); it != r.all->rend(); ++it) items.emplace_back(&*it);
  if (!r.matches) return;
  if (const auto* id = std::get_if<std::string>(&*r.matches)) {
    items.emplace_back(std::string_view(*id));
    return;
  }
  const auto& callees = std::get<UtilityCall>(*r.matches).entries();
  for (auto callee = callees.rbegin(); callee != callees.rend(); ++callee) {
    const auto& args = callee->second.entries();
    for (auto arg = args.rbegin(); arg != args.rend(); ++arg) items.emplace_back(&arg->second);
    items.emplace_back(std::string_view(callee->first));
  }
}

}  // namespace

Status<UtilityError> check_utility_ids(const NamedMap<SerializableRule>& utils) {
  for (const auto& [id, rule] : utils) {
    // The reserved characters are ASCII, so a byte search finds exactly the
    // decoded characters.
    if (id.empty() || id.find_first_of("(),=") != std::string::npos)
      return fail(UtilityError(UtilityError::InvalidUtilityId{id}));
  }
  return Unit{};
}

Result<std::vector<std::string>, ReferentRuleError> utility_dependency_order(const NamedMap<SerializableRule>& utils) {
  enum class State : uint8_t { InProgress, Done };
  // Keys are views of texts inside `utils` (its ids and the names its rules
  // hold), which is not changed while the walk runs.
  std::unordered_map<std::string_view, State> states;
  std::vector<std::string> order;
  struct Frame {
    std::string_view id;
    std::vector<WalkItem> items;
  };
  std::vector<Frame> frames;

  auto start = [&](std::string_view id, const SerializableRule& rule) {
    states[id] = State::InProgress;
    frames.push_back(Frame{id, {&rule}});
  };

  for (const auto& [id, rule] : utils) {
    if (states.contains(id)) continue;  // done: every visit ends before the next id
    start(id, rule);
    while (!frames.empty()) {
      Frame& top = frames.back();
      if (top.items.empty()) {
        states[top.id] = State::Done;
        order.emplace_back(top.id);
        frames.pop_back();
        continue;
      }
      WalkItem item = top.items.back();
      top.items.pop_back();
      if (const auto* r = std::get_if<const SerializableRule*>(&item)) {
        push_references(top.items, **r);
        continue;
      }
      const std::string_view name = std::get<std::string_view>(item);
      if (auto it = states.find(name); it != states.end()) {
        if (it->second == State::InProgress)
          return fail(ReferentRuleError(ReferentRuleError::CyclicRule{std::string(name)}));
        continue;
      }
      if (const SerializableRule* named = utils.find(name)) start(name, *named);
    }
  }
  return order;
}

}  // namespace tembic
