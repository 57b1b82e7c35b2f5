/*
 * Turns spilled request records into request sites, one per record in the same order, and hands
 * them with the routes to build_request_records, which does the matching.
 */
#include "resolve/request_matching.h"

namespace tembic {

std::vector<RequestSite> request_sites_of(std::span<const RequestRecord> records) {
  std::vector<RequestSite> sites;
  sites.reserve(records.size());
  for (const RequestRecord& r : records) sites.push_back(RequestSite{r.method, r.path, r.node});
  return sites;
}

RequestLinks match_request_records(std::span<const RouteSite> routes, std::span<const RequestRecord> records) {
  std::vector<RequestSite> sites = request_sites_of(records);
  return build_request_records(routes, sites);
}

}  // namespace tembic
