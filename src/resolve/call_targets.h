// What a call may name in the languages where only callables are called:
// the kinds that count as callables and as types, and the families whose
// calls never name a variable.
#pragma once

#include <cstdint>

#include "resolve/language_family.h"

namespace tembic {

// The C family (C, C++ and Objective-C).
LanguageFamily c_family();

// Python's family.
LanguageFamily python_family();

// Whether calls of this family name only callables, never a variable or a
// constant: C-family calls and shell command words.
bool family_calls_only_callables(LanguageFamily family);

// Function, method, constructor or macro.
bool callable_kind(uint8_t node_kind);

// A class, struct, interface, enum, union or type alias: what a C call may
// name only from C++ or a header (a constructor call).
bool type_kind(uint8_t node_kind);

}  // namespace tembic
