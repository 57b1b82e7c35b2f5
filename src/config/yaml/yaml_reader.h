// YamlReader: reads the nodes of one YAML document, either by buffering a
// node into a BufferedValue or directly from its events. It holds what the
// document's reads share: the nesting depth (128 levels; opening the 129th
// fails with "recursion limit exceeded" at that collection), the alias step
// counter (more than 100 steps per event fails with "repetition limit
// exceeded") and the number of nodes copied through aliases (more than
// kMaxAliasExpansion fails); both limits are located at the outermost alias
// being read. An alias is read as a full copy of its anchored node, with
// the alias's key path.
//
// Errors leaving a read that began at a node get that node's position and
// key path unless they already have a location.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/yaml/buffered_value.h"
#include "config/yaml/content_reader.h"
#include "config/yaml/yaml_document.h"
#include "config/yaml/yaml_read_error.h"

namespace tembic {

inline constexpr uint32_t kMaxYamlNesting = 128;

// The key path of a node: "." for the root, "rule.all[1].pattern" below it.
// Each path links to its parent's; a path lives as long as the read of its
// node.
class KeyPath {
 public:
  static const KeyPath& root();
  KeyPath element(std::size_t index) const { return KeyPath(this, Kind::Element, index, {}); }
  KeyPath key(std::string_view text) const { return KeyPath(this, Kind::Key, 0, text); }
  KeyPath unknown_key() const { return KeyPath(this, Kind::Unknown, 0, {}); }
  std::string render() const;

 private:
  enum class Kind : uint8_t { Root, Element, Key, Unknown };
  KeyPath(const KeyPath* parent, Kind kind, std::size_t index, std::string_view key)
      : parent_(parent), kind_(kind), index_(index), key_(key) {}
  void render_into(std::string& out) const;
  const KeyPath* parent_;
  Kind kind_;
  std::size_t index_;
  std::string_view key_;
};

// A node of the document being read: its first event (aliases already
// followed) and its key path. The root of an empty document has no event.
struct YamlNode {
  static constexpr std::size_t kNoEvent = static_cast<std::size_t>(-1);
  std::size_t event = kNoEvent;
  const KeyPath* path = &KeyPath::root();
};

class YamlReader {
 public:
  // `doc` must outlive the reader.
  explicit YamlReader(const YamlDocument& doc);

  YamlNode root() const { return YamlNode{doc_.events.empty() ? YamlNode::kNoEvent : 0, &KeyPath::root()}; }
  const YamlDocument& document() const { return doc_; }
  // The event of a node; requires a node that has one.
  const YamlEvent& event(const YamlNode& node) const { return doc_.events[node.event]; }
  bool is_empty_document(const YamlNode& node) const { return node.event == YamlNode::kNoEvent; }

  // Buffers `node` and everything inside it. The root of an empty document
  // buffers as none.
  Result<BufferedValue, YamlReadError> buffer(const YamlNode& node);

  // Direct reading. Each visits the children of a collection node in order,
  // following aliases, and counts one nesting level for the collection. `fn`
  // gets (index, element) or (key, value) nodes and returns a Status; the
  // first error ends the walk and is located at the failing child's read.
  template <class F>
  Status<YamlReadError> each_element(const YamlNode& seq, F&& fn);
  template <class F>
  Status<YamlReadError> each_entry(const YamlNode& map, F&& fn);

  // Runs `fn` as the read of `node`: an error leaving it without location is
  // located at the node.
  template <class F>
  auto located(const YamlNode& node, F&& fn) -> decltype(fn());

  // Locates an error at `node`.
  YamlReadError at(const YamlNode& node, YamlReadError e) const;

  // Direct-mode values. A text takes a scalar's characters whatever its
  // style or tag ("invalid type: {}, expected a string" for a collection).
  Result<std::string, YamlReadError> direct_text(const YamlNode& node) const;
  // A plain null scalar (also when tagged !!null): an optional field's absent.
  bool is_plain_null(const YamlNode& node) const;
  // The phrase of a node in messages: a scalar as the buffered mode types it
  // ("string \"x\"", "integer `1`"...), "sequence" or "map".
  std::string direct_phrase(const YamlNode& node) const;

  // A directly read enumeration value: an untagged scalar names a variant
  // without value; a node with a local tag (!name) names the variant whose
  // value is the node itself. A bare "!" counts as no tag. An untagged collection is
  // "invalid type: map|sequence, expected a YAML tag starting with '!'".
  struct DirectVariant {
    std::size_t index;
    bool tagged;  // the node is the variant's value
  };
  Result<DirectVariant, YamlReadError> direct_variant(const YamlNode& node,
                                                      std::span<const std::string_view> names) const;

  // A directly read record: a mapping (an empty plain scalar reads as an
  // empty one; anything else is "invalid type: {}, expected {expected}").
  // Keys are the scalars' texts matched exactly; a key naming no field is
  // refused or passed over unread; a field met twice is "duplicate field".
  // `fn(index, value)` reads each field. Returns the fields met, for the
  // caller's defaults and "missing field" checks.
  template <class F>
  Result<FieldsSeen, YamlReadError> each_record_field(const YamlNode& node, std::span<const std::string_view> names,
                                                      bool refuse_unknown, std::string_view expected, F&& fn);

 private:
  // Marks the reads that happen through an alias while it lives.
  class AliasScope {
   public:
    explicit AliasScope(YamlReader& r) : r_(r) {}
    ~AliasScope() {
      if (entered_) --r_.alias_nesting_;
    }
    AliasScope(const AliasScope&) = delete;
    AliasScope& operator=(const AliasScope&) = delete;

   private:
    friend class YamlReader;
    YamlReader& r_;
    bool entered_ = false;
  };
  // Follows the alias at event `i`, if it is one, counting the step; counts
  // the node when it is read through an alias. Returns the event index of
  // the node read there.
  Result<std::size_t, YamlReadError> resolve(std::size_t i, AliasScope& scope);
  Status<YamlReadError> enter_collection(std::size_t i);
  // The path of a value under the key read at event `key_at` (aliases
  // followed): the key's text for a scalar, "?" otherwise.
  KeyPath key_path_of(const KeyPath& parent, std::size_t key_at) const;
  void leave_collection() { --depth_; }
  Result<BufferedValue, YamlReadError> buffer_at(std::size_t i, const KeyPath& path);

  const YamlDocument& doc_;
  uint64_t alias_steps_ = 0;
  uint64_t alias_step_limit_;
  uint64_t expanded_ = 0;
  uint32_t depth_ = 0;
  uint32_t alias_nesting_ = 0;
  YamlMark expanding_alias_;
};

template <class F>
auto YamlReader::located(const YamlNode& node, F&& fn) -> decltype(fn()) {
  auto r = fn();
  if (!r.ok()) {
    if (node.event == YamlNode::kNoEvent)
      r.error().locate(YamlMark{}, node.path->render());
    else
      r.error().locate(event(node).mark, node.path->render());
  }
  return r;
}

template <class F>
Status<YamlReadError> YamlReader::each_element(const YamlNode& seq, F&& fn) {
  if (auto s = enter_collection(seq.event); !s.ok()) return s;
  std::size_t j = seq.event + 1, index = 0;
  while (doc_.events[j].type != YamlEvent::Type::SequenceEnd) {
    KeyPath path = seq.path->element(index);
    AliasScope scope(*this);
    auto target = resolve(j, scope);
    if (!target.ok()) return fail(std::move(target).error());
    YamlNode child{*target, &path};
    Status<YamlReadError> s = located(child, [&] { return fn(index, child); });
    if (!s.ok()) return s;
    j = doc_.node_end(j);
    ++index;
  }
  leave_collection();
  return Unit{};
}

template <class F>
Status<YamlReadError> YamlReader::each_entry(const YamlNode& map, F&& fn) {
  if (auto s = enter_collection(map.event); !s.ok()) return s;
  std::size_t j = map.event + 1;
  while (doc_.events[j].type != YamlEvent::Type::MappingEnd) {
    const std::size_t value_at = doc_.node_end(j);
    AliasScope key_scope(*this), value_scope(*this);
    auto k = resolve(j, key_scope);
    if (!k.ok()) return fail(std::move(k).error());
    KeyPath value_path = key_path_of(*map.path, *k);
    auto v = resolve(value_at, value_scope);
    if (!v.ok()) return fail(std::move(v).error());
    YamlNode key{*k, map.path};
    YamlNode value{*v, &value_path};
    Status<YamlReadError> s = located(value, [&] { return fn(key, value); });
    if (!s.ok()) return s;
    j = doc_.node_end(value_at);
  }
  leave_collection();
  return Unit{};
}

template <class F>
Result<FieldsSeen, YamlReadError> YamlReader::each_record_field(const YamlNode& node,
                                                                std::span<const std::string_view> names,
                                                                bool refuse_unknown, std::string_view expected,
                                                                F&& fn) {
  FieldsSeen seen(names);
  if (node.event != YamlNode::kNoEvent) {
    const YamlEvent& e = event(node);
    if (e.type == YamlEvent::Type::Scalar && e.style == YamlScalarStyle::Plain && e.value.empty()) return seen;
    if (e.type == YamlEvent::Type::MappingStart) {
      auto s = each_entry(node, [&](const YamlNode& key, const YamlNode& value) -> Status<YamlReadError> {
        auto name = direct_text(key);
        if (!name.ok()) return fail(at(key, std::move(name).error()));
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < names.size(); ++i)
          if (names[i] == *name) index = i;
        if (!index) {
          if (refuse_unknown) return fail(at(key, yaml_unknown_field(*name, names)));
          return Unit{};
        }
        if (auto m = seen.mark(*index); !m.ok()) return fail(at(key, std::move(m).error()));
        return fn(*index, value);
      });
      if (!s.ok()) return fail(std::move(s).error());
      return seen;
    }
  }
  return fail(at(node, yaml_invalid_type(direct_phrase(node), expected)));
}

}  // namespace tembic
