/*
 * Turns one walk's results into a capture and, after an edit, turns the untouched part of that
 * capture back into results for the new text. compute_dirty_region has to run first, because both
 * splices sort captured spans by the region it returns. Spans before the region keep their
 * offsets, spans after it move by delta, and spans inside it are dropped and replaced by walking
 * the root's children that overlap the new range. Definition ids are translated by looking up the
 * moved span among the new definitions. A failed check yields nullopt, so the caller gets no
 * partial result and must do the full walk.
 */
#include "ingest/pipeline/walk_reuse.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "base/static_text.h"
#include "ingest/refs/reference_walk.h"
#include "ingest/refs/token_sketch.h"
#include "outline/outline_walk.h"

namespace tembic {
namespace {

// The first value that no longer fits a uint32_t; lengths and moved offsets are compared with it
// before they are narrowed.
constexpr uint64_t kU32Limit = uint64_t{1} << 32;

using Clock = std::chrono::steady_clock;
// Rounds down to whole milliseconds, and a negative difference gives 0 instead of a huge unsigned
// number.
uint64_t elapsed_ms(Clock::time_point since) {
  auto d = Clock::now() - since;
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Capturing copies the characters rather than their offsets, so a captured text stays right after
// an edit has moved or replaced the source it came from.
CapturedText owned_text(std::string_view s) { return CapturedText{std::string(s)}; }

// A captured text is either an owned string or a begin/end pair of offsets into `source`. The
// returned view points into `t` or `source` and must not outlive them, so callers here copy or
// intern it at once.
std::string_view text_of(const CapturedText& t, std::string_view source) {
  if (const auto* s = std::get_if<std::string>(&t.value)) return *s;
  auto [a, b] = std::get<std::pair<uint32_t, uint32_t>>(t.value);
  return source.substr(a, b - a);
}

// The order name, signature, kind and the two flag slots are read back by index in
// rebase_match_core, so the two functions must change together. Rows and columns are left out
// because they are worked out again from the new text.
CapturedMatchCore capture_core(const OutlineEntry& e) {
  CapturedMatchCore c;
  c.texts = {owned_text(e.name), owned_text(e.signature), owned_text(e.kind)};
  // An offset beyond 32 bits becomes UINT32_MAX instead of wrapping round to a small offset that
  // looks valid.
  c.start = static_cast<uint32_t>(std::min<uint64_t>(e.start_byte, UINT32_MAX));
  c.end = static_cast<uint32_t>(std::min<uint64_t>(e.end_byte, UINT32_MAX));
  c.flags[0] = e.is_member ? 1 : 0;
  c.flags[1] = static_cast<uint8_t>(e.symbol_type);
  return c;
}

// Row (index of the last line start not after pos) and column (characters
// from that line start).
std::pair<uint64_t, uint64_t> row_column(const LineStarts& lines, std::string_view text, uint64_t pos) {
  // `lines` must begin with 0, which keeps the found iterator past begin() and the subtraction
  // from underflowing. With line starts {0, 3} and pos 4, upper_bound gives index 2, so the row is
  // 1, and the one character at offset 3 makes the column 1.
  auto it = std::upper_bound(lines.begin(), lines.end(), pos);
  size_t row = static_cast<size_t>(it - lines.begin()) - 1;
  uint64_t col = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
  // letter adds one column. `pos` may equal the text size but not exceed it.
  for (uint64_t i = lines[row]; i < pos; ++i)
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) ++col;
  return {row, col};
}

std::optional<OutlineEntry> rebase_match_core(const CapturedMatchCore& c, std::string_view text, int64_t shift,
                                              const LineStarts& lines) {
  // The sums are signed 64-bit because a deletion makes the shift negative and a 32-bit sum could
  // wrap.
  int64_t s = int64_t{c.start} + shift, e = int64_t{c.end} + shift;
  // This has to come before row_column, which reads the text up to these offsets. An end equal to
  // the text size is still valid.
  if (s < 0 || e < 0 || static_cast<uint64_t>(e) > text.size() || s > e) return std::nullopt;
  OutlineEntry out;
  out.name = std::string(text_of(c.texts[0], text));
  out.signature = std::string(text_of(c.texts[1], text));
  out.kind = intern_static_text(text_of(c.texts[2], text));
  out.start_byte = static_cast<uint64_t>(s);
  out.end_byte = static_cast<uint64_t>(e);
  std::tie(out.start_row, out.start_column) = row_column(lines, text, out.start_byte);
  std::tie(out.end_row, out.end_column) = row_column(lines, text, out.end_byte);
  out.is_member = c.flags[0] != 0;
  out.symbol_type = static_cast<SymbolKind>(c.flags[1]);
  return out;
}

// One member that cannot be rebased rejects the whole match, so a match is not returned with
// members missing. The flag bits mirror capture_matches: in flags[0], bit 0 is is_import and bit 1
// is continues_previous.
std::optional<OutlineMatch> rebase_captured_match(const CapturedMatch& m, std::string_view text, int64_t shift,
                                                  const LineStarts& lines) {
  OutlineMatch out;
  auto core = rebase_match_core(m.core, text, shift, lines);
  if (!core) return std::nullopt;
  out.item.entry = std::move(*core);
  for (const CapturedMember& member : m.members) {
    auto e = rebase_match_core(member.core, text, shift, lines);
    if (!e) return std::nullopt;
    out.item.members.push_back(OutlineMember{std::move(*e), member.extra != 0});
  }
  // A missing member_of is captured as an empty string, so empty text reads back as none.
  if (!m.extra_text.empty()) out.member_of = m.extra_text;
  out.item.is_import = (m.flags[0] & 1) != 0;
  out.continues_previous = (m.flags[0] & 2) != 0;
  out.item.is_exported = m.flags[1] != 0;
  return out;
}

// Where an old span lies relative to the old dirty range, both half-open. For a region 100..200,
// the span 50..100 is Before, 200..250 is After, 120..180 is Inside and 90..110 Straddles. A
// straddling span can be neither kept nor dropped, so the splices give up on it.
enum class Side { Before, After, Inside, Straddles };
Side side_of(uint32_t s, uint32_t e, const DirtyRegion& r) {
  if (e <= r.old_start) return Side::Before;
  if (s >= r.old_end) return Side::After;
  if (s >= r.old_start && e <= r.old_end) return Side::Inside;
  return Side::Straddles;
}

// The direct children of the root that overlap the new dirty range.
template <class Fn>
void for_each_dirty_child(const NodeRef& root, const DirtyRegion& r, Fn&& fn) {
  // Both comparisons are strict, so a child that only touches the range is skipped. For a new
  // range 100..200, a child at 60..100 is passed over while one at 199..300 is visited whole,
  // which is why the splices check afterwards that fresh results stay inside the range.
  for (NodeChildren c(root); c.has_current(); c.advance()) {
    NodeRef child = c.current();
    if (child.start_byte() < r.new_end && child.end_byte() > r.new_start) fn(child);
  }
}

// Translates definition ids of the previous walk into ids of the new one, with the definition's
// span as the link. `captured` points at the capture's own vector, so the capture must outlive the
// remap.
struct DefinitionIdRemap {
  const std::vector<std::pair<uint32_t, uint32_t>>* captured = nullptr;
  // The standard library has no hash for std::pair, so the map needs its own.
  struct SpanHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
      return static_cast<size_t>(p.first * 0x9E3779B97F4A7C15ull ^ (p.second + 0x632BE59BD9B4E019ull));
    }
  };
  std::unordered_map<std::pair<uint64_t, uint64_t>, uint32_t, SpanHash> fresh;
  DirtyRegion region;
};

std::optional<DefinitionIdRemap> build_definition_id_remap(const std::vector<std::pair<uint32_t, uint32_t>>& captured,
                                                           std::span<const DefinitionSpan> spans,
                                                           const DirtyRegion& region) {
  DefinitionIdRemap m;
  m.fresh.reserve(spans.size());
  m.captured = &captured;
  m.region = region;
  for (const DefinitionSpan& s : spans) {
    // Id 0 stands for no definition and maps to itself in remap_definition_id, so it needs no
    // entry.
    if (s.id == 0) continue;
    // Two definitions with the same span would make the lookup ambiguous, so the whole remap is
    // refused.
    if (!m.fresh.emplace(std::pair(s.start, s.end), static_cast<uint32_t>(s.id)).second) return std::nullopt;
  }
  return m;
}

// Finds the new id of a definition from the previous walk. With a dirty region 100..200 and delta
// 5, an old span 300..400 is looked up as 305..405, while 50..90 is looked up unchanged. There is
// no answer when the index is out of range or no new definition has exactly the expected span.
std::optional<uint32_t> remap_definition_id(const DefinitionIdRemap& m, uint32_t index) {
  if (index == 0) return 0;
  if (index >= m.captured->size()) return std::nullopt;
  auto [s32, e32] = (*m.captured)[index];
  int64_t s = s32, e = e32;
  // A definition overlapping the dirty region may have changed its extent, so its old span no
  // longer identifies it. A kept reference scoped to such a definition therefore forces the full
  // reference walk.
  if (e > m.region.old_start && s < m.region.old_end) return std::nullopt;
  // Overlap has been ruled out above, so an end past old_start means the whole span lies after the
  // region and moves by delta.
  if (e > m.region.old_start) {
    s += m.region.delta;
    e += m.region.delta;
  }
  if (s < 0 || e < 0) return std::nullopt;
  auto it = m.fresh.find(std::pair(static_cast<uint64_t>(s), static_cast<uint64_t>(e)));
  if (it == m.fresh.end()) return std::nullopt;
  return it->second;
}

// Presence bit i tells a missing text from one that was present but empty, since capture_refs
// stores both as an empty string.
std::optional<std::string> optional_of(const CapturedRef& r, size_t i, std::string_view text) {
  if (!(r.presence & (1u << i)) || i >= r.texts.size()) return std::nullopt;
  return std::string(text_of(r.texts[i], text));
}

// Rebuilds the kind of row that capture_refs stored: 1 is a type use, 2 an impl, and the rest
// become a full ReferenceRow. The text slots are name, qualifier, alias and receiver name, in that
// order. A scope that cannot be remapped rejects the reference.
std::optional<PendingRef> rebase_captured_ref(const CapturedRef& r, std::string_view text, int64_t shift,
                                              const DefinitionIdRemap& remap) {
  auto scope = remap_definition_id(remap, r.scope);
  if (!scope) return std::nullopt;
  int64_t s = int64_t{r.start} + shift, e = int64_t{r.end} + shift;
  if (s < 0 || e < 0 || static_cast<uint64_t>(s) >= kU32Limit || static_cast<uint64_t>(e) >= kU32Limit)
    return std::nullopt;
  if (r.texts.empty()) return std::nullopt;
  std::string name(text_of(r.texts[0], text));
  uint32_t start = static_cast<uint32_t>(s), end = static_cast<uint32_t>(e);
  if (r.kind == 1) return PendingRef{PendingTypeUse{std::move(name), *scope, start, end}};
  if (r.kind == 2) return PendingRef{PendingImpl{std::move(name), *scope, start, end}};
  ReferenceRow row;
  row.name = std::move(name);
  row.qualifier = optional_of(r, 1, text);
  row.alias = optional_of(r, 2, text);
  row.receiver_name = optional_of(r, 3, text);
  row.scope = *scope;
  row.start = start;
  row.end = end;
  row.qualifier_kind = r.qualifier_kind;
  row.category = r.category;
  for (const CapturedQualifier& q : r.qualifiers) {
    CallArgument a;
    // Here presence bit 0 covers the keyword and bit 1 the argument text, each in the text slot of
    // the same index.
    if ((q.presence & 1) && q.texts.size() > 0) a.keyword = std::string(text_of(q.texts[0], text));
    if ((q.presence & 2) && q.texts.size() > 1) a.text = std::string(text_of(q.texts[1], text));
    a.position = q.position;
    a.cls = static_cast<ArgumentClass>(q.flag);
    row.arguments.push_back(std::move(a));
  }
  return PendingRef{std::move(row)};
}

std::pair<uint32_t, uint32_t> span_of(const PendingRef& p) {
  return std::visit(
      [](const auto& v) -> std::pair<uint32_t, uint32_t> {
        // An end marker carries no span, and the 0..0 given for it counts as escaped in
        // splice_references whenever the region starts after 0.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, PendingEnd>)
          return {0, 0};
        else
          return {v.start, v.end};
      },
      p);
}

}  // namespace

// A text ending in a line feed gets a last start equal to its size, so a position at the very end
// falls on a new empty row. Offsets are 32-bit, so the text must be shorter than 4 GiB.
LineStarts line_starts_of(std::string_view text) {
  LineStarts out = {0};
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') out.push_back(static_cast<uint32_t>(i + 1));
  return out;
}

// Takes the edited bytes, widens them by the parser's changed ranges and then to whole matches.
// Example: old length 1000, new length 1010, edit_start 400 and common_suffix 580 give delta 10
// and an old range 400..420. A changed range 390..500 in new offsets widens it to 390..490, and a
// captured match at 350..450 to 350..490. The new range is then 350..500.
std::optional<DirtyRegion> compute_dirty_region(std::span<const CapturedMatch> matches, const ReuseBundle& edit) {
  const uint64_t P = edit.edit_start, S = edit.common_suffix, Lo = edit.old_len, Ln = edit.new_len;
  if (P >= kU32Limit || S >= kU32Limit || Lo >= kU32Limit || Ln >= kU32Limit) return std::nullopt;
  const int64_t delta = static_cast<int64_t>(Ln) - static_cast<int64_t>(Lo);
  int64_t start = static_cast<int64_t>(std::min(P, Lo));
  // If the common suffix reaches back past the edit start, the end is held at the start, so the
  // range can be empty but not inverted.
  int64_t end = std::max(static_cast<int64_t>(Lo > S ? Lo - S : 0), start);
  const int64_t new_edit_end = static_cast<int64_t>(Ln) - static_cast<int64_t>(S);
  // Maps an offset in the new text to the old one. Up to the edit start both agree, and from the
  // end of the new edit on they differ by delta. An offset within the inserted text has no old
  // counterpart, so the current bound is kept.
  auto map_bound = [&](int64_t x, int64_t current) -> int64_t {
    if (x <= static_cast<int64_t>(P)) return x;
    if (x < new_edit_end) return current;
    return std::max<int64_t>(x - delta, 0);
  };
  for (auto [a64, b64] : edit.changed) {
    int64_t a = static_cast<int64_t>(a64), b = static_cast<int64_t>(b64);
    // An offset of 2^63 or more turns negative in the signed cast and is refused here.
    if (a < 0 || b < 0) return std::nullopt;
    int64_t a2 = map_bound(a, start), b2 = map_bound(b, end);
    if (static_cast<uint64_t>(a2) >= kU32Limit || static_cast<uint64_t>(b2) >= kU32Limit) return std::nullopt;
    start = std::min(start, a2);
    end = std::max(end, std::min<int64_t>(b2, static_cast<int64_t>(Lo)));
  }
  // Widening to one match can make the region reach into another, so the passes repeat until
  // nothing changes. For a region 390..490, a match 480..520 moves the end to 520, which may then
  // cut a match seen earlier in the pass. Afterwards none of these matches straddles the region;
  // references and local names are not considered here and may still do so.
  for (bool changed = true; changed;) {
    changed = false;
    for (const CapturedMatch& m : matches) {
      int64_t s = m.core.start, e = m.core.end;
      if (s < end && e > start && (s < start || e > end)) {
        start = std::min(start, s);
        end = std::max(end, e);
        changed = true;
      }
    }
  }
  // The start was only ever lowered from the edit start, so it is the same offset in both texts;
  // just the end needs the shift.
  int64_t new_end = end + delta;
  if (new_end < 0 || static_cast<uint64_t>(new_end) >= kU32Limit) return std::nullopt;
  new_end = std::min<int64_t>(new_end, static_cast<int64_t>(Ln));
  return DirtyRegion{static_cast<uint32_t>(start), static_cast<uint32_t>(end), static_cast<uint32_t>(start),
                     static_cast<uint32_t>(new_end), delta};
}

// Keeps the order of the matches, which splice_outline relies on when it joins kept and fresh
// items.
std::vector<CapturedMatch> capture_matches(std::span<const OutlineMatch> matches) {
  std::vector<CapturedMatch> out;
  out.reserve(matches.size());
  for (const OutlineMatch& m : matches) {
    CapturedMatch c;
    for (const OutlineMember& member : m.item.members)
      c.members.push_back(CapturedMember{capture_core(member.entry), static_cast<uint8_t>(member.is_public ? 1 : 0)});
    c.core = capture_core(m.item.entry);
    c.extra_text = m.member_of.value_or("");
    c.flags[0] = static_cast<uint8_t>((m.item.is_import ? 1 : 0) | (m.continues_previous ? 2 : 0));
    c.flags[1] = m.item.is_exported ? 1 : 0;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<CapturedRef> capture_refs(std::span<const PendingRef> refs) {
  std::vector<CapturedRef> out;
  out.reserve(refs.size());
  for (const PendingRef& p : refs) {
    CapturedRef c;
    if (const auto* r = std::get_if<ReferenceRow>(&p)) {
      c.kind = 0;
      // Missing fields still get an empty slot, so that each text keeps its fixed index; the
      // presence bits below record which ones were really there.
      c.texts = {owned_text(r->name), owned_text(r->qualifier.value_or("")), owned_text(r->alias.value_or("")),
                 owned_text(r->receiver_name.value_or(""))};
      c.presence = static_cast<uint8_t>(1 | (r->qualifier ? 2 : 0) | (r->alias ? 4 : 0) | (r->receiver_name ? 8 : 0));
      for (const CallArgument& a : r->arguments)
        c.qualifiers.push_back(CapturedQualifier{{owned_text(a.keyword.value_or("")), owned_text(a.text.value_or(""))},
                                                 a.position, static_cast<uint8_t>(a.cls),
                                                 static_cast<uint8_t>((a.keyword ? 1 : 0) | (a.text ? 2 : 0))});
      c.scope = static_cast<uint32_t>(r->scope);
      c.start = r->start;
      c.end = r->end;
      c.category = r->category;
      c.qualifier_kind = r->qualifier_kind;
    } else if (const auto* t = std::get_if<PendingTypeUse>(&p)) {
      // Type uses and impls carry just a name, a span and a scope, so the kind number, 1 here and
      // 2 below, is what tells them apart when they are rebased.
      c = CapturedRef{{owned_text(t->name)}, {}, t->start, t->end, static_cast<uint32_t>(t->scope), 1, 0, 0, 1};
    } else if (const auto* i = std::get_if<PendingImpl>(&p)) {
      c = CapturedRef{{owned_text(i->name)}, {}, i->start, i->end, static_cast<uint32_t>(i->scope), 2, 0, 0, 1};
    } else {
      continue;  // the walk never writes an end marker
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<CapturedLocalName> capture_local_names(std::span<const LocalName> locals) {
  std::vector<CapturedLocalName> out;
  for (const LocalName& l : locals)
    out.push_back(CapturedLocalName{owned_text(l.name), static_cast<uint32_t>(std::min<uint64_t>(l.start, UINT32_MAX)),
                                    static_cast<uint32_t>(std::min<uint64_t>(l.end, UINT32_MAX))});
  return out;
}

// The slot is the definition's id, not its place in `spans`. Slots without a definition stay 0..0,
// and an id not below the number of spans is left out.
std::vector<std::pair<uint32_t, uint32_t>> captured_definition_spans(std::span<const DefinitionSpan> spans) {
  std::vector<std::pair<uint32_t, uint32_t>> out(spans.size());
  for (const DefinitionSpan& s : spans)
    if (s.id < out.size())
      out[s.id] = {static_cast<uint32_t>(std::min<uint64_t>(s.start, UINT32_MAX)),
                   static_cast<uint32_t>(std::min<uint64_t>(s.end, UINT32_MAX))};
  return out;
}

void walk_reuse_trace(std::string_view path, std::string_view message) {
  // The line is built first and written with one fwrite, so that messages from several threads do
  // not mix within a line.
  std::string line = "[walk-reuse] ";
  line.append(path).append(": ").append(message).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Keeps captured matches outside the region, collects new ones from the dirty children, and joins
// them. `text` and `root` must belong to the new version, while `capture` describes the old one.
std::optional<OutlineSplice> splice_outline(const CombinedExtractor& extractor, const NodeRef& root,
                                            std::string_view text, const WalkCapture& capture,
                                            const DirtyRegion& region, std::vector<RecoveryEvent>& events,
                                            std::string_view path, bool trace) {
  LineStarts lines = line_starts_of(text);
  std::vector<OutlineMatch> before, after;
  bool ok = true;
  for (const CapturedMatch& m : capture.matches) {
    Side side = side_of(m.core.start, m.core.end, region);
    if (side == Side::Inside) continue;
    // Not expected when the region was computed from these same matches, since it was widened to
    // cover them whole; the check guards against a region and capture that do not belong together.
    if (side == Side::Straddles) {
      ok = false;
      break;
    }
    auto rebased = rebase_captured_match(m, text, side == Side::After ? region.delta : 0, lines);
    if (!rebased) {
      ok = false;
      break;
    }
    (side == Side::Before ? before : after).push_back(std::move(*rebased));
  }
  if (!ok) {
    if (trace) walk_reuse_trace(path, "item split violated \u2014 full walk");
    return std::nullopt;
  }
  std::vector<OutlineMatch> fresh;
  size_t events_before = events.size();
  for_each_dirty_child(root, region, [&](const NodeRef& child) {
    for (OutlineMatch& m : collect_outline_matches(extractor, child, events)) fresh.push_back(std::move(m));
  });
  if (events.size() != events_before) {
    // Drops the events added by this attempt, so the caller's list is as it was before the full
    // walk starts.
    events.resize(events_before);
    if (trace) walk_reuse_trace(path, "swallow recovery fired in the dirty region \u2014 full walk");
    return std::nullopt;
  }
  for (const OutlineMatch& m : fresh) {
    // A visited child may reach beyond the dirty range, and an item from out there could duplicate
    // or overlap a kept one.
    if (m.item.entry.start_byte < region.new_start || m.item.entry.end_byte > region.new_end) {
      if (trace) walk_reuse_trace(path, "fresh item escaped the dirty region \u2014 full walk");
      return std::nullopt;
    }
  }
  OutlineSplice out;
  out.retained = before.size() + after.size();
  out.fresh = fresh.size();
  // Before, fresh, after is source order, provided each part was in order itself.
  out.matches = std::move(before);
  for (OutlineMatch& m : fresh) out.matches.push_back(std::move(m));
  for (OutlineMatch& m : after) out.matches.push_back(std::move(m));
  if (trace)
    walk_reuse_trace(path, "dirty old " + std::to_string(region.old_start) + ".." + std::to_string(region.old_end) +
                               " new " + std::to_string(region.new_start) + ".." + std::to_string(region.new_end) +
                               " \u2014 items " + std::to_string(out.retained) + " retained + " +
                               std::to_string(out.fresh) + " fresh");
  return out;
}

std::optional<ReferenceSplice> splice_references(const NodeRef& root, std::string_view text,
                                                 const WalkCapture& capture, const DirtyRegion& region,
                                                 const CompiledRefSpec& ref_table, const DefinitionTables& tables,
                                                 std::span<const DefinitionSpan> targets, uint64_t seed,
                                                 std::string_view path, bool trace) {
  auto violated = [&]() -> std::optional<ReferenceSplice> {
    if (trace) walk_reuse_trace(path, "row split/remap violated \u2014 full reference walk");
    return std::nullopt;
  };
  // Row split.
  Clock::time_point split_started = Clock::now();
  // Built first because each kept reference and sketch needs its definition id translated. A
  // duplicate span among the new definitions ends the splice here.
  auto remap = build_definition_id_remap(capture.definition_spans, tables.spans, region);
  if (!remap) return violated();
  std::vector<PendingRef> before, after;
  for (const CapturedRef& r : capture.refs) {
    Side side = side_of(r.start, r.end, region);
    if (side == Side::Inside) continue;
    if (side == Side::Straddles) return violated();
    auto p = rebase_captured_ref(r, text, side == Side::After ? region.delta : 0, *remap);
    if (!p) return violated();
    (side == Side::Before ? before : after).push_back(std::move(*p));
  }
  std::vector<LocalName> locals_before, locals_after;
  for (const CapturedLocalName& l : capture.local_names) {
    Side side = side_of(l.start, l.end, region);
    if (side == Side::Inside) continue;
    if (side == Side::Straddles) return violated();
    int64_t shift = side == Side::After ? region.delta : 0;
    int64_t s = int64_t{l.start} + shift, e = int64_t{l.end} + shift;
    if (s < 0 || e < 0) return violated();
    (side == Side::Before ? locals_before : locals_after)
        .push_back(LocalName{static_cast<uint64_t>(s), static_cast<uint64_t>(e), std::string(text_of(l.name, text))});
  }
  std::vector<SketchRecord> kept;
  for (const SketchRecord& s : capture.sketches) {
    if (s.definition >= capture.definition_spans.size()) return violated();
    auto [ds, de] = capture.definition_spans[s.definition];
    // Sketches of definitions that overlap the region are dropped, not refused; targets inside the
    // new range are sketched again by the walk below.
    if (!(de <= region.old_start || ds >= region.old_end)) continue;
    auto id = remap_definition_id(*remap, s.definition);
    if (!id) return violated();
    // Just the definition id changes. The sketch itself is reused, so `seed` has to be the one it
    // was made with.
    SketchRecord moved = s;
    moved.definition = *id;
    kept.push_back(moved);
  }
  if (trace) walk_reuse_trace(path, "row split " + std::to_string(elapsed_ms(split_started)) + " ms");

  // Regional walk over the children touching the dirty range.
  Clock::time_point walk_started = Clock::now();
  std::vector<DefinitionSpan> inside;
  // Targets must lie wholly inside the new range, as the regional walk may not see all the tokens
  // of one that reaches outside.
  for (const DefinitionSpan& t : targets)
    if (region.new_start <= t.start && t.end <= region.new_end) inside.push_back(t);
  std::optional<SketchSet> sketches;
  // With no target inside, the walk gets a null pointer and collects no sketches.
  if (!inside.empty()) sketches = new_token_sketches(std::move(inside), seed);
  WalkRows fresh;
  std::vector<DeclFact> facts;
  std::vector<RequestRow> requests;
  for_each_dirty_child(root, region, [&](const NodeRef& child) {
    extract_references(child, root, ref_table, nullptr, tables.spans, tables.records, fresh, facts, requests,
                       sketches ? &*sketches : nullptr);
  });
  // ReferenceSplice has no place for facts or requests, so if the walk yields one, the full walk
  // has to deliver it.
  bool escaped = !facts.empty() || !requests.empty();
  for (const PendingRef& p : fresh.pending) {
    auto [s, e] = span_of(p);
    escaped = escaped || s < region.new_start || e > region.new_end;
  }
  for (const LocalName& l : fresh.locals) escaped = escaped || l.start < region.new_start || l.end > region.new_end;
  if (escaped) {
    if (trace) walk_reuse_trace(path, "splice invariants violated \u2014 full reference walk");
    return std::nullopt;
  }
  ReferenceSplice out;
  out.pending = std::move(before);
  for (PendingRef& p : fresh.pending) out.pending.push_back(std::move(p));
  for (PendingRef& p : after) out.pending.push_back(std::move(p));
  out.locals = std::move(locals_before);
  for (LocalName& l : fresh.locals) out.locals.push_back(std::move(l));
  for (LocalName& l : locals_after) out.locals.push_back(std::move(l));
  out.sketches = std::move(kept);
  if (sketches)
    for (SketchRecord& s : finish_token_sketches(std::move(*sketches))) out.sketches.push_back(s);
  // Kept records from both sides of the region come first and fresh ones last, so ids such as 1,
  // 2, 5 then 3, 4 must be put back in order. The stable sort leaves records of the same
  // definition in their existing order.
  std::stable_sort(out.sketches.begin(), out.sketches.end(),
                   [](const SketchRecord& a, const SketchRecord& b) { return a.definition < b.definition; });
  if (trace) walk_reuse_trace(path, "regional walk+merge " + std::to_string(elapsed_ms(walk_started)) + " ms");
  return out;
}

}  // namespace tembic
