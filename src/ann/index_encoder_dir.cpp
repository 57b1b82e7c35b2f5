/*
 * Replaces an index's encoder switch by way of a temporary file, so that a failed write leaves the
 * previous switch as it was.
 */
#include "ann/index_encoder_dir.h"

#include "base/atomic_file.h"
#include "base/safe_fs.h"

namespace tembic {

Status<> write_index_encoder_dir(const std::string& dir, std::string_view model_dir) {
  auto w = AtomicFileWriter::create(path_join(dir, "encoder.dir"), path_join(dir, "encoder.dir.tmp"));
  if (!w) return fail(std::move(w).error());
  std::string text(model_dir);
  text += '\n';
  if (auto st = w->write(text); !st) return st;
  return w->finish();
}

}  // namespace tembic
