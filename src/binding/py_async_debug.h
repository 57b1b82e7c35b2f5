// Internal functions of the module for the tests of the asynchronous bridge;
// not part of the module's API (not in __all__, no stub).
//
// _async_probe(tag, fault=False, hold=False): an awaitable whose job yields
// (tag, n, thread name as the system reports it, the thread's stack size), n
// counting the probe jobs the process has started, from 0; with hold it first waits for the probe
// gate to open (at most a minute, so a broken test cannot hang a worker for
// ever); with fault its work throws a native exception instead.
// _set_async_probe_gate(open): closes or opens the gate.
// _async_pool_counts(): (size, started, idle) of the pool and the number of
// probe jobs started, or None before the pool exists.
// _fail_async_worker_starts(n): the next n worker starts fail with EAGAIN.
// _fault_search_many_query(position): the next search_many job at that
// position throws a native exception; a negative position disarms.
#pragma once

#include <Python.h>

namespace tembic::py {

PyMethodDef* async_probe_def();
PyMethodDef* set_async_probe_gate_def();
PyMethodDef* async_pool_counts_def();
PyMethodDef* fail_async_worker_starts_def();
PyMethodDef* fault_search_many_query_def();

}  // namespace tembic::py
