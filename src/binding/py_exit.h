// The interpreter's exit as the module's threads meet it.
//
// The interpreter may finalize while native work of the module runs on other
// threads. A thread that takes the interpreter back while it finalizes is
// ended by the interpreter, unwinding through native frames that must not
// see it, and after finalization there is no interpreter left to take. So
// the module registers an exit hook with `atexit` when it is imported; it
// runs on the exiting thread, holding the lock, before finalization begins:
// it marks the interpreter as exiting, raises the stop requests of running
// work, closes the asynchronous pool and, without the lock, waits until no
// thread does native work for the module any more; then it releases the
// Python references those threads left behind.
//
// Every stretch of the module's native work without the lock is counted
// (`enter_native_work` … `leave_native_work`), and while a thread is counted
// it may take the lock: the hook either has not begun or waits for it
// without the lock. Once the hook has run, no other thread takes the lock
// through the module: a Python thread coming back from native work is parked
// for good (it never runs Python again), and a worker of the module drops
// the outcome it would have handed to Python.
#pragma once

#include <Python.h>

#include "base/stop_request.h"

namespace tembic::py {

// Adds the exit hook to `atexit` once per process (lock held): 0, or -1 with
// the error set.
int register_exit_hook();

// Whether the exit hook has run and the calling thread is not the one that
// ran it (the exiting thread goes on using the module as before).
bool exiting_elsewhere();

// Counts the calling thread as doing native work for the module; false, and
// nothing counted, when `exiting_elsewhere()`.
bool enter_native_work();
// Ends the stretch counted by a successful `enter_native_work`.
void leave_native_work();

// Takes the lock back for `state` (given back with PyEval_SaveThread) inside
// a counted stretch, which stays counted until `leave_native_work`: what runs
// Python code meanwhile cannot meet a finalizing interpreter. When
// `exiting_elsewhere()`, ends the stretch and parks the thread for good
// instead, without touching Python.
void restore_or_park(PyThreadState* state);

// Never returns: the calling thread waits for good with every signal
// blocked, holding nothing of Python's.
[[noreturn]] void park_thread_for_good();

// Registers `stop` for the lifetime of the object: the exit hook raises it.
class ExitStop {
 public:
  explicit ExitStop(StopRequest& stop);
  ~ExitStop();
  ExitStop(const ExitStop&) = delete;
  ExitStop& operator=(const ExitStop&) = delete;

 private:
  StopRequest& stop_;
};

// A stop request the exit hook raises, for work that has no request of its
// own (the builds and installs of the awaitables).
const StopRequest* exit_stop_request();

}  // namespace tembic::py
