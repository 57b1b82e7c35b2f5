// Admitting user reference tables into a build's rule set.
#include "config/reference_table_admit.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tembic {

namespace {

// Turns user ref-spec documents into compiled tables, one per language. For each source the
// documents are read, the language is resolved, the kinds are checked while the entries are
// converted to runtime form, and the result is compiled and stored under its language. Errors
// travel up as finished strings; the first one ends the call and discards everything admitted
// before it. Kinds are looked up once here to accept or refuse them and again during compilation
// to get their ids, so both steps must be given the same language. The digest function shares no
// state with this path.
std::string unknown_kind(std::string_view kind, std::string_view section, const SerializableRefSpec& doc,
                         std::string_view source) {
  return "unknown node kind '" + std::string(kind) + "' in " + std::string(section) + " of ref spec for language '" +
         doc.language + "' (" + std::string(source) + "); fix the kind or mark the entry `optional: true`";
}

// Keeps the entries of one section whose kind resolves, drops unknown
// optional ones, and fails on another unknown kind.
template <class Entry, class Convert>
Status<std::string> admit_section(const std::vector<Entry>& entries, std::string_view section, QzLang lang,
                                  const SerializableRefSpec& doc, std::string_view source, Convert&& convert) {
  // The `optional` mark is consulted only after the lookup has failed, so an optional entry with a
  // known kind is kept like the others. Entries before a failing one have already been converted,
  // which leaves the output partly filled; the caller returns the error instead of that output.
  for (const Entry& e : entries) {
    if (kind_id_for_name(lang, e.kind) != 0) {
      convert(e);
      continue;
    }
    if (e.optional) continue;
    return fail(unknown_kind(e.kind, section, doc, source));
  }
  return Unit{};
}

// These lists hold bare names with no `optional` mark, so one unknown kind refuses the document.
Status<std::string> check_kind_list(const std::vector<std::string>& kinds, std::string_view section, QzLang lang,
                                    const SerializableRefSpec& doc, std::string_view source) {
  for (const std::string& k : kinds)
    if (kind_id_for_name(lang, k) == 0) return fail(unknown_kind(k, section, doc, source));
  return Unit{};
}

// Fields that a handler kind does not use keep their default values, so the defaulted comparison
// of HandlerAt sees no stray differences. Alternative 0 is the default-built LastArgument.
HandlerAt convert_handler(const SerializableHandlerAt& h) {
  switch (h.index()) {
    case 0: return HandlerAt{};
    case 1: return HandlerAt{HandlerAt::Kind::UnwrappedArgument, std::get<HandlerUnwrappedArgument>(h).index, {}, {}};
    case 2: {
      const auto& d = std::get<DecoratedDefinition>(h);
      return HandlerAt{HandlerAt::Kind::DecoratedDefinition, 0, d.ancestors, d.via};
    }
    default: return HandlerAt{HandlerAt::Kind::NextSibling, 0, std::get<HandlerNextSibling>(h).kinds, {}};
  }
}

// Only NodeField carries a field name; alternative 0 is the default-built None.
QualSource convert_qualifier(const SerializableQualSource& q) {
  switch (q.index()) {
    case 0: return QualSource{};
    case 1: return QualSource{QualSource::Kind::NodeField, std::get<QualNodeField>(q).field};
    default: return QualSource{QualSource::Kind::TargetPath, {}};
  }
}

}  // namespace

// The sections are checked in a fixed order, which decides the error reported: with an unknown
// kind in both `calls` and `routes`, the one in `calls` is named.
Result<RefSpec, std::string> reference_table_from_document(const SerializableRefSpec& doc, QzLang lang,
                                                    std::string_view source) {
  RefSpec out;
  // Dropped entries close the gap. Of three calls whose second is optional and unknown, the third
  // lands at index 1 of `out.calls`, and the slots built later count positions in this list, not
  // in the document.
  if (auto s = admit_section(doc.calls, "calls", lang, doc, source,
                             [&](const SerializableCallSpec& e) {
                               out.calls.push_back(CallEntry{convert_selector(e.callee), e.kind, e.receiver_field,
                                                             e.scope_field});
                             });
      !s.ok())
    return fail(std::move(s).error());
  if (auto s = admit_section(doc.imports, "imports", lang, doc, source,
                             [&](const SerializableImportSpec& e) {
                               out.imports.push_back(ImportEntry{convert_selector(e.target), e.kind,
                                                                 convert_qualifier(e.qualifier), e.string_target});
                             });
      !s.ok())
    return fail(std::move(s).error());
  if (auto s = admit_section(doc.implements, "implements", lang, doc, source,
                             [&](const SerializableImplSpec& e) {
                               // An absent target must stay empty, since that means the matched
                               // node itself; a default Sel would mean its first named child.
                               std::optional<Sel> target;
                               if (e.target) target = convert_selector(*e.target);
                               out.implements.push_back(ImplEntry{std::move(target), e.kind});
                             });
      !s.ok())
    return fail(std::move(s).error());
  if (auto s = check_kind_list(doc.types, "types", lang, doc, source); !s.ok()) return fail(std::move(s).error());
  if (auto s = check_kind_list(doc.type_params, "typeParams", lang, doc, source); !s.ok())
    return fail(std::move(s).error());
  if (auto s = admit_section(doc.routes, "routes", lang, doc, source,
                             [&](const SerializableRouteSpec& e) {
                               out.routes.push_back(RouteEntry{e.kind, convert_selectors(e.name), e.names,
                                                               convert_selectors(e.args), e.path_any,
                                                               convert_handler(e.handler)});
                             });
      !s.ok())
    return fail(std::move(s).error());
  if (auto s = admit_section(doc.requests, "requests", lang, doc, source,
                             [&](const SerializableRequestSpec& e) {
                               out.requests.push_back(RequestEntry{e.kind, convert_selectors(e.name), e.verb_names,
                                                                   e.get_names, e.event_names, e.receivers,
                                                                   convert_selectors(e.args), e.method_from_arg});
                             });
      !s.ok())
    return fail(std::move(s).error());
  // Text rules name callees, not node kinds, so there is nothing to look up. The cast relies on
  // the document's action enumeration having the same numeric values as TextAction.
  for (const SerializableTextRule& r : doc.text_rules)
    out.text_rules.push_back(TextRule{r.callee, static_cast<TextAction>(r.action)});
  // The first two lists were checked above; the rest are copied as written, without a lookup in
  // the grammar.
  out.types = doc.types;
  out.type_params = doc.type_params;
  out.type_placeholders = doc.type_placeholders;
  out.static_callee_kinds = doc.static_callee_kinds;
  out.method_callee_kinds = doc.method_callee_kinds;
  out.self_receivers = doc.self_receivers;
  out.type_ref_wrappers = doc.type_ref_wrappers;
  return out;
}

Result<UserReferenceTables, std::string> admit_reference_table_sources(std::span<const ReferenceTableSource> sources) {
  UserReferenceTables out;
  for (const ReferenceTableSource& src : sources) {
    auto docs = read_reference_table_documents(src.text);
    if (!docs.ok()) return fail(std::string(src.name) + ": parse ref spec: " + docs.error().display());
    for (const SerializableRefSpec& doc : *docs) {
      auto lang = lang_from_name(doc.language);
      if (!lang.ok())
        return fail("unknown language '" + doc.language + "' in ref spec " + std::string(src.name) +
                    " — register the custom language first");
      // Kinds are checked before the test for a repeated language, so a second spec that also has
      // an unknown kind reports the kind.
      auto ref_table = reference_table_from_document(doc, *lang, src.name);
      if (!ref_table.ok()) return fail(std::move(ref_table).error());
      CompiledRefSpec compiled =
          compile_ref_spec_kinds(*lang, std::make_shared<const RefSpec>(std::move(ref_table).value()));
      // emplace leaves an existing entry in place and returns false, which is how a repeat is
      // detected. The key is the resolved language, so the test covers documents within one source
      // as well as across sources.
      if (!out.emplace(*lang, std::move(compiled)).second)
        return fail("two ref specs target language '" + doc.language + "' (second in " + std::string(src.name) +
                    ") — exactly one spec per language");
    }
  }
  return out;
}

void feed_reference_table_source_digest(Xxh3Stream& state, std::string_view name, std::string_view text) {
  // Written as single bytes, the array has a size of exactly nine; a string literal would add a
  // terminator and change the digest.
  static constexpr unsigned char kMarker[9] = {0x00, 'r', 'e', 'f', 's', 'p', 'e', 'c', 0x00};
  state.bytes(kMarker, sizeof kMarker);
  state.text(name);
  // The zero byte and the length separate name from text: name "ab" with text "c" feeds different
  // bytes from name "a" with text "bc".
  state.byte(0);
  state.u64(text.size());
  state.text(text);
}

}  // namespace tembic
