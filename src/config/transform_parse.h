// The one-line text form of a transform, such as
// substring($A, startChar=1, endChar=-1) or
// convert($NAME, toCase=snakeCase, separatedBy=[dash, caseChange]):
// a transform name, then in parentheses the source and named arguments whose
// values are read as YAML documents. Parsing yields the same TransformRecord
// the object form gives; the `replace` expression is compiled here, once.
#pragma once

#include <string_view>

#include "base/result.h"
#include "config/records/transformation.h"
#include "config/rule_errors.h"

namespace tembic {

// The record written by `text`, or the first problem found: Syntax (the
// shape), InvalidTransform (the name), InvalidArg (a key the transform does
// not take), RequiredArg, ArgValue (a value that does not read as its type)
// or Regex. The source is kept as written; compile_transform checks it.
// Pure; safe from any thread.
Result<TransformRecord, TransformParseError> parse_transform(std::string_view text);

}  // namespace tembic
