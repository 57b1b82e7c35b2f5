// The call path shared by every function, method, getter and slot of the
// module: the entry frame (lock-hold counter, deferred releases, fault trap),
// the fault exception, instance allocation and equality through Python.
//
// Bodies report an expected failure by setting a Python exception and
// returning their error value (null, -1). Any C++ exception escaping a body is
// a fault: the frame turns it into the fault exception, which derives from
// BaseException, so no C++ exception ever unwinds into the interpreter.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/stop_request.h"

namespace tembic::py {

// An unexpected failure of native code; its text becomes the fault message.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sets RuntimeError with `message` (UTF-8); returns null, a body's error value.
PyObject* runtime_error(const std::string& message);

// The fault exception class (created once per process; borrowed), or null with
// the creation error set.
PyObject* fault_exception_type();
// Sets the fault exception with `message` (the generic text when null).
void set_fault(const char* message);

// Raised counter of module entries on this thread while it holds the lock.
struct EntryScope {
  EntryScope();
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

// Whether this thread is inside a module entry holding the interpreter lock.
bool lock_held_here();

// Gives the interpreter lock back for the lifetime of the object (the thread's
// counter is saved and zeroed) and takes it again after, draining releases.
// Once the interpreter is exiting (py_exit.h) a thread other than the exiting
// one is parked for good instead of taking the lock back, and one that gets
// here then is parked at once.
class DetachedSection {
 public:
  DetachedSection();
  ~DetachedSection();
  DetachedSection(const DetachedSection&) = delete;
  DetachedSection& operator=(const DetachedSection&) = delete;

  // Takes the lock back for a moment to run the pending signal handlers;
  // false when one raised (KeyboardInterrupt after Ctrl-C), with that
  // exception left set. Handlers run only on the main thread.
  bool run_signal_handlers();

 private:
  PyThreadState* state_;
  long saved_count_;
};

// Runs `work` on a thread of its own while this thread, which holds the lock
// inside an entry, gives the lock back and waits, taking it every 50 ms to
// run the pending signal handlers. When a handler raises, `stop` is raised
// and the wait goes on until `work` has ended (it is expected to end soon);
// then false is returned with that exception set. True when `work` ran to its
// end with no handler raising. The interpreter's exit raises `stop` too. A
// failure of `work` is a fault. When no thread can be started, `work` runs on
// this thread, without the lock and uninterruptible.
bool run_interruptible(StopRequest& stop, const std::function<void()>& work);

// Releases one reference: at once when this thread may touch Python objects,
// otherwise queued for the next entry or re-acquisition of the lock.
void py_release_ref(PyObject* obj);
// Releases every queued reference (lock held).
void drain_deferred_releases();

// Runs `body` inside the entry frame. `body()` returns R; on an expected
// failure it sets a Python exception and returns `on_error`. The unwind by
// which the interpreter ends a thread while it finalizes passes through.
template <class R, class F>
R run_entry(R on_error, F&& body) {
  EntryScope scope;
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    set_fault(e.what());
  } catch (...) {
    set_fault(nullptr);
  }
  return on_error;
}

using ArgsBody = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwargs);
using NoArgsBody = PyObject* (*)(PyObject* self);

PyObject* py_trampoline_args(ArgsBody body, PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* py_trampoline_noargs(NoArgsBody body, PyObject* self);
// Deallocation frame: runs `release` (which frees the record and the memory),
// keeping any pending exception and reporting a fault as unraisable.
void py_trampoline_dealloc(void (*release)(PyObject*), PyObject* self);

// Method table entries bound to a body at compile time.
template <ArgsBody B>
PyObject* args_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_trampoline_args(B, self, args, kwargs);
}
template <NoArgsBody B>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) {
  return py_trampoline_noargs(B, self);
}

template <ArgsBody B>
PyCFunction as_args_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&args_entry<B>));
}
template <NoArgsBody B>
PyCFunction as_noargs_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noargs_entry<B>));
}

// A new, empty instance of one of the module's classes, made through the base
// object type's creation slot; null with the Python error set.
PyObject* alloc_class_instance(PyTypeObject* type);

// The creation slot of classes without a constructor: raises TypeError
// "cannot create '{module}.{qualname}' instances".
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Truth of `a == b` through Python's full comparison protocol: 1, 0, or -1
// with the error set.
int py_rich_compare_eq(PyObject* a, PyObject* b);

// Fails the call with the fault "invalid compareop" for a code above 5.
void check_compare_op(int op);

// Takes ownership of a freshly made primitive object (text, integer, tuple);
// a null one is written as unraisable and becomes the fault
// "PyObject pointer is null".
PyObject* owned_or_fault(PyObject* made);

// The type object of a class, created on first use by `make`. Inside a call a
// failure is printed and becomes the fault "An error occurred while
// initializing class {name}".
PyTypeObject* type_object_or_fault(PyTypeObject* (*get)(), const char* name);

// Type names for messages: `__name__` of the object's type.
std::string type_name_of(PyObject* obj);

}  // namespace tembic::py
