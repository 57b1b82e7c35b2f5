// Query results as Python objects, by two routes that walk one field list
// per record (its keys in their documented order and how each value is
// read), so the routes cannot differ in which fields they write.
//
// The direct route runs with the interpreter lock held and builds dicts and
// lists straight from the native records, keys in their documented order and
// spans as tuples. Each converter returns a new reference, or null with the
// Python error set and everything it made released; the caller turns that
// error into RuntimeError "serialize record: ..." with raise_serialize_error.
//
// The JSON route runs without the lock (on worker threads): it builds JSON
// values, whose objects keep their members sorted by the bytes of the keys,
// with spans as two-element arrays and a non-finite score as null; json_to_py
// later turns such a value into Python objects under the lock. Converters
// named "into" consume their input.
#pragma once

#include <Python.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/graph_query/session_records.h"
#include "index/search/node_view.h"
#include "index/search/ranked_search.h"
#include "index/search/search_hit.h"
#include "index/tune/tune_report.h"

namespace tembic::py {

// ---- direct route -------------------------------------------------------

PyObject* node_view_to_dict(const NodeView& view);
// Its failure is already the RuntimeError "serialize record: ...".
PyObject* node_views_to_list(const std::vector<NodeView>& views);
PyObject* search_hits_to_list(const std::vector<SearchHit>& hits);
// "fused", "reranked", "encoderStatus".
PyObject* ranked_result_to_dict(const RankedResult& result, const std::optional<std::string>& encoder_status);
PyObject* tune_report_to_dict(const TuneReport& report);
PyObject* why_evidence_to_list(const std::vector<WhyEvidence>& rows);
// "outcome" ("no-match", "ambiguous" or "hits"), then "records".
PyObject* related_outcome_to_dict(const RelatedOutcome& outcome);
PyObject* reach_outcome_to_dict(const ReachOutcome& outcome);

// Replaces the pending Python error by RuntimeError "serialize record: "
// followed by the error's text (its type name when the text is empty);
// returns null.
PyObject* raise_serialize_error();

// ---- JSON route (no interpreter lock needed) ----------------------------

nlohmann::json node_view_to_json(const NodeView& view);
nlohmann::json search_hits_into_json(std::vector<SearchHit>&& hits);
nlohmann::json node_views_into_json(std::vector<NodeView>&& views);
nlohmann::json ranked_result_into_json(RankedResult&& result, std::optional<std::string> encoder_status);
nlohmann::json tune_report_to_json(const TuneReport& report);
nlohmann::json why_evidence_to_json(const std::vector<WhyEvidence>& rows);
nlohmann::json related_outcome_into_json(RelatedOutcome&& outcome);
nlohmann::json reach_outcome_into_json(ReachOutcome&& outcome);

// The Python form of a JSON value (lock held): null None, booleans bool,
// integers int, other numbers float, strings str, arrays lists, objects
// dicts in the object's key order. Null with the Python error set.
PyObject* json_to_py(const nlohmann::json& value);
PyObject* json_array_to_py(const nlohmann::json& array);
// A job's JSON result as Python objects, freeing the value; a failure is
// already the RuntimeError "serialize record: ...".
PyObject* json_value_into_py(nlohmann::json&& value);

// ---- failure injection for the tests ------------------------------------

// From now on, the `n`-th creation or insertion of a Python object by the
// converters above (0 the next) fails as the interpreter's allocation
// failure does; a negative `n` disarms. Touched only under the lock.
void fail_record_object_after(int64_t n);

}  // namespace tembic::py
