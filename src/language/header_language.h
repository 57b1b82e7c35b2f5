// The language a file is read as. A path names its language by extension,
// but C and C++ headers share ".h": the build reads such a header as C++
// when its own text uses syntax that only C++ has, and as C otherwise. The
// choice depends on the text alone, so every build of the same text decides
// alike; `lang_of_path` keeps answering C for every ".h" path.
#pragma once

#include <optional>
#include <string_view>

#include "language/qz_lang.h"

namespace tembic {

// True when the text, outside comments, literals, preprocessor lines and
// regions guarded by `#ifdef __cplusplus`, has a construct only C++ has: a
// class head (`class X`), `namespace`, `template <`, `enum class`, an access
// label (`public:`), a `::`-qualified name outside a `[[...]]` attribute,
// `using namespace`, or a raw string literal. An `extern "C"` block counts
// for neither language. One linear scan, no allocation.
bool header_text_is_cpp(std::string_view text);

// `lang_of_path`, except that a ".h" file that the path gives to built-in C
// is read as built-in Cpp when `header_text_is_cpp` holds for its text.
std::optional<QzLang> lang_of_source(std::string_view path, std::string_view text);

// True for a path whose language depends on its text (a ".h" file that
// `lang_of_path` gives to built-in C).
bool language_follows_text(std::string_view path);

}  // namespace tembic
