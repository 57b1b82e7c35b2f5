// Request records: links from the request and emit sites of a tree to the
// routes ("GET /users/{id}", "ROUTE /health") and channels ("EVENT topic")
// of the same tree, with a grade per link and counts of what stayed
// unlinked. Pure: it reads its inputs only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tembic {

// One route or channel node, named "<METHOD> <path>".
struct RouteSite {
  uint64_t node = 0;
  std::string name;
};

// One request site (method and URL or path) or emit site (method "EVENT",
// target the topic), in the node `source` that contains it.
struct RequestSite {
  std::string method;
  std::string target;
  uint64_t source = 0;
};

// A path segment of a route: a literal text, or a parameter that matches
// any one segment.
struct RouteSegment {
  bool parameter = false;
  std::string text;  // empty for a parameter

  friend bool operator==(const RouteSegment&, const RouteSegment&) = default;
};

struct RouteRecord {
  std::vector<RouteSegment> segments;
  std::string method;  // one or more of A to Z
  uint64_t node = 0;
  bool exact = false;  // no parameter segment
};

struct RequestLink {
  uint64_t source = 0;
  uint64_t target = 0;
  uint8_t grade = 0;

  friend bool operator==(const RequestLink&, const RequestLink&) = default;
};

struct RequestLinks {
  std::vector<RequestLink> requests;  // request sites to routes
  std::vector<RequestLink> events;    // emit sites to channels
  std::optional<std::string> note;    // for the build output
  uint64_t sites = 0;
  uint64_t linked = 0;
  uint64_t unmatched = 0;
  uint64_t ambiguous = 0;
  uint64_t capped = 0;
};

inline constexpr uint8_t kRequestGradeExact = 95;
inline constexpr uint8_t kRequestGradeParam = 85;
inline constexpr uint8_t kEventGrade = 90;
// An emit site links to at most this many channels.
inline constexpr size_t kEventLinkCap = 16;

// The record of a route site: nothing unless the name is a method of capital
// letters, one blank, and a path.
std::optional<RouteRecord> compile_route_record(const RouteSite& site);

// The segments of a site's target: a scheme and host are dropped from
// "http://" and "https://" URLs, the query and fragment are cut, and the
// path is split at every "/" (empty pieces kept). Views into `target`.
std::vector<std::string_view> request_target_segments(std::string_view target);

// Whether an emit site (its method upper-cased) matches a channel record.
bool match_event_route(std::string_view method, std::span<const std::string_view> segments, const RouteRecord& record);

// Links every site to the routes and channels it matches. Methods of sites
// are compared with the records' case-insensitively (records are upper case).
RequestLinks build_request_records(std::span<const RouteSite> routes, std::span<const RequestSite> sites);

}  // namespace tembic
