// The builtins module's public names, sorted for a binary search.
#include "resolve/python_builtins.h"

#include <algorithm>
#include <array>

namespace tembic {
namespace {

// The order is byte order, so capitals come before small letters: "ZeroDivisionError" stands
// before "abs", and "EOFError" before "Ellipsis" because 'O' is below 'l'. A new name goes in at
// its byte-order place, and the array size goes up with it. A size larger than the list would
// leave empty views at the end, which sort before "zip" and fail the check in python_builtin_name.
constexpr std::array<std::string_view, 149> kNames = {
    "ArithmeticError", "AssertionError", "AttributeError", "BaseException", "BaseExceptionGroup",
    "BlockingIOError", "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError",
    "ConnectionAbortedError", "ConnectionError", "ConnectionRefusedError", "ConnectionResetError",
    "DeprecationWarning", "EOFError", "Ellipsis", "EncodingWarning", "EnvironmentError", "Exception",
    "ExceptionGroup", "False", "FileExistsError", "FileNotFoundError", "FloatingPointError", "FutureWarning",
    "GeneratorExit", "IOError", "ImportError", "ImportWarning", "IndentationError", "IndexError",
    "InterruptedError", "IsADirectoryError", "KeyError", "KeyboardInterrupt", "LookupError", "MemoryError",
    "ModuleNotFoundError", "NameError", "None", "NotADirectoryError", "NotImplemented", "NotImplementedError",
    "OSError", "OverflowError", "PendingDeprecationWarning", "PermissionError", "ProcessLookupError",
    "RecursionError", "ReferenceError", "ResourceWarning", "RuntimeError", "RuntimeWarning", "StopAsyncIteration",
    "StopIteration", "SyntaxError", "SyntaxWarning", "SystemError", "SystemExit", "TabError", "TimeoutError",
    "True", "TypeError", "UnboundLocalError", "UnicodeDecodeError", "UnicodeEncodeError", "UnicodeError",
    "UnicodeTranslateError", "UnicodeWarning", "UserWarning", "ValueError", "Warning", "ZeroDivisionError", "abs",
    "aiter", "all", "anext", "any", "ascii", "bin", "bool", "breakpoint", "bytearray", "bytes", "callable", "chr",
    "classmethod", "compile", "complex", "copyright", "credits", "delattr", "dict", "dir", "divmod", "enumerate",
    "eval", "exec", "exit", "filter", "float", "format", "frozenset", "getattr", "globals", "hasattr", "hash",
    "help", "hex", "id", "input", "int", "isinstance", "issubclass", "iter", "len", "license", "list", "locals",
    "map", "max", "memoryview", "min", "next", "object", "oct", "open", "ord", "pow", "print", "property", "quit",
    "range", "repr", "reversed", "round", "set", "setattr", "slice", "sorted", "staticmethod", "str", "sum",
    "super", "tuple", "type", "vars", "zip",
};

}  // namespace

bool python_builtin_name(std::string_view name) {
  // Checked at compile time, so a misplaced name stops the build instead of making the binary
  // search miss names that are present.
  static_assert(std::is_sorted(kNames.begin(), kNames.end()));
  // Compares the whole name, case included, in about eight steps for 149 entries. "print" is
  // found; "Print", the empty name and underscore names such as "__import__" are not in the list
  // and give false.
  return std::binary_search(kNames.begin(), kNames.end(), name);
}

}  // namespace tembic
