// Loading YAML documents from the parser's event stream.
#include "config/yaml/yaml_document.h"

#include <yaml.h>

#include <string>
#include <unordered_map>
#include <utility>

namespace tembic {
namespace {

// Turns libyaml's event stream into YamlDocument values, one per call to next(). Each call pulls
// events up to a document end, appends the node events to a flat vector and fills the links that
// let a reader jump past a collection or from an alias to its anchored node. The parser, the byte
// counters and the done flag carry over between calls, while anchors and open collections last for
// one call. A parser failure inside a document, other than running out of memory, leaves the part
// read so far in cut, which cut_document() hands out.
YamlScalarStyle style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return YamlScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return YamlScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return YamlScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return YamlScalarStyle::Folded;
    default: return YamlScalarStyle::Plain;
  }
}

}  // namespace

struct YamlDocumentStream::Impl {
  std::string_view text;
  // With string input, libyaml stores a pointer to the parser inside the parser itself, so this
  // struct must keep its address. The heap-allocated Impl provides that.
  yaml_parser_t parser;
  bool done = false;
  bool any_document = false;
  std::optional<YamlDocument> cut;
  // The parser counts characters; marks are turned into byte offsets by
  // walking the text forward (marks only grow along the stream).
  uint64_t chars_seen = 0;
  uint64_t bytes_seen = 0;

  // Steps over one UTF-8 sequence per character, taking its length from the lead byte. For the
  // text "aé:" and char_index 2 it adds 1 byte for "a" and 2 for "é", giving offset 3. The
  // counters persist, so a whole stream costs one pass over the text.
  uint64_t byte_offset(uint64_t char_index) {
    while (chars_seen < char_index && bytes_seen < text.size()) {
      auto b = static_cast<unsigned char>(text[bytes_seen]);
      bytes_seen += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      ++chars_seen;
    }
    // A multi-byte lead at the very end of the text can step past it.
    if (bytes_seen > text.size()) bytes_seen = text.size();
    return bytes_seen;
  }

  YamlMark mark_of(const yaml_mark_t& m) {
    return YamlMark{byte_offset(m.index), static_cast<uint64_t>(m.line), static_cast<uint64_t>(m.column)};
  }

  YamlReadError parser_error() {
    done = true;
    if (parser.error == YAML_MEMORY_ERROR)
      return YamlReadError::syntax("out of memory", YamlMark{}, 0, std::nullopt, YamlMark{});
    std::string problem = parser.problem ? parser.problem : "unknown YAML error";
    YamlMark pm;
    uint64_t offset = 0;
    // Reader errors concern undecodable input and come with an offset instead of a mark. Leaving
    // pm at zero makes display() fall back to "at position N".
    if (parser.error == YAML_READER_ERROR) {
      offset = parser.problem_offset;
    } else {
      pm = mark_of(parser.problem_mark);
      offset = pm.index;
    }
    std::optional<std::string> context;
    YamlMark cm;
    if (parser.context) {
      context = parser.context;
      cm = mark_of(parser.context_mark);
    }
    return YamlReadError::syntax(std::move(problem), pm, offset, std::move(context), cm);
  }
};

YamlDocumentStream::YamlDocumentStream(std::string_view text) : impl_(std::make_unique<Impl>()) {
  impl_->text = text;
  yaml_parser_initialize(&impl_->parser);
  yaml_parser_set_input_string(&impl_->parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
}

YamlDocumentStream::~YamlDocumentStream() { yaml_parser_delete(&impl_->parser); }

Result<std::optional<YamlDocument>, YamlReadError> YamlDocumentStream::next() {
  Impl& s = *impl_;
  if (s.done) return std::optional<YamlDocument>();
  YamlDocument doc;
  bool in_document = false;
  // Being local to the call, the map starts empty for each document, so an alias cannot reach an
  // anchor of an earlier one.
  std::unordered_map<std::string, std::size_t> anchors;
  // Unclosed collections: their start, and the count and start of the
  // finished nodes directly inside them.
  struct Open {
    std::size_t start;
    std::size_t children = 0;
    std::size_t last_child = 0;
  };
  std::vector<Open> open;
  // Must run after the finished collection itself has been popped, so that the node is counted in
  // its parent. At the top level there is no parent to update.
  auto node_done = [&](std::size_t start) {
    if (open.empty()) return;
    ++open.back().children;
    open.back().last_child = start;
  };
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&s.parser, &ev)) {
      YamlReadError err = s.parser_error();
      if (in_document && s.parser.error != YAML_MEMORY_ERROR) {
        // Close what is open, innermost first; a mapping's dangling key goes.
        while (!open.empty()) {
          const Open o = open.back();
          open.pop_back();
          const bool mapping = doc.events[o.start].type == YamlEvent::Type::MappingStart;
          // An odd count means the last child is a key without a value. If a mapping starting at
          // event 0 holds a, 1 and b (events 1 to 3), children is 3 and last_child is 3, so the
          // resize drops b. A key that was itself an open collection is removed whole, because
          // last_child is its start.
          if (mapping && o.children % 2 == 1) doc.events.resize(o.last_child);
          YamlEvent end;
          end.type = mapping ? YamlEvent::Type::MappingEnd : YamlEvent::Type::SequenceEnd;
          end.mark = doc.events.back().mark;
          end.at_cut = true;
          doc.events.push_back(std::move(end));
          doc.events[o.start].link = doc.events.size();
          node_done(o.start);
        }
        s.cut = std::move(doc);
      }
      return fail(std::move(err));
    }
    // Declared only after a successful parse, so that the event's memory is released on every way
    // out of the switch, including the early returns.
    struct Guard {
      yaml_event_t* e;
      ~Guard() { yaml_event_delete(e); }
    } guard{&ev};
    auto remember_anchor = [&](const yaml_char_t* anchor) {
      // Runs before the node is pushed, so the current size is the index the node is about to get.
      // A repeated anchor name overwrites the earlier index, and later aliases follow the newer
      // node.
      if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = doc.events.size();
    };
    auto set_tag = [](YamlEvent& e, const yaml_char_t* tag) {
      if (tag) {
        e.has_tag = true;
        e.tag = reinterpret_cast<const char*>(tag);
      }
    };
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        s.done = true;
        // Setting any_document is not what stops a second empty document; done already makes the
        // next call return none.
        if (!s.any_document) {
          s.any_document = true;
          return std::optional<YamlDocument>(YamlDocument{});
        }
        return std::optional<YamlDocument>();
      case YAML_DOCUMENT_START_EVENT:
        in_document = true;
        s.any_document = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
        if (in_document) return std::optional<YamlDocument>(std::move(doc));
        break;
      case YAML_ALIAS_EVENT: {
        YamlEvent e;
        e.type = YamlEvent::Type::Alias;
        e.mark = s.mark_of(ev.start_mark);
        auto it = anchors.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
        if (it == anchors.end()) {
          s.done = true;
          return fail(YamlReadError::fixed(YamlReadError::Kind::UnknownAnchor, e.mark));
        }
        e.link = it->second;
        doc.events.push_back(std::move(e));
        node_done(doc.events.size() - 1);
        break;
      }
      case YAML_SCALAR_EVENT: {
        remember_anchor(ev.data.scalar.anchor);
        YamlEvent e;
        e.type = YamlEvent::Type::Scalar;
        e.mark = s.mark_of(ev.start_mark);
        e.style = style_of(ev.data.scalar.style);
        e.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        set_tag(e, ev.data.scalar.tag);
        doc.events.push_back(std::move(e));
        node_done(doc.events.size() - 1);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        remember_anchor(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
        YamlEvent e;
        e.type = seq ? YamlEvent::Type::SequenceStart : YamlEvent::Type::MappingStart;
        e.mark = s.mark_of(ev.start_mark);
        set_tag(e, seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
        open.push_back(Open{doc.events.size()});
        doc.events.push_back(std::move(e));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        YamlEvent e;
        e.type = ev.type == YAML_SEQUENCE_END_EVENT ? YamlEvent::Type::SequenceEnd : YamlEvent::Type::MappingEnd;
        e.mark = s.mark_of(ev.start_mark);
        doc.events.push_back(std::move(e));
        if (!open.empty()) {
          const std::size_t start = open.back().start;
          // The end event is already stored, so the size is the index just past it. For [a, b]
          // starting at event 0, the end is event 3 and the link becomes 4.
          doc.events[start].link = doc.events.size();
          open.pop_back();
          node_done(start);
        }
        break;
      }
      default: break;
    }
  }
}

const YamlDocument* YamlDocumentStream::cut_document() const { return impl_->cut ? &*impl_->cut : nullptr; }

}  // namespace tembic
