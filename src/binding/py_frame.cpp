/*
 * Keeps track of when the current thread may touch Python objects and turns escaping C++
 * exceptions into Python errors. EntryScope raises a per-thread count, and DetachedSection zeroes
 * that count while the interpreter lock is given back. py_release_ref reads it to choose between
 * dropping a reference now and queueing it for the next drain. run_interruptible builds on
 * DetachedSection to wait for a worker thread while still serving signals. The remaining helpers
 * create instances, compare objects and report faults, and they expect the lock to be held.
 */
#include "binding/py_frame.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/guarded_thread.h"
#include "binding/py_exit.h"

namespace tembic::py {

namespace {

constexpr const char* kGenericFault = "native code failed without a message";

// Depth of nested entries on this thread: a native body that calls Python code which enters the
// module again brings it from 1 to 2.
thread_local long t_lock_hold_count = 0;

struct DeferredReleases {
  std::mutex mutex;
  std::vector<PyObject*> refs;
  // Lets a drain skip the mutex when nothing is queued; it is changed only with `mutex` held.
  std::atomic<bool> may_hold{false};
};

DeferredReleases& deferred() {
  // Never destroyed: a release may be queued while the process shuts down.
  // Locked across fork, so that a child of fork never finds it held by a
  // thread it does not have.
  static DeferredReleases* list = [] {
    auto* d = new DeferredReleases;
    // pthread_atfork takes plain function pointers, so the lambdas cannot capture `d` and look the
    // list up again.
    pthread_atfork([] { deferred().mutex.lock(); }, [] { deferred().mutex.unlock(); },
                   [] { deferred().mutex.unlock(); });
    return d;
  }();
  return *list;
}

}  // namespace

PyObject* fault_exception_type() {
  // Guarded by the interpreter lock; kept for the life of the process.
  static PyObject* type = nullptr;
  // A failed creation leaves `type` null, so the next call tries again.
  if (type == nullptr)
    type = PyErr_NewExceptionWithDoc("tembic_py.NativeFault",
                                     "An unexpected failure inside the native code of tembic_py.",
                                     PyExc_BaseException, nullptr);
  return type;
}

void set_fault(const char* message) {
  PyObject* type = fault_exception_type();
  if (type == nullptr) return;  // its creation error stays set
  // An empty message also gets the generic text, so a fault does not reach Python blank.
  PyErr_SetString(type, message != nullptr && message[0] != '\0' ? message : kGenericFault);
}

EntryScope::EntryScope() {
  ++t_lock_hold_count;
  drain_deferred_releases();
}

EntryScope::~EntryScope() { --t_lock_hold_count; }

bool lock_held_here() { return t_lock_hold_count > 0; }

// The count is zeroed before the lock goes, so a release made by the native work is queued instead
// of touching a reference count without the lock. Parking comes after PyEval_SaveThread because a
// parked thread that still held the lock would block the exiting one.
DetachedSection::DetachedSection() : saved_count_(t_lock_hold_count) {
  t_lock_hold_count = 0;
  state_ = PyEval_SaveThread();
  if (!enter_native_work()) park_thread_for_good();
}

// The count returns only once the lock is held again, and the drain needs that lock. Leaving comes
// last: dropping references can run Python code, and the exit hook keeps waiting while this thread
// is counted.
DetachedSection::~DetachedSection() {
  restore_or_park(state_);
  t_lock_hold_count = saved_count_;
  drain_deferred_releases();
  leave_native_work();
}

bool DetachedSection::run_signal_handlers() {
  // While the interpreter exits, handlers are for the exiting thread.
  if (exiting_elsewhere()) return true;
  // The thread is still counted from the constructor, so an exit hook that starts after the check
  // above waits for it.
  PyEval_RestoreThread(state_);
  const bool ok = PyErr_CheckSignals() == 0;
  state_ = PyEval_SaveThread();
  return ok;
}

PyObject* runtime_error(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  return nullptr;
}

bool run_interruptible(StopRequest& stop, const std::function<void()>& work) {
  constexpr auto kSignalPoll = std::chrono::milliseconds(50);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool interrupted = false;
  Status<> joined = Unit{};
  // Declared before the detached block, so `stop` remains registered with the exit hook until the
  // worker is joined and the lock is back.
  ExitStop exit_stop(stop);
  {
    DetachedSection detached;
    GuardedThread worker;
    try {
      worker = GuardedThread("tembic-build", [&] {
        // Marks completion from a destructor, so the waiting loop also ends when `work` throws.
        struct MarkDone {
          std::mutex& mu;
          std::condition_variable& cv;
          bool& done;
          ~MarkDone() {
            std::lock_guard lock(mu);
            done = true;
            cv.notify_all();
          }
        } mark{mu, cv, done};
        work();
      });
    } catch (const std::system_error&) {
      // Without a thread of its own the work runs here, uninterruptible.
      work();
    }
    if (worker.joinable()) {
      for (;;) {
        {
          std::unique_lock lock(mu);
          if (cv.wait_for(lock, kSignalPoll, [&] { return done; })) break;
        }
        // After the first raising handler no more handlers run, which leaves its exception in
        // place; the loop then only waits for `done`.
        if (!interrupted && !detached.run_signal_handlers()) {
          interrupted = true;
          stop.raise();
        }
      }
      joined = worker.join();
    }
  }
  // A failed join result carries the worker's failure across to this thread, where it is thrown
  // with the lock held.
  if (!joined) {
    // The interrupt, if any, yields to the fault.
    if (interrupted) PyErr_Clear();
    throw Fault(joined.error().message);
  }
  return !interrupted;
}

void py_release_ref(PyObject* obj) {
  if (obj == nullptr) return;
  // Once the interpreter exits, a thread other than the exiting one may be
  // unwinding out of an entry without the lock: its releases wait.
  if (lock_held_here() && !exiting_elsewhere()) {
    Py_DECREF(obj);
    return;
  }
  DeferredReleases& d = deferred();
  std::lock_guard<std::mutex> guard(d.mutex);
  d.refs.push_back(obj);
  d.may_hold.store(true, std::memory_order_release);
}

void drain_deferred_releases() {
  DeferredReleases& d = deferred();
  if (!d.may_hold.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> taken;
  {
    std::lock_guard<std::mutex> guard(d.mutex);
    // The queue is emptied under the mutex but released outside it: Py_DECREF may run finalizers
    // that enter the module and drain again, which would lock this non-recursive mutex twice.
    taken.swap(d.refs);
    d.may_hold.store(false, std::memory_order_release);
  }
  for (PyObject* obj : taken) Py_DECREF(obj);
}

PyObject* py_trampoline_args(ArgsBody body, PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_entry<PyObject*>(nullptr, [&] { return body(self, args, kwargs); });
}

PyObject* py_trampoline_noargs(NoArgsBody body, PyObject* self) {
  return run_entry<PyObject*>(nullptr, [&] { return body(self); });
}

void py_trampoline_dealloc(void (*release)(PyObject*), PyObject* self) {
  // Deallocation may run while an exception propagates: keep it.
  PyObject *type, *value, *tb;
  // Fetched before EntryScope, whose drain can itself run Python code, and restored after the
  // scope has closed.
  PyErr_Fetch(&type, &value, &tb);
  {
    EntryScope scope;
    try {
      release(self);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      set_fault(e.what());
      PyErr_WriteUnraisable(nullptr);
    } catch (...) {
      set_fault(nullptr);
      PyErr_WriteUnraisable(nullptr);
    }
  }
  PyErr_Restore(type, value, tb);
}

PyObject* alloc_class_instance(PyTypeObject* type) {
  auto base_new = reinterpret_cast<newfunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_new));
  // Handles a null slot as an ordinary TypeError for the caller to return.
  if (base_new == nullptr) {
    PyErr_SetString(PyExc_TypeError, "base type without tp_new");
    return nullptr;
  }
  PyObject* empty = PyTuple_New(0);
  if (empty == nullptr) return nullptr;
  PyObject* obj = base_new(type, empty, nullptr);
  Py_DECREF(empty);
  return obj;
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
  return run_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* qualname = PyType_GetQualName(type);
    if (qualname == nullptr) return nullptr;
    // For the type BuildReport the text reads "cannot create 'builtins.BuildReport' instances".
    PyErr_Format(PyExc_TypeError, "cannot create 'builtins.%U' instances", qualname);
    Py_DECREF(qualname);
    return nullptr;
  });
}

int py_rich_compare_eq(PyObject* a, PyObject* b) {
  // PyObject_RichCompareBool would treat identical objects as equal; this call asks `__eq__` even
  // then, so a NaN compared with itself gives 0.
  PyObject* result = PyObject_RichCompare(a, b, Py_EQ);
  if (result == nullptr) return -1;
  int truth = PyObject_IsTrue(result);
  Py_DECREF(result);
  return truth;
}

void check_compare_op(int op) {
  // Python's codes run from Py_LT, 0, to Py_GE, 5; so 5 passes while 6 and -1 are faults.
  if (op < 0 || op > 5) throw Fault("invalid compareop");
}

PyObject* owned_or_fault(PyObject* made) {
  if (made != nullptr) return made;
  // Reports and clears the Python error first, since the entry frame will set the fault exception
  // in its place.
  PyErr_WriteUnraisable(nullptr);
  throw Fault("PyObject pointer is null");
}

PyTypeObject* type_object_or_fault(PyTypeObject* (*get)(), const char* name) {
  PyTypeObject* type = get();
  if (type != nullptr) return type;
  PyErr_Print();
  throw Fault(std::string("An error occurred while initializing class ") + name);
}

std::string type_name_of(PyObject* obj) {
  PyObject* name = PyType_GetName(Py_TYPE(obj));
  if (name == nullptr) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &len);
  // Copied before `name` is released, because the UTF-8 buffer belongs to that object. Both
  // fallbacks clear the error, so building a message leaves no new exception behind.
  std::string out = utf8 != nullptr ? std::string(utf8, static_cast<size_t>(len)) : std::string("object");
  if (utf8 == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

}  // namespace tembic::py
