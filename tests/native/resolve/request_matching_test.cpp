/*
 * Runs request records through the route matcher and checks links, grades and counts as for plain
 * request sites.
 */
#include "resolve/request_matching.h"

#include <gtest/gtest.h>

namespace tembic {
namespace {

TEST(RequestMatching, SpilledRecordsLinkAsSites) {
  std::vector<RouteSite> routes{{40, "POST /orders"}, {41, "EVENT orders/created"}};
  std::vector<RequestRecord> records{{"post", "https://shop.example.invalid/orders", 7, 0, 0},
                                     {"EVENT", "orders/created", 8, 0, 0},
                                     {"GET", "/missing", 9, 0, 0}};
  auto links = match_request_records(routes, records);
  // The method matches despite its case, and the scheme and host are dropped before the paths are
  // compared.
  EXPECT_EQ(links.requests, (std::vector<RequestLink>{{7, 40, 95}}));
  EXPECT_EQ(links.events, (std::vector<RequestLink>{{8, 41, 90}}));
  EXPECT_EQ(links.sites, 3u);
  // Source 9 has no route.
  EXPECT_EQ(links.unmatched, 1u);
  EXPECT_EQ(links.note, std::nullopt);
}

}  // namespace
}  // namespace tembic
