// YamlReader: buffering and the shared limits of one document's reads.
#include "config/yaml/yaml_reader.h"

#include <string>
#include <utility>
#include <vector>

namespace tembic {

// Renders key paths, buffers nodes into BufferedValue trees and answers the direct-mode questions
// about single nodes. Buffering recurses through buffer_at: a collection takes a nesting level,
// then passes each child through resolve() before reading it, so aliases are followed and counted
// in one place. The counters belong to the reader, so all reads made through one YamlReader draw
// on the same limits. An AliasScope has to stay alive while the node it was resolved for is being
// read.
const KeyPath& KeyPath::root() {
  static const KeyPath r(nullptr, Kind::Root, 0, {});
  return r;
}

// Recurses to the root first, so the text comes out from the outside in. A key below the root
// gives "rule" without a leading dot, while an element of a root sequence keeps the root's dot:
// ".[2]", and a key below that gives ".[2].id".
void KeyPath::render_into(std::string& out) const {
  // A parent other than the root is written before a key, with a dot.
  auto parent_prefix = [&] {
    if (parent_->kind_ != Kind::Root) {
      parent_->render_into(out);
      out += '.';
    }
  };
  switch (kind_) {
    case Kind::Root: out += '.'; return;
    case Kind::Element:
      parent_->render_into(out);
      out += '[' + std::to_string(index_) + ']';
      return;
    case Kind::Key:
      parent_prefix();
      out += key_;
      return;
    case Kind::Unknown:
      parent_prefix();
      out += '?';
      return;
  }
}

std::string KeyPath::render() const {
  std::string out;
  render_into(out);
  return out;
}

// A document of 50 events allows 5000 alias steps; step 5001 fails in resolve().
YamlReader::YamlReader(const YamlDocument& doc)
    : doc_(doc), alias_step_limit_(100 * static_cast<uint64_t>(doc.events.size())) {}

// A node without an event gets a zero mark, which display() leaves out.
YamlReadError YamlReader::at(const YamlNode& node, YamlReadError e) const {
  e.locate(node.event == YamlNode::kNoEvent ? YamlMark{} : event(node).mark, node.path->render());
  return e;
}

// The error carries no location, so the caller has to add one, as each_record_field does with
// at().
Result<std::string, YamlReadError> YamlReader::direct_text(const YamlNode& node) const {
  if (node.event != YamlNode::kNoEvent && event(node).type == YamlEvent::Type::Scalar) return event(node).value;
  return fail(yaml_invalid_type(direct_phrase(node), "a string"));
}

bool YamlReader::is_plain_null(const YamlNode& node) const {
  if (node.event == YamlNode::kNoEvent) return true;
  const YamlEvent& e = event(node);
  if (e.type != YamlEvent::Type::Scalar) return false;
  // With a tag, the tag decides and the style is ignored, so a string tag on a null-looking text
  // is not null. Without one, only plain style counts, so quoted text is never null.
  if (e.has_tag) return e.tag == kYamlTagNull && parse_yaml_null(e.value);
  return e.style == YamlScalarStyle::Plain && parse_yaml_null(e.value);
}

std::string YamlReader::direct_phrase(const YamlNode& node) const {
  if (node.event == YamlNode::kNoEvent) return "Option value";
  const YamlEvent& e = event(node);
  switch (e.type) {
    case YamlEvent::Type::SequenceStart: return "sequence";
    case YamlEvent::Type::MappingStart: return "map";
    default: break;
  }
  // Typed as buffering would, without its errors.
  std::optional<std::string_view> tag = e.tag_view();
  // A local tag names a variant, not a scalar type, so the text is typed as if it were untagged.
  if (tag && is_local_yaml_tag(*tag)) tag.reset();
  auto v = buffer_yaml_scalar(e.value, e.style, tag);
  return v.ok() ? content_unexpected(*v) : "string " + render_quoted_text(e.value);
}

// The tag wins over the scalar's text: "!regex" selects "regex" and sets tagged, so the caller
// reads the node itself as the value. For an untagged scalar the text is the name, whatever its
// style.
Result<YamlReader::DirectVariant, YamlReadError> YamlReader::direct_variant(
    const YamlNode& node, std::span<const std::string_view> names) const {
  if (node.event == YamlNode::kNoEvent) return fail(YamlReadError::fixed(YamlReadError::Kind::EndOfInput));
  const YamlEvent& e = event(node);
  std::string name;
  // A bare "!" (the non-specific tag) names nothing: the node is read plain.
  bool tagged = e.has_tag && is_local_yaml_tag(e.tag) && e.tag.size() > 1;
  if (tagged) {
    name = e.tag.substr(1);
  } else if (e.type == YamlEvent::Type::Scalar) {
    name = e.value;
  } else {
    return fail(at(node, yaml_invalid_type(direct_phrase(node), "a YAML tag starting with '!'")));
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return DirectVariant{i, tagged};
  return fail(at(node, yaml_unknown_variant(name, names)));
}

Result<std::size_t, YamlReadError> YamlReader::resolve(std::size_t i, AliasScope& scope) {
  const YamlEvent& e = doc_.events[i];
  if (e.type == YamlEvent::Type::Alias) {
    // Located, like the expansion limit, at the outermost alias being read.
    if (++alias_steps_ > alias_step_limit_)
      return fail(YamlReadError::fixed(YamlReadError::Kind::RepetitionLimit,
                                       alias_nesting_ == 0 ? e.mark : expanding_alias_));
    if (alias_nesting_ == 0) expanding_alias_ = e.mark;
    // Paired with the decrement in the scope's destructor, which runs only if entered_ is set.
    // This also restores the count when the expansion check below fails.
    ++alias_nesting_;
    scope.entered_ = true;
    // One hop is enough, since anchors are recorded only for scalars and collection starts, never
    // for aliases.
    i = e.link;
  }
  // Counts children too, not just the alias target: an alias to a sequence of three scalars adds
  // 4.
  if (alias_nesting_ > 0 && ++expanded_ > kMaxAliasExpansion)
    return fail(YamlReadError::fixed(YamlReadError::Kind::ExpansionLimit, expanding_alias_));
  return i;
}

// Levels 1 to 128 pass, and leave_collection() gives the level back once the end event is reached.
// Buffering an alias that sits inside its own anchored collection goes at least one level deeper
// on each round, so this check ends it.
Status<YamlReadError> YamlReader::enter_collection(std::size_t i) {
  if (depth_ >= kMaxYamlNesting)
    return fail(YamlReadError::fixed(YamlReadError::Kind::RecursionLimit, doc_.events[i].mark));
  ++depth_;
  return Unit{};
}

// The returned path views the key's text inside the document and points to parent, so both must
// outlive it.
KeyPath YamlReader::key_path_of(const KeyPath& parent, std::size_t key_at) const {
  const YamlEvent& k = doc_.events[key_at];
  return k.type == YamlEvent::Type::Scalar ? parent.key(k.value) : parent.unknown_key();
}

Result<BufferedValue, YamlReadError> YamlReader::buffer(const YamlNode& node) {
  if (node.event == YamlNode::kNoEvent) return BufferedValue::none();
  return buffer_at(node.event, *node.path);
}

// Buffers the node at event `i` (not an alias). Each collection's children
// are resolved here, so aliases inside it count their steps and copies.
Result<BufferedValue, YamlReadError> YamlReader::buffer_at(std::size_t i, const KeyPath& path) {
  const YamlEvent& e = doc_.events[i];
  auto locate = [&](YamlReadError err) {
    err.locate(e.mark, path.render());
    return err;
  };
  switch (e.type) {
    case YamlEvent::Type::Scalar: {
      auto v = buffer_yaml_scalar(e.value, e.style, e.tag_view());
      if (!v.ok()) return fail(locate(std::move(v).error()));
      return v;
    }
    case YamlEvent::Type::SequenceStart: {
      if (e.has_tag && is_local_yaml_tag(e.tag)) return fail(locate(yaml_invalid_type("enum", "any value")));
      if (auto s = enter_collection(i); !s.ok()) return fail(std::move(s).error());
      std::vector<BufferedValue> items;
      std::size_t j = i + 1, index = 0;
      while (doc_.events[j].type != YamlEvent::Type::SequenceEnd) {
        KeyPath child_path = path.element(index);
        // Scoped to one loop pass, so the alias nesting drops again before the next sibling is
        // resolved.
        AliasScope scope(*this);
        auto t = resolve(j, scope);
        if (!t.ok()) return fail(std::move(t).error());
        auto v = buffer_at(*t, child_path);
        if (!v.ok()) return v;
        items.push_back(std::move(v).value());
        // Moves on from j, not from the resolved index, which may lie elsewhere in the document.
        // If an alias at event 7 resolves to event 2, the next child is still at event 8.
        j = doc_.node_end(j);
        ++index;
      }
      leave_collection();
      return BufferedValue::seq(std::move(items));
    }
    case YamlEvent::Type::MappingStart: {
      if (e.has_tag && is_local_yaml_tag(e.tag)) return fail(locate(yaml_invalid_type("enum", "any value")));
      if (auto s = enter_collection(i); !s.ok()) return fail(std::move(s).error());
      std::vector<BufferedValue::Entry> entries;
      std::size_t j = i + 1;
      while (doc_.events[j].type != YamlEvent::Type::MappingEnd) {
        const std::size_t value_at = doc_.node_end(j);
        BufferedValue key;
        std::size_t key_at = j;
        {
          // The inner block ends the key's scope before the value is read; otherwise a value after
          // an alias key would count as copied.
          AliasScope scope(*this);
          auto t = resolve(j, scope);
          if (!t.ok()) return fail(std::move(t).error());
          key_at = *t;
          // Errors inside the key are reported under the mapping's own path, as the value's path
          // is only built afterwards.
          auto k = buffer_at(*t, path);
          if (!k.ok()) return k;
          key = std::move(k).value();
        }
        KeyPath value_path = key_path_of(path, key_at);
        AliasScope scope(*this);
        auto t = resolve(value_at, scope);
        if (!t.ok()) return fail(std::move(t).error());
        auto v = buffer_at(*t, value_path);
        if (!v.ok()) return v;
        // Entries are collected in text order, without a check for duplicate keys here.
        entries.emplace_back(std::move(key), std::move(v).value());
        j = doc_.node_end(value_at);
      }
      leave_collection();
      return BufferedValue::map(std::move(entries));
    }
    default:
      // Aliases are resolved by the caller and end events never start a node.
      return fail(locate(yaml_error_msg("unexpected YAML event (invariant)")));
  }
}

}  // namespace tembic
