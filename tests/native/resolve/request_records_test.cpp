/*
 * Follows a request from text to link: route names compile to a method and path segments, request
 * targets are split into segments too, and the linker compares the two. A request site links when
 * exactly one route matches, while an emit site may link to several channels. Sites that do not
 * link are counted as unmatched or ambiguous, and a note is written when sites exist but none of
 * them linked.
 */
#include "resolve/request_records.h"

#include <gtest/gtest.h>

namespace tembic {
namespace {

RequestLinks link(std::vector<RouteSite> routes, std::vector<RequestSite> sites) {
  return build_request_records(routes, sites);
}

TEST(RequestRecords, RouteNamesCompileToSegments) {
  auto rec = compile_route_record({7, "GET /users/{id}"});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->method, "GET");
  EXPECT_EQ(rec->node, 7u);
  EXPECT_FALSE(rec->exact);
  // The empty first segment stands for the leading slash; a parameter keeps no text, so its name
  // is lost.
  EXPECT_EQ(rec->segments, (std::vector<RouteSegment>{{false, ""}, {false, "users"}, {true, ""}}));

  auto files = compile_route_record({1, "GET /files/*path"});
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->segments.back().parameter);
  // A trailing slash adds an empty last segment: "", "users", "".
  auto trailing = compile_route_record({1, "POST /users/"});
  ASSERT_TRUE(trailing);
  EXPECT_TRUE(trailing->exact);
  EXPECT_EQ(trailing->segments.size(), 3u);

  // A parameter form must fill the whole segment; one such segment makes the route inexact.
  for (std::string_view p : {":id", "*", "+", "<int:id>", "[slug]", "{id}"})
    EXPECT_FALSE(compile_route_record({1, "GET /" + std::string(p)})->exact) << p;
  // Half-open brackets and a sign after other text stay literal.
  for (std::string_view p : {"{", "id}", "x+", "<", "users"})
    EXPECT_TRUE(compile_route_record({1, "GET /" + std::string(p)})->exact) << p;
  // A name needs an upper-case method of letters, at the very start, and then a path.
  for (std::string_view name : {"get /x", "/x", "GET", " GET /x", "G1T /x"})
    EXPECT_FALSE(compile_route_record({1, std::string(name)})) << name;
}

TEST(RequestRecords, TargetsLoseSchemeHostQueryAndFragment) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(request_target_segments("http://example.invalid:8080/users/42?page=2"), (V{"", "users", "42"}));
  EXPECT_EQ(request_target_segments("https://example.invalid"), (V{"", ""}));
  // The fragment is cut before splitting, so its own slash adds no segment.
  EXPECT_EQ(request_target_segments("/a#frag/b"), (V{"", "a"}));
  EXPECT_EQ(request_target_segments("users/42"), (V{"users", "42"}));
  EXPECT_EQ(request_target_segments("http://"), (V{"", ""}));
  // The scheme test is case-sensitive, so here the text is split as a plain path.
  EXPECT_EQ(request_target_segments("HTTP://h/x"), (V{"HTTP:", "", "h", "x"}));
}

TEST(RequestRecords, RequestSitesLinkWithGrades) {
  // ROUTE accepts any method. The EVENT on the same path must not count for requests, or /health
  // would be ambiguous.
  std::vector<RouteSite> routes{{10, "GET /users/me"}, {11, "GET /users/{id}"}, {12, "ROUTE /health"},
                                {13, "GET /"}, {14, "EVENT /health"}};
  struct Case {
    std::string method, target;
    std::optional<RequestLink> want;
  };
  // A literal match grades 95 and one through a parameter 85. "users/42" fails for want of the
  // leading empty segment, "/users/42/" for having one segment too many.
  for (const Case& c : std::vector<Case>{
           {"DELETE", "/health", RequestLink{1, 12, 95}},
           {"GET", "http://example.invalid/users/42?page=2", RequestLink{1, 11, 85}},
           {"GET", "https://example.invalid", RequestLink{1, 13, 95}},
           {"get", "/users/42", RequestLink{1, 11, 85}},  // methods compare case-insensitively
           {"Delete", "/health", RequestLink{1, 12, 95}},
           {"GET", "users/42", std::nullopt},
           {"GET", "/users/42/", std::nullopt},
           {"POST", "/users/42", std::nullopt},
       }) {
    auto links = link(routes, {{c.method, c.target, 1}});
    if (c.want) {
      EXPECT_EQ(links.requests, std::vector<RequestLink>{*c.want}) << c.method << " " << c.target;
      EXPECT_EQ(links.unmatched, 0u);
    } else {
      EXPECT_TRUE(links.requests.empty()) << c.method << " " << c.target;
      EXPECT_EQ(links.unmatched, 1u);
      EXPECT_EQ(links.note, "1 request/emit sites, none linked (1 unmatched, 0 ambiguous)");
    }
    EXPECT_TRUE(links.events.empty());
  }
}

// A literal route gets no preference over a parameter route that matches too.
TEST(RequestRecords, TwoMatchingRoutesAreAmbiguous) {
  auto links = link({{10, "GET /users/me"}, {11, "GET /users/{id}"}}, {{"GET", "/users/me", 1}});
  EXPECT_TRUE(links.requests.empty());
  EXPECT_EQ(links.ambiguous, 1u);
  EXPECT_EQ(links.unmatched, 0u);
  EXPECT_EQ(links.note, "1 request/emit sites, none linked (0 unmatched, 1 ambiguous)");
}

TEST(RequestRecords, EmitSitesLinkToChannelsOnly) {
  std::vector<RouteSite> routes{{20, "EVENT orders/created"}, {21, "ROUTE orders/created"}, {22, "GET orders/created"}};
  auto links = link(routes, {{"EVENT", "orders/created", 5}, {"GET", "orders/created", 6}});
  EXPECT_EQ(links.events, std::vector<RequestLink>{(RequestLink{5, 20, 90})});
  // The request site matches ROUTE and GET: ambiguous, never the channel.
  EXPECT_TRUE(links.requests.empty());
  EXPECT_EQ(links.ambiguous, 1u);
  EXPECT_EQ(links.linked, 1u);
  // One linked site is enough to suppress the note, even with another ambiguous.
  EXPECT_EQ(links.note, std::nullopt);

  auto none = link({{21, "ROUTE orders/created"}}, {{"EVENT", "orders/created", 5}});
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.unmatched, 1u);
}

// Several channels for one emit are no ambiguity; the links are capped instead.
TEST(RequestRecords, EmitLinksStopAtSixteenChannels) {
  std::vector<RouteSite> routes;
  for (uint64_t i = 0; i < 17; ++i) routes.push_back({100 + i, "EVENT jobs/{kind}"});
  auto links = link(routes, {{"EVENT", "jobs/x", 5}});
  ASSERT_EQ(links.events.size(), 16u);
  // Channels 100 to 115 are kept, and 116 is dropped.
  EXPECT_EQ(links.events.back().target, 115u);
  EXPECT_EQ(links.capped, 1u);
  EXPECT_EQ(links.unmatched, 0u);
}

TEST(RequestRecords, DuplicateLinksCollapse) {
  // Without its query the second target equals the first, so both give 3 to 10. Links come out
  // ordered by source, and linked counts them after duplicates are removed.
  auto links = link({{10, "GET /a"}}, {{"GET", "/a", 3}, {"GET", "/a?x=1", 3}, {"GET", "/a", 2}});
  EXPECT_EQ(links.requests, (std::vector<RequestLink>{{2, 10, 95}, {3, 10, 95}}));
  EXPECT_EQ(links.linked, 2u);
  EXPECT_EQ(links.sites, 3u);
}

TEST(RequestRecords, TreeWithoutRoutesOrSites) {
  // None of these names compiles, which leaves the tree as good as without routes.
  auto no_routes = link({{1, "get /x"}, {2, "/x"}, {3, "GET"}}, {{"GET", "/x", 1}, {"EVENT", "t", 2}});
  EXPECT_EQ(no_routes.unmatched, 2u);
  EXPECT_EQ(no_routes.note, "2 request/emit sites, but this tree defines no routes or channels \u2014 all external");

  auto nothing = link({{1, "GET /x"}}, {});
  EXPECT_EQ(nothing.note, std::nullopt);
  EXPECT_EQ(nothing.sites + nothing.linked + nothing.unmatched + nothing.ambiguous + nothing.capped, 0u);
  EXPECT_EQ(link({}, {}).note, std::nullopt);
}

}  // namespace
}  // namespace tembic
