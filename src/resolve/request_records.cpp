/*
 * Links request and emit sites to the routes and channels of the same tree by comparing paths
 * segment by segment. Route names are first compiled into records, and names that do not parse are
 * dropped. The sites are then tested against the records: a request links only when exactly one
 * route fits, while an emit site may link to several channels. The links are sorted and
 * deduplicated before they are counted, so the totals describe distinct links.
 */
#include "resolve/request_records.h"

#include <algorithm>

namespace tembic {

namespace {

// Empty pieces are kept, so "/users" gives "" and "users", while "/users/" gives one more empty
// piece and does not match it. An empty path gives one empty segment.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  while (true) {
    size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool is_parameter_segment(std::string_view s) {
  if (s.starts_with(':') || s.starts_with('*') || s == "+") return true;
  auto wrapped = [s](char open, char close) { return s.size() >= 2 && s.front() == open && s.back() == close; };
  return wrapped('<', '>') || wrapped('[', ']') || wrapped('{', '}');
}

bool segments_match(std::span<const std::string_view> site, const RouteRecord& record) {
  if (site.size() != record.segments.size()) return false;
  for (size_t i = 0; i < site.size(); ++i) {
    const RouteSegment& seg = record.segments[i];
    if (!seg.parameter && seg.text != site[i]) return false;
  }
  return true;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void sort_and_dedupe(std::vector<RequestLink>& links) {
  std::sort(links.begin(), links.end(), [](const RequestLink& a, const RequestLink& b) {
    if (a.source != b.source) return a.source < b.source;
    if (a.target != b.target) return a.target < b.target;
    // The lowest grade sorts first within a source and target pair, and std::unique keeps the
    // first, so a pair graded 85 and 95 stays at 85.
    return a.grade < b.grade;
  });
  links.erase(std::unique(links.begin(), links.end(),
                          [](const RequestLink& a, const RequestLink& b) {
                            return a.source == b.source && a.target == b.target;
                          }),
              links.end());
}

}  // namespace

std::optional<RouteRecord> compile_route_record(const RouteSite& site) {
  size_t blank = site.name.find(' ');
  // A leading blank is refused here because std::all_of would accept the empty method.
  if (blank == std::string::npos || blank == 0) return std::nullopt;
  std::string_view method = std::string_view(site.name).substr(0, blank);
  if (!std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return std::nullopt;
  RouteRecord record;
  record.method = std::string(method);
  record.node = site.node;
  record.exact = true;
  for (std::string_view seg : split_path(std::string_view(site.name).substr(blank + 1))) {
    bool param = is_parameter_segment(seg);
    record.segments.push_back(RouteSegment{param, param ? std::string() : std::string(seg)});
    if (param) record.exact = false;
  }
  return record;
}

std::vector<std::string_view> request_target_segments(std::string_view target) {
  std::string_view path = target;
  if (target.size() > 6 && (target.starts_with("http://") || target.starts_with("https://"))) {
    std::string_view rest = target.substr(target.find("://") + 3);
    size_t slash = rest.find('/');
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  return split_path(path);
}

bool match_event_route(std::string_view method, std::span<const std::string_view> segments, const RouteRecord& record) {
  return method == "EVENT" && record.method == "EVENT" && segments_match(segments, record);
}

RequestLinks build_request_records(std::span<const RouteSite> routes, std::span<const RequestSite> sites) {
  RequestLinks out;
  out.sites = sites.size();
  std::vector<RouteRecord> records;
  for (const RouteSite& r : routes)
    if (auto rec = compile_route_record(r)) records.push_back(std::move(*rec));

  if (records.empty()) {
    out.unmatched = out.sites;
    if (out.sites >= 1)
      out.note = std::to_string(out.sites) +
                 " request/emit sites, but this tree defines no routes or channels \u2014 all external";
    return out;
  }

  // Points into `records`, which no longer grows, so the pointers stay valid.
  std::vector<const RouteRecord*> hits;
  for (const RequestSite& site : sites) {
    std::string method = ascii_upper(site.method);
    std::vector<std::string_view> segments = request_target_segments(site.target);
    hits.clear();
    if (method == "EVENT") {
      for (const RouteRecord& rec : records)
        if (match_event_route(method, segments, rec)) hits.push_back(&rec);
      if (hits.empty()) {
        ++out.unmatched;
        continue;
      }
      for (size_t i = 0; i < hits.size() && i < kEventLinkCap; ++i)
        out.events.push_back(RequestLink{site.source, hits[i]->node, kEventGrade});
      // Counts the site once, not the channels left out: with 20 hits the first 16 in route order
      // are linked and `capped` goes up by one.
      if (hits.size() > kEventLinkCap) ++out.capped;
      continue;
    }
    for (const RouteRecord& rec : records) {
      if (rec.method == "EVENT") continue;
      // A "ROUTE" record accepts any request method; emit sites have already left the loop body
      // above.
      if (rec.method != method && rec.method != "ROUTE") continue;
      if (segments_match(segments, rec)) hits.push_back(&rec);
    }
    if (hits.empty()) {
      ++out.unmatched;
    } else if (hits.size() >= 2) {
      // An exact route gets no preference: "/users/me" fits both "/users/me" and "/users/{id}", so
      // the site is left unlinked.
      ++out.ambiguous;
    } else {
      out.requests.push_back(
          RequestLink{site.source, hits[0]->node, hits[0]->exact ? kRequestGradeExact : kRequestGradeParam});
    }
  }

  sort_and_dedupe(out.requests);
  sort_and_dedupe(out.events);
  // Counts links after duplicates are gone, so together with `unmatched` and `ambiguous` it need
  // not add up to `sites`.
  out.linked = out.requests.size() + out.events.size();
  if (out.linked == 0 && out.sites >= 1)
    out.note = std::to_string(out.sites) + " request/emit sites, none linked (" + std::to_string(out.unmatched) +
               " unmatched, " + std::to_string(out.ambiguous) + " ambiguous)";
  return out;
}

}  // namespace tembic
