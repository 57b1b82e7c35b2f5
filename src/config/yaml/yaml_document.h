// YamlDocumentStream: splits a YAML text into documents of parse events (the
// YAML parser's event stream, loaded one document at a time). Aliases are
// resolved to the event index of their anchored node while loading; an
// alias whose anchor is not defined earlier in the document ends the stream
// with "unknown anchor" at the alias.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/yaml/yaml_read_error.h"
#include "config/yaml/yaml_scalar.h"

namespace tembic {

struct YamlEvent {
  enum class Type : uint8_t { Scalar, SequenceStart, SequenceEnd, MappingStart, MappingEnd, Alias };
  Type type = Type::Scalar;
  YamlScalarStyle style = YamlScalarStyle::Plain;  // scalars only
  bool has_tag = false;
  YamlMark mark;      // start of the event in the whole text
  std::string value;  // a scalar's text
  std::string tag;    // resolved tag (when has_tag)
  // Alias: the index of the anchored node's first event. Collection start:
  // the index just past its end event. Otherwise unused.
  std::size_t link = 0;
  // A collection end added to close a document cut short by a syntax error.
  bool at_cut = false;

  std::optional<std::string_view> tag_view() const {
    if (!has_tag) return std::nullopt;
    return std::string_view(tag);
  }
};

// One document: its node events in order (no document or stream events).
// An empty document has no events.
struct YamlDocument {
  std::vector<YamlEvent> events;
  // The index just past the node that starts at `i`.
  std::size_t node_end(std::size_t i) const {
    const YamlEvent& e = events[i];
    return (e.type == YamlEvent::Type::SequenceStart || e.type == YamlEvent::Type::MappingStart) ? e.link
                                                                                                  : i + 1;
  }
  // Whether the collection starting at `i` was closed at a syntax error.
  bool ends_at_cut(std::size_t i) const { return events[events[i].link - 1].at_cut; }
};

class YamlDocumentStream {
 public:
  // `text` must outlive the stream.
  explicit YamlDocumentStream(std::string_view text);
  ~YamlDocumentStream();
  YamlDocumentStream(const YamlDocumentStream&) = delete;
  YamlDocumentStream& operator=(const YamlDocumentStream&) = delete;

  // The next document, or none after the last. A text without any document
  // (empty, or only comments) yields one empty document. After an error the
  // stream yields nothing more.
  Result<std::optional<YamlDocument>, YamlReadError> next();

  // After next() failed with a syntax error inside a document: the nodes of
  // that document before the error, each open collection closed by an end
  // event marked at_cut (a mapping's key left without its value dropped).
  // Null otherwise.
  const YamlDocument* cut_document() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tembic
