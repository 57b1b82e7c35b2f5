// The link's argument bindings as the rows of "dataflow.bin": the full
// build's save stage and the fast paths' surgeries write them alike.
#pragma once

#include <vector>

#include "kg/dataflow_file.h"
#include "resolve/call_arguments.h"

namespace tembic {

// The link's argument bindings as rows of "dataflow.bin", in binding order.
std::vector<DataflowRow> dataflow_rows_of(std::vector<ArgumentBinding> bindings);

}  // namespace tembic
