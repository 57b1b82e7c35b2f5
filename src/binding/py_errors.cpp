/*
 * Turns native failures into pending Python exceptions. Error chains are rendered to text,
 * extended with a stack backtrace when that is enabled, and raised as RuntimeError;
 * operating-system error codes are mapped to an exception class with a matching message. Both
 * raising functions return null in every case, so a caller can return their result directly.
 */
#include "binding/py_errors.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/env.h"

namespace tembic::py {

namespace {

// The first line gets no indent because the caller has already written its prefix. With an indent
// of four, "a\nb" becomes "a", a newline, four spaces and "b".
void append_indented(std::string& out, std::string_view message, std::string_view indent) {
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = message.find('\n', start);
    out.append(message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return;
    out += '\n';
    out += indent;
    start = nl + 1;
  }
}

// The class is chosen by hand because OSError picks a subclass by itself only when it is given an
// errno and a message, and here it gets just one text. MemoryError, used for ENOMEM, is not an
// OSError, so an "except OSError" does not catch it.
PyObject* os_error_class(int code) {
  switch (code) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EACCES:
    case EPERM: return PyExc_PermissionError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case EPIPE: return PyExc_BrokenPipeError;
    case EEXIST: return PyExc_FileExistsError;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return PyExc_BlockingIOError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    case EISDIR: return PyExc_IsADirectoryError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    case EINTR: return PyExc_InterruptedError;
    case ENOMEM: return PyExc_MemoryError;
    default: return PyExc_OSError;
  }
}

}  // namespace

std::string render_error_chain(std::string_view context, const std::vector<std::string>& causes) {
  std::string out(context);
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    ";
    append_indented(out, causes.front(), "    ");
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    char number[32];
    // Five columns for the number plus ": " make seven, which matches the seven-space indent of
    // continuation lines. The first cause is numbered 0.
    std::snprintf(number, sizeof number, "\n%5zu: ", i);
    out += number;
    append_indented(out, causes[i], "       ");
  }
  return out;
}

bool backtrace_capture_enabled() {
  // The static is initialised once, even with several threads calling, so later changes to the
  // environment have no effect.
  static const bool enabled = [] {
    std::optional<std::string> v = env_text("TEMBIC_BACKTRACE");
    return v && !v->empty() && *v != "0";
  }();
  return enabled;
}

std::string capture_backtrace_text() {
  constexpr int kMaxFrames = 128;
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  if (count <= 1) return {};
  std::string out = "stack backtrace:";
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "\n%4d: %p", i - 1, frames[i]);
    out += line;
    Dl_info info{};
    // A frame that belongs to no loaded object keeps just its number and address.
    if (::dladdr(frames[i], &info) == 0) continue;
    if (info.dli_sname != nullptr) {
      int status = -1;
      std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                       std::free);
      out += " - ";
      // Demangling fails for plain C names, and the raw symbol is printed then. The demangled
      // buffer comes from malloc, hence the free deleter.
      out += status == 0 && demangled ? demangled.get() : info.dli_sname;
    }
    if (info.dli_fname != nullptr) {
      // Subtracting the load base gives an offset that stays the same wherever the object is
      // loaded: 0x7f0000001234 with base 0x7f0000000000 prints as +0x1234.
      auto offset = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase);
      std::snprintf(line, sizeof line, "+0x%zx", static_cast<size_t>(offset));
      out += "\n             at ";
      out += info.dli_fname;
      out += line;
    }
  }
  return out;
}

void append_backtrace_section(std::string& chain_text, std::string_view backtrace) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  while (!backtrace.empty() && kSpace.find(backtrace.back()) != std::string_view::npos) backtrace.remove_suffix(1);
  if (backtrace.empty()) return;
  chain_text += "\n\n";
  constexpr std::string_view kLower = "stack backtrace:";
  if (backtrace.substr(0, kLower.size()) == kLower) {
    chain_text += 'S';
    chain_text.append(backtrace.substr(1));
  } else {
    chain_text += "Stack backtrace:\n";
    chain_text.append(backtrace);
  }
}

PyObject* error_chain_exception(std::string_view context, const std::vector<std::string>& causes) {
  std::string text = render_error_chain(context, causes);
  // The temporary string lives until the end of this statement, so the view passed to the function
  // stays valid throughout the call.
  if (backtrace_capture_enabled()) append_backtrace_section(text, capture_backtrace_text());
  // With "replace", bytes that are not valid UTF-8 become replacement characters, so a malformed
  // message does not hide the original error behind a decoding error.
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return nullptr;
  PyErr_SetObject(PyExc_RuntimeError, message);
  Py_DECREF(message);
  return nullptr;
}

PyObject* io_error_exception(int code) {
  std::string text = std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
  // strerror gives text in the locale's encoding, so it is decoded that way rather than as UTF-8.
  // In an English locale, code 2 gives "No such file or directory (os error 2)" as a
  // FileNotFoundError.
  PyObject* message = PyUnicode_DecodeLocale(text.c_str(), "surrogateescape");
  if (message == nullptr) return nullptr;
  PyErr_SetObject(os_error_class(code), message);
  Py_DECREF(message);
  return nullptr;
}

}  // namespace tembic::py
