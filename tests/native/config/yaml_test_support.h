// Helpers of the rule-document reader tests: buffer the first document of a
// text, read a rule object from it, and compare buffered values.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/yaml/buffered_value.h"
#include "config/yaml/rule_reader.h"
#include "config/yaml/yaml_document.h"
#include "config/yaml/yaml_reader.h"

namespace tembic::testing {

// Buffers document `index` of `text`.
inline Result<BufferedValue, YamlReadError> buffer_document(std::string_view text, int index = 0) {
  YamlDocumentStream stream(text);
  for (int i = 0;; ++i) {
    auto doc = stream.next();
    if (!doc.ok()) return fail(std::move(doc).error());
    if (!*doc) return fail(yaml_error_msg("no such document"));
    if (i < index) continue;
    YamlReader reader(**doc);
    return reader.buffer(reader.root());
  }
}

// The displayed error of buffering `text`, or "" on success.
inline std::string buffer_error(std::string_view text, int index = 0) {
  auto r = buffer_document(text, index);
  return r.ok() ? std::string() : r.error().display();
}

// Reads the document `text` as one rule object.
inline Result<SerializableRule, YamlReadError> read_rule(std::string_view text) {
  auto v = buffer_document(text);
  if (!v.ok()) return fail(std::move(v).error());
  return de_rule_content_ref(*v);
}

// The displayed error of reading `text` as a rule object, or "" on success.
inline std::string rule_error(std::string_view text) {
  auto r = read_rule(text);
  return r.ok() ? std::string() : r.error().display();
}

// Deep equality of buffered values, for alias copies.
inline bool same_value(const BufferedValue& a, const BufferedValue& b) {
  using K = BufferedValue::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Seq:
      if (a.items().size() != b.items().size()) return false;
      for (std::size_t i = 0; i < a.items().size(); ++i)
        if (!same_value(a.items()[i], b.items()[i])) return false;
      return true;
    case K::Map:
      if (a.entries().size() != b.entries().size()) return false;
      for (std::size_t i = 0; i < a.entries().size(); ++i)
        if (!same_value(a.entries()[i].first, b.entries()[i].first) ||
            !same_value(a.entries()[i].second, b.entries()[i].second))
          return false;
      return true;
    default: return content_unexpected(a) == content_unexpected(b);
  }
}

}  // namespace tembic::testing
