// Native errors raised as Python exceptions: an error chain as RuntimeError
// with its "Caused by:" lines, and an operating-system error as the OSError
// subclass of its kind.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

namespace tembic::py {

// The chain text: `context`, then, when there are causes, a blank line,
// "Caused by:" and one line per cause, outermost first: four spaces and the
// message for a single cause; for several, the position right-aligned in five
// characters, ": " and the message. Continuation lines of a message are
// indented by four (single cause) or seven spaces.
std::string render_error_chain(std::string_view context, const std::vector<std::string>& causes);

// Whether chain texts end with a stack backtrace of the failing thread:
// TEMBIC_BACKTRACE set to anything but "" or "0". Read once per process, at
// the first call.
bool backtrace_capture_enabled();

// The calling thread's stack as text, "stack backtrace:" and one numbered line
// per frame (address, object file and offset, and the symbol when the dynamic
// symbol table names it; the module's own functions are hidden there, so they
// show as offsets into the module). Empty when no frame could be read.
std::string capture_backtrace_text();

// Appends the backtrace section of a chain text: a blank line, then
// `backtrace` trimmed of trailing white space under "Stack backtrace:" (a text
// that already begins with "stack backtrace:" gets its first letter upper-cased,
// any other gets the heading put before it). Nothing for an empty text.
void append_backtrace_section(std::string& chain_text, std::string_view backtrace);

// Sets RuntimeError with the chain text; returns null. With backtrace capture
// switched on, the text ends with the calling thread's backtrace.
PyObject* error_chain_exception(std::string_view context, const std::vector<std::string>& causes);

// Sets the exception of an operating-system error `code` (FileNotFoundError
// for ENOENT, PermissionError for EACCES, ..., OSError otherwise) with the
// text "{message} (os error {code})"; returns null.
PyObject* io_error_exception(int code);

}  // namespace tembic::py
