#include "binding/py_async.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "base/channel.h"
#include "base/env.h"
#include "base/fork_child.h"
#include "base/guarded_thread.h"
#include "binding/py_args.h"
#include "binding/py_exit.h"
#include "binding/test_hooks.h"

namespace tembic::py {

namespace {

// A mistyped TEMBIC_ASYNC_WORKERS must not let one batch start tens of
// thousands of threads.
constexpr uint64_t kMaxPoolSize = 4096;
constexpr size_t kWorkerStack = size_t{2} << 20;

struct AsyncPool {
  AsyncPool() : size(async_pool_size()) {
    auto [tx, rx] = unbounded<AsyncJobPtr>();
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  Sender<AsyncJobPtr> sender;
  Receiver<AsyncJobPtr> receiver;
  uint64_t size = 0;
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> idle{0};
  bool closed = false;  // by the interpreter's exit; guarded by the interpreter lock
};

// Made on first use and never destroyed, as workers wait on it until the
// process ends. A child of fork makes its own: the parent's workers, which
// the copied counts and queue describe, do not exist there.
ForkFresh<AsyncPool> g_pool;

AsyncPool& async_pool() { return g_pool.get(); }

struct WorkerStart {
  std::string name;
  Receiver<AsyncJobPtr> receiver;
  AsyncPool* pool;
  PyInterpreterState* interpreter;
  std::promise<void> state_made;
};

// A worker keeps one interpreter thread state from its start to its end, so
// settling an outcome only takes the interpreter lock. The state is made
// while the thread that starts the worker holds that lock and waits, so no
// fork from Python runs meanwhile: making it takes the interpreter's list of
// thread states without the interpreter lock, and a child forked while
// another thread held that list waited for it forever (the interpreter
// clears a child's threads before it makes the list's lock anew). Made for
// each settle, as before, such a moment came many times a second.
class KeptThreadState {
 public:
  // The worker is counted, so the interpreter is not finalizing; after the
  // exit hook began, the worker only drains its queue and keeps no state.
  explicit KeptThreadState(PyInterpreterState* interpreter) {
    // Bound to this thread, so the settles' PyGILState_Ensure takes it up.
    if (!exiting_elsewhere()) state_ = PyThreadState_New(interpreter);
  }
  // Still counted: the exit hook waits without the interpreter lock. The
  // release ends the state's one hold, so it is cleared and deleted.
  ~KeptThreadState() {
    if (state_ == nullptr) return;
    PyEval_RestoreThread(state_);
    PyGILState_Release(PyGILState_UNLOCKED);
  }
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

 private:
  PyThreadState* state_ = nullptr;
};

// A worker is native work of the module from its start to its end: the
// interpreter's exit waits for it once the pool is closed.
struct CountedWorker {
  ~CountedWorker() { leave_native_work(); }
};

void* async_worker_loop(void* arg) {
  CountedWorker counted;
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  set_current_thread_name(start->name);
  Receiver<AsyncJobPtr> receiver = std::move(start->receiver);
  AsyncPool& pool = *start->pool;
  KeptThreadState kept(start->interpreter);
  start->state_made.set_value();
  start.reset();
  for (;;) {
    pool.idle.fetch_add(1);
    std::optional<AsyncJobPtr> job = receiver.recv();
    pool.idle.fetch_sub(1);
    if (!job) return nullptr;
    // Jobs settle their own faults; whatever still escapes ends the job, not
    // the worker. Once the interpreter exits, a job taken is dropped unrun.
    if (!exiting_elsewhere()) {
      try {
        (*job)->run();
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
      }
    }
    job->reset();
  }
}

// Starts worker number `n`; 0 or the system error code.
int start_worker(AsyncPool& pool, uint64_t n) {
  if (int injected = take_injected_spawn_failure(); injected != 0) return injected;
  if (!enter_native_work()) return 0;  // the interpreter exits: no worker now
  auto start = std::make_unique<WorkerStart>(
      WorkerStart{"tembic-async-" + std::to_string(n), pool.receiver, &pool, PyInterpreterState_Get(), {}});
  std::future<void> state_made = start->state_made.get_future();
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    leave_native_work();
    return rc;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, async_worker_loop, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    leave_native_work();
    return rc;
  }
  start.release();  // the thread owns it now, and its count
  state_made.wait();
  return 0;
}

PyObject* call_method(PyObject* obj, const char* name, PyObject* args) {
  if (args == nullptr) return nullptr;
  PyObject* method = PyObject_GetAttrString(obj, name);
  PyObject* result = method != nullptr ? PyObject_CallObject(method, args) : nullptr;
  Py_XDECREF(method);
  Py_DECREF(args);
  return result;
}

// The exception object of the pending error (the error is cleared); null
// when none could be had.
PyObject* take_exception_object() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

PyObject* exception_of(PyObject* type, const std::string& message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return nullptr;
  PyObject* exc = PyObject_CallFunctionObjArgs(type, text, nullptr);
  Py_DECREF(text);
  return exc;
}

// _tembic_resolve(future, value, is_error): settles the future on the loop's
// thread unless it was cancelled meanwhile.
PyObject* resolve_future(PyObject* /*capsule*/, PyObject* args, PyObject* /*kwargs*/) {
  PyObject* future = PyTuple_GetItem(args, 0);
  PyObject* value = future != nullptr ? PyTuple_GetItem(args, 1) : nullptr;
  PyObject* flag = value != nullptr ? PyTuple_GetItem(args, 2) : nullptr;
  if (flag == nullptr) return nullptr;
  bool is_error = false;
  if (!to_bool(flag, is_error)) return nullptr;
  PyObject* cancelled = call_method(future, "cancelled", PyTuple_New(0));
  if (cancelled == nullptr) return nullptr;
  bool is_cancelled = false;
  const bool read = to_bool(cancelled, is_cancelled);
  Py_DECREF(cancelled);
  if (!read) return nullptr;
  if (is_cancelled) Py_RETURN_NONE;
  PyObject* done = call_method(future, is_error ? "set_exception" : "set_result", PyTuple_Pack(1, value));
  if (done == nullptr) return nullptr;
  Py_DECREF(done);
  Py_RETURN_NONE;
}

PyMethodDef kResolveDef = {"_tembic_resolve", as_args_method<resolve_future>(), METH_VARARGS | METH_KEYWORDS, ""};

}  // namespace

uint64_t async_pool_size() {
  const unsigned processors = std::thread::hardware_concurrency();
  const uint64_t fallback = processors == 0 ? 32 : uint64_t{8} * processors;
  return std::min(env_u64_or_default("TEMBIC_ASYNC_WORKERS", fallback), kMaxPoolSize);
}

void submit_async_job(AsyncJobPtr job) {
  AsyncPool& pool = async_pool();
  // The interpreter exits: the job is dropped and its future never settles.
  if (pool.closed) return;
  // Sampled before the send: read after it, the idle count may already show
  // the waiting worker taking this very job, and a thread would be started
  // for nothing.
  const bool worker_waiting = pool.idle.load() != 0;
  if (pool.sender.send(std::move(job)) != SendStatus::Ok) throw Fault("tembic async pool channel closed");
  if (worker_waiting) return;
  for (;;) {
    uint64_t s = pool.started.load();
    if (s >= pool.size) return;
    if (!pool.started.compare_exchange_weak(s, s + 1)) continue;
    if (int rc = start_worker(pool, s); rc != 0) {
      // The place goes back, so a later submission can start this worker.
      pool.started.fetch_sub(1);
      throw Fault("spawn tembic async worker: " + std::string(std::strerror(rc)) + " (os error " +
                  std::to_string(rc) + ")");
    }
    return;
  }
}

void close_async_pool() {
  AsyncPool* pool = g_pool.find();
  if (pool == nullptr || pool->closed) return;
  pool->closed = true;
  pool->sender.close();
  // Workers end once the queue is empty; what they have not taken goes here.
  for (;;) {
    std::optional<AsyncJobPtr> job;
    if (pool->receiver.try_recv(job) != RecvStatus::Ok) break;
    job->reset();
  }
}

std::optional<AsyncPoolCounts> async_pool_counts() {
  AsyncPool* pool = g_pool.find();
  if (pool == nullptr) return std::nullopt;
  return AsyncPoolCounts{pool->size, pool->started.load(), pool->idle.load()};
}

PyObject* begin_awaitable(LoopFuture& refs) {
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio == nullptr) return nullptr;
  PyObject* loop = call_method(asyncio, "get_running_loop", PyTuple_New(0));
  Py_DECREF(asyncio);
  if (loop == nullptr) return nullptr;
  PyObject* future = call_method(loop, "create_future", PyTuple_New(0));
  if (future == nullptr) {
    Py_DECREF(loop);
    return nullptr;
  }
  async_pool();
  Py_INCREF(future);
  refs.loop = DeferredRef(loop);
  refs.future = DeferredRef(future);
  return future;
}

PyObject* resolve_closure() {
  // Filled under the interpreter lock; kept for the life of the process.
  static PyObject* cached = nullptr;
  if (cached == nullptr) {
    PyObject* capsule = PyCapsule_New(&kResolveDef, "tembic_py._tembic_resolve", nullptr);
    if (capsule == nullptr) return nullptr;
    PyObject* fn = PyCMethod_New(&kResolveDef, capsule, nullptr, nullptr);
    Py_DECREF(capsule);
    if (fn == nullptr) return nullptr;
    if (cached == nullptr)
      cached = fn;
    else
      Py_DECREF(fn);
  }
  Py_INCREF(cached);
  return cached;
}

bool schedule_future_settle(PyObject* loop, PyObject* resolve, PyObject* future, PyObject* value, bool is_error) {
  PyObject* args = PyTuple_Pack(4, resolve, future, value, is_error ? Py_True : Py_False);
  Py_DECREF(resolve);
  Py_DECREF(value);
  PyObject* handle = call_method(loop, "call_soon_threadsafe", args);
  if (handle == nullptr) return false;
  Py_DECREF(handle);
  return true;
}

bool future_set_result(PyObject* future, PyObject* value) {
  PyObject* done = call_method(future, "set_result", PyTuple_Pack(1, value));
  Py_XDECREF(done);
  return done != nullptr;
}

bool future_set_exception(PyObject* future, const std::string& message) {
  PyObject* exc = new_runtime_error(message);
  if (exc == nullptr) return false;
  PyObject* done = call_method(future, "set_exception", PyTuple_Pack(1, exc));
  Py_DECREF(exc);
  Py_XDECREF(done);
  return done != nullptr;
}

PyObject* new_runtime_error(const std::string& message) { return exception_of(PyExc_RuntimeError, message); }

PyObject* new_fault_exception(const std::string& message) {
  set_fault(message.c_str());
  return take_exception_object();
}

void settle_on_loop(const LoopFuture& refs, const std::function<PyObject*(bool& is_error)>& make_value) {
  // The worker is counted as native work, so the interpreter is not
  // finalizing while it holds the lock; once it exits, the outcome is dropped.
  if (exiting_elsewhere()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  {
    EntryScope scope;
    try {
      if (PyObject* resolve = resolve_closure(); resolve == nullptr) {
        PyErr_Clear();
      } else {
        bool is_error = false;
        PyObject* value = nullptr;
        try {
          value = make_value(is_error);
        } catch (abi::__forced_unwind&) {
          Py_DECREF(resolve);
          throw;
        } catch (const std::exception& e) {
          PyErr_Clear();
          value = new_fault_exception(e.what());
        } catch (...) {
          PyErr_Clear();
          value = new_fault_exception("");
        }
        if (value == nullptr) {
          value = take_exception_object();
          is_error = true;
        }
        if (value == nullptr) {
          Py_DECREF(resolve);
        } else if (!schedule_future_settle(refs.loop.get(), resolve, refs.future.get(), value, is_error)) {
          // A closed loop refuses the callback: the outcome is dropped.
          PyErr_Clear();
        }
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      PyErr_Clear();
    }
  }
  PyGILState_Release(gil);
}

}  // namespace tembic::py
