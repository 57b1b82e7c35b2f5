// TransformRegex: compiling the `replace` expression of a transformation.
#include <re2/re2.h>

#include <memory>
#include <string>

#include "config/records/transformation.h"

namespace tembic {

Result<TransformRegex, std::string> TransformRegex::compile(std::string source) {
  RE2::Options options;  // the engine's defaults
  options.set_log_errors(false);  // a bad user expression is reported, not logged
  auto regex = std::make_shared<const RE2>(source, options);
  if (!regex->ok()) return fail(regex->error());
  return TransformRegex(std::move(source), std::move(regex));
}

}  // namespace tembic
