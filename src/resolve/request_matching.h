// The link stage's request matcher: the request records of the spill as
// request sites (an emit site has the method "EVENT" and its topic as path),
// linked to the tree's routes and channels by build_request_records.
#pragma once

#include <span>
#include <vector>

#include "resolve/request_records.h"
#include "resolve/spill_records.h"

namespace tembic {

std::vector<RequestSite> request_sites_of(std::span<const RequestRecord> records);

RequestLinks match_request_records(std::span<const RouteSite> routes, std::span<const RequestRecord> records);

}  // namespace tembic
