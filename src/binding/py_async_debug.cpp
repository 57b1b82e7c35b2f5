/*
 * Lets Python code observe the async worker pool and inject failures into it. A probe is a job
 * sent through the same submission and settle path as real awaitables, and its result reports the
 * thread that ran it. Process-wide atomics carry the armed failures: the Python setters store
 * them, and the native take functions consume them, one per hit. A mutex-guarded gate lets held
 * probes keep their workers busy until it is opened, so it has to be closed before such a probe is
 * submitted.
 */
#include "binding/py_async_debug.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "binding/py_args.h"
#include "binding/py_async.h"
#include "binding/py_frame.h"
#include "binding/test_hooks.h"

namespace tembic::py {

namespace {

// Starts still to be refused; counted down to 0 by take_injected_spawn_failure.
std::atomic<int> g_failing_starts{0};
// -1 means no position is armed.
std::atomic<int64_t> g_faulting_position{-1};
std::atomic<uint64_t> g_probes_started{0};

struct ProbeGate {
  std::mutex mu;
  std::condition_variable cv;
  // Open at first, so a probe with hold=True passes straight through until the gate is closed.
  bool open = true;
};

// Never destroyed: a detached worker may still be waiting on the mutex and condition while the
// process runs its static destructors.
ProbeGate& probe_gate() {
  static ProbeGate* gate = new ProbeGate;
  return *gate;
}

struct ProbeOutcome {
  std::string tag;
  uint64_t n = 0;
  std::string thread_name;
  uint64_t stack_size = 0;
};

PyObject* async_probe(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"tag", "fault", "hold"};
  static const Signature kSig = {"_async_probe", kParams, 1};
  PyObject* arg[3] = {nullptr, nullptr, nullptr};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view tag;
  bool fault = false;
  bool hold = false;
  if (!read_text(arg[0], "tag", tag)) return nullptr;
  if (arg[1] != nullptr && !read_bool(arg[1], "fault", fault)) return nullptr;
  if (arg[2] != nullptr && !read_bool(arg[2], "hold", hold)) return nullptr;
  return submit_awaitable([&](LoopFuture refs) {
    // The tag is copied because the view points into the Python str, which the job does not keep
    // alive until a worker runs it.
    auto work = [tag = std::string(tag), fault, hold]() -> Result<ProbeOutcome> {
      // Counted before the gate wait, so a held probe already shows in the started count. Numbers
      // follow the order in which workers begin jobs, not the order of submission.
      ProbeOutcome out{tag, g_probes_started.fetch_add(1), "", 0};
      char name[64] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      out.thread_name = name;
      pthread_attr_t attr;
      // The size stays 0 when the thread's attributes cannot be read.
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        out.stack_size = size;
        pthread_attr_destroy(&attr);
      }
      if (hold) {
        ProbeGate& gate = probe_gate();
        std::unique_lock lock(gate.mu);
        // Gives up after a minute and carries on as if opened, so a gate left closed cannot hold a
        // worker forever.
        gate.cv.wait_for(lock, std::chrono::minutes(1), [&] { return gate.open; });
      }
      // Tested before the tag, so tag "fail" with fault=True ends in the fault exception; without
      // fault it ends in RuntimeError "probe failed".
      if (fault) throw std::logic_error("probe fault in " + out.tag);
      if (tag == "fail") return fail_msg("probe failed");
      return out;
    };
    auto to_py = [](ProbeOutcome&& o) -> PyObject* {
      PyObject* tag = PyUnicode_FromStringAndSize(o.tag.data(), static_cast<Py_ssize_t>(o.tag.size()));
      if (tag == nullptr) return nullptr;
      // "N" hands the reference to `tag` over to the tuple, so it is not released here.
      return Py_BuildValue("(NKsK)", tag, static_cast<unsigned long long>(o.n), o.thread_name.c_str(),
                           static_cast<unsigned long long>(o.stack_size));
    };
    return make_settled_job(std::move(refs), std::move(work), std::move(to_py));
  });
}

PyObject* set_async_probe_gate(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"open"};
  static const Signature kSig = {"_set_async_probe_gate", kParams, 1};
  PyObject* arg[1] = {nullptr};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  bool open = false;
  if (!read_bool(arg[0], "open", open)) return nullptr;
  ProbeGate& gate = probe_gate();
  {
    // Changed under the mutex so that a probe between testing `open` and going to sleep cannot
    // miss the notification.
    std::lock_guard lock(gate.mu);
    gate.open = open;
  }
  gate.cv.notify_all();
  Py_RETURN_NONE;
}

PyObject* async_pool_counts_py(PyObject* /*module*/) {
  auto counts = async_pool_counts();
  // None until the pool exists; begin_awaitable creates it, even before the first job is queued.
  if (!counts) Py_RETURN_NONE;
  return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(counts->size),
                       static_cast<unsigned long long>(counts->started),
                       static_cast<unsigned long long>(counts->idle),
                       static_cast<unsigned long long>(g_probes_started.load()));
}

PyObject* fail_async_worker_starts(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"n"};
  static const Signature kSig = {"_fail_async_worker_starts", kParams, 1};
  PyObject* arg[1] = {nullptr};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  uint64_t n = 0;
  if (!read_u64(arg[0], "n", n)) return nullptr;
  // Capped before the narrowing to int: 5000000000 arms 1000 failures. The store replaces what was
  // armed, so 0 disarms.
  g_failing_starts.store(static_cast<int>(std::min<uint64_t>(n, 1000)));
  Py_RETURN_NONE;
}

PyObject* fault_search_many_query(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"position"};
  static const Signature kSig = {"_fault_search_many_query", kParams, 1};
  PyObject* arg[1] = {nullptr};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  long long position = PyLong_AsLongLong(arg[0]);
  // -1 is both a valid argument and the conversion's error mark; only the pending error tells them
  // apart.
  if (position == -1 && PyErr_Occurred()) return nullptr;
  // Every negative argument disarms: -5 is stored as -1.
  g_faulting_position.store(position < 0 ? -1 : position);
  Py_RETURN_NONE;
}

PyMethodDef kAsyncProbeDef = {"_async_probe", as_args_method<async_probe>(), METH_VARARGS | METH_KEYWORDS,
                              "_async_probe(tag, fault=False, hold=False)\n--\n\n"};
PyMethodDef kSetAsyncProbeGateDef = {"_set_async_probe_gate", as_args_method<set_async_probe_gate>(),
                                     METH_VARARGS | METH_KEYWORDS, "_set_async_probe_gate(open)\n--\n\n"};
PyMethodDef kAsyncPoolCountsDef = {"_async_pool_counts", as_noargs_method<async_pool_counts_py>(), METH_NOARGS,
                                   "_async_pool_counts()\n--\n\n"};
PyMethodDef kFailAsyncWorkerStartsDef = {"_fail_async_worker_starts", as_args_method<fail_async_worker_starts>(),
                                         METH_VARARGS | METH_KEYWORDS, "_fail_async_worker_starts(n)\n--\n\n"};
PyMethodDef kFaultSearchManyQueryDef = {"_fault_search_many_query", as_args_method<fault_search_many_query>(),
                                        METH_VARARGS | METH_KEYWORDS, "_fault_search_many_query(position)\n--\n\n"};

}  // namespace

PyMethodDef* async_probe_def() { return &kAsyncProbeDef; }
PyMethodDef* set_async_probe_gate_def() { return &kSetAsyncProbeGateDef; }
PyMethodDef* async_pool_counts_def() { return &kAsyncPoolCountsDef; }
PyMethodDef* fail_async_worker_starts_def() { return &kFailAsyncWorkerStartsDef; }
PyMethodDef* fault_search_many_query_def() { return &kFaultSearchManyQueryDef; }

// start_worker asks this before it creates a thread. With 2 armed, two calls return EAGAIN and the
// third returns 0. A failed exchange reloads `n`, so concurrent callers never take the same
// failure twice or push the count below 0.
int take_injected_spawn_failure() {
  int n = g_failing_starts.load();
  while (n > 0) {
    if (g_failing_starts.compare_exchange_weak(n, n - 1)) return EAGAIN;
  }
  return 0;
}

// One-shot: with 3 armed, the call for 3 returns true and puts -1 back, so a second call for 3
// returns false. A call for 2 leaves 3 armed, and the exchange lets just one of several threads
// win.
bool take_search_many_fault(uint64_t position) {
  int64_t armed = static_cast<int64_t>(position);
  return g_faulting_position.compare_exchange_strong(armed, -1);
}

}  // namespace tembic::py
