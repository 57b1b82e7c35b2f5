#include "binding/py_exit.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/parallel.h"
#include "binding/py_async.h"
#include "binding/py_frame.h"

namespace tembic::py {

namespace {

struct ExitGate {
  std::mutex mu;
  std::condition_variable idle;
  std::atomic<bool> exiting{false};  // set once, under `mu`, after `exiting_thread`
  pthread_t exiting_thread{};
  uint64_t working = 0;  // counted stretches of native work
  std::vector<StopRequest*> stops;
  StopRequest exit_stop;
};

ExitGate& gate() {
  // Never destroyed: threads parked or still ending use it while the process
  // exits.
  static ExitGate* g = new ExitGate;
  return *g;
}

bool exiting_elsewhere_locked(const ExitGate& g) {
  return g.exiting.load(std::memory_order_acquire) && !pthread_equal(g.exiting_thread, pthread_self());
}

// The exit hook (lock held, inside an entry): from here on other threads no
// longer take the interpreter through the module.
PyObject* at_interpreter_exit(PyObject* /*module*/) {
  ExitGate& g = gate();
  {
    std::lock_guard lock(g.mu);
    if (g.exiting.load()) Py_RETURN_NONE;
    g.exiting_thread = pthread_self();
    g.exiting.store(true, std::memory_order_release);
    g.exit_stop.raise();
    for (StopRequest* stop : g.stops) stop->raise();
  }
  // Queued jobs are dropped unrun; their references go now, with the lock.
  close_async_pool();
  PyThreadState* state = PyEval_SaveThread();
  {
    std::unique_lock lock(g.mu);
    g.idle.wait(lock, [&] { return g.working == 0; });
  }
  // No counted work is left, so the pool's workers are idle: they are ended
  // now rather than while the process exits, where one still ending could
  // meet a leak check. A thread that still holds the pool keeps them going.
  (void)par::finish_workers();
  PyEval_RestoreThread(state);
  drain_deferred_releases();
  Py_RETURN_NONE;
}

PyMethodDef kExitHookDef = {"_tembic_at_exit", as_noargs_method<at_interpreter_exit>(), METH_NOARGS, ""};

// A child of fork has only the forking thread, which holds the interpreter
// lock and so is not counted: the parent's counted threads do not exist
// there, and its async pool is its own (made anew on first use). The gate is
// locked across the fork so that no other thread holds it in the child.
void before_fork() { gate().mu.lock(); }
void after_fork_in_parent() { gate().mu.unlock(); }
void after_fork_in_child() {
  ExitGate& g = gate();
  g.working = 0;
  g.stops.clear();  // requests of the parent's threads
  g.mu.unlock();
}

}  // namespace

int register_exit_hook() {
  static bool registered = false;  // guarded by the interpreter lock
  if (registered) return 0;
  PyObject* hook = PyCMethod_New(&kExitHookDef, nullptr, nullptr, nullptr);
  if (hook == nullptr) return -1;
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* done = atexit != nullptr ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(atexit);
  Py_DECREF(hook);
  if (done == nullptr) return -1;
  Py_DECREF(done);
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  registered = true;
  return 0;
}

bool exiting_elsewhere() { return exiting_elsewhere_locked(gate()); }

bool enter_native_work() {
  ExitGate& g = gate();
  std::lock_guard lock(g.mu);
  if (exiting_elsewhere_locked(g)) return false;
  ++g.working;
  return true;
}

void leave_native_work() {
  ExitGate& g = gate();
  {
    std::lock_guard lock(g.mu);
    --g.working;
  }
  g.idle.notify_all();
}

void restore_or_park(PyThreadState* state) {
  ExitGate& g = gate();
  {
    std::unique_lock lock(g.mu);
    if (exiting_elsewhere_locked(g)) {
      --g.working;
      lock.unlock();
      g.idle.notify_all();
      park_thread_for_good();
    }
  }
  // Still counted: the hook has not begun, or waits for this thread without
  // the lock, so the interpreter is not finalizing yet.
  PyEval_RestoreThread(state);
}

void park_thread_for_good() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

ExitStop::ExitStop(StopRequest& stop) : stop_(stop) {
  ExitGate& g = gate();
  std::lock_guard lock(g.mu);
  g.stops.push_back(&stop_);
  if (exiting_elsewhere_locked(g)) stop_.raise();
}

ExitStop::~ExitStop() {
  ExitGate& g = gate();
  std::lock_guard lock(g.mu);
  std::erase(g.stops, &stop_);
}

const StopRequest* exit_stop_request() { return &gate().exit_stop; }

}  // namespace tembic::py
