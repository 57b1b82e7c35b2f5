/*
 * Converts argument bindings to dataflow rows one for one, moving each expression text out of the
 * by-value input rather than copying it.
 */
#include "index/build_common/stages/dataflow_rows.h"

namespace tembic {

std::vector<DataflowRow> dataflow_rows_of(std::vector<ArgumentBinding> bindings) {
  std::vector<DataflowRow> rows;
  rows.reserve(bindings.size());
  for (ArgumentBinding& b : bindings)
    rows.push_back(DataflowRow{b.caller, b.callee, b.span_start, b.span_end, b.position, b.parameter, b.kind,
                               std::move(b.expression)});
  return rows;
}

}  // namespace tembic
