// Query results as Python objects: dicts and lists built straight from the
// native records under the interpreter lock, by one field list per record
// (its keys in their documented order, spans as tuples). The synchronous
// functions and methods convert their results here, and so do their
// awaitable twins when their jobs settle, so both give the same shapes.
//
// Each converter returns a new reference, or null with the Python error set
// and everything it made released; the caller turns that error into
// RuntimeError "serialize record: ..." with raise_serialize_error.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "index/graph_query/session_records.h"
#include "index/search/node_view.h"
#include "index/search/ranked_search.h"
#include "index/search/search_hit.h"
#include "index/tune/tune_report.h"

namespace tembic::py {

PyObject* node_view_to_dict(const NodeView& view);
// Its failure is already the RuntimeError "serialize record: ...".
PyObject* node_views_to_list(const std::vector<NodeView>& views);
PyObject* search_hits_to_list(const std::vector<SearchHit>& hits);
// "fused", "reranked", "encoderStatus", "warmStatus" (the searched
// generation's warm_status lines, empty when every warm file was used).
PyObject* ranked_result_to_dict(const RankedResult& result, const std::optional<std::string>& encoder_status,
                                const std::vector<std::string>& warm_status);
// A list of str.
PyObject* texts_to_list(const std::vector<std::string>& texts);
PyObject* tune_report_to_dict(const TuneReport& report);
PyObject* why_evidence_to_list(const std::vector<WhyEvidence>& rows);
// "outcome" ("no-match", "ambiguous" or "hits"), then "records".
PyObject* related_outcome_to_dict(const RelatedOutcome& outcome);
PyObject* reach_outcome_to_dict(const ReachOutcome& outcome);

// Replaces the pending Python error by RuntimeError "serialize record: "
// followed by the error's text (its type name when the text is empty);
// returns null.
PyObject* raise_serialize_error();
// `made`, or raise_serialize_error() when it is null.
PyObject* serialized(PyObject* made);

}  // namespace tembic::py
