/*
 * Installs the pinned encoder files into a variant's directory under the models directory.
 * install_encoder_variant prepares the directory, takes the lock and fetches the files one by one;
 * the f16 variant goes through install_f16, which also converts the weights. Each download streams
 * through a PartFile into a ".part" file, is checked against its pinned digest and size, and only
 * then gets its final name. Files already in place are recognised, so a repeated run picks up
 * where a failed one ended.
 */
#include "index/encoder_install/install_encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/atomic_file.h"
#include "base/safe_fs.h"
#include "index/encoder_install/dir_lock.h"
#include "index/encoder_install/encoder_home.h"
#include "index/encoder_install/f16_weights.h"
#include "index/encoder_install/https_get.h"
#include "index/encoder_install/sha256.h"

namespace tembic {

namespace {

constexpr const char* kF32Dir = "coderankembed-f32";
constexpr const char* kF16Dir = "coderankembed-f16";
constexpr const char* kWeights = "model.safetensors";
constexpr size_t kWriteBuffer = 8192;

std::string errno_text(int err) { return std::strerror(err); }

// The ".part" file of a download: created when the answer starts, fed
// through an 8 KiB buffer while the digest and the byte count follow. A body
// that runs past the pinned size is refused at its first byte beyond it.
class PartFile final : public HttpBodySink {
 public:
  PartFile(std::string path, const PinnedFile& pin) : path_(std::move(path)), pin_(pin) {
    buffer_.reserve(kWriteBuffer);
  }
  ~PartFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Truncates whatever an earlier attempt left behind: a download starts again from its first byte
  // and is not resumed.
  Status<> begin() override {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail_msg("creating " + path_ + ": " + errno_text(errno));
    return Unit{};
  }

  Status<> write(std::span<const uint8_t> bytes) override {
    // Every accepted piece has passed this test, so the count never exceeds the pinned size and
    // the subtraction cannot wrap. With 90 of 100 bytes received, a piece of 10 is taken and one
    // of 11 is refused whole.
    if (bytes.size() > pin_.size - count_) {
      overran_ = true;
      return fail_msg(pin_.name + ": download runs past the pinned size of " + std::to_string(pin_.size) +
                      " bytes \u2014 refusing to install");
    }
    digest_.update(bytes);
    count_ += bytes.size();
    // Draining first keeps the bytes in order. With 8000 bytes held, a piece of 300 would make
    // 8300, so the 8000 go out and the 300 are buffered. A piece of 8192 or more always finds the
    // buffer empty after this step and is written directly.
    if (buffer_.size() + bytes.size() > kWriteBuffer) {
      if (int err = drain()) return fail_msg("writing " + path_ + ": " + errno_text(err));
    }
    if (bytes.size() >= kWriteBuffer) {
      if (int err = write_fully(fd_, bytes)) return fail_msg("writing " + path_ + ": " + errno_text(err));
    } else {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
    return Unit{};
  }

  // Flushes the buffer and closes the file; no flush to stable storage (a
  // torn download fails its digest next time and is fetched again).
  Status<> close() {
    if (int err = drain()) return fail_msg("flushing " + path_ + ": " + errno_text(err));
    ::close(fd_);
    // Marks the descriptor as closed, so the destructor does not close a number that may since
    // belong to another file. If the drain fails, the descriptor stays set and the destructor
    // closes it.
    fd_ = -1;
    return Unit{};
  }

  std::string digest_hex() { return digest_.finish_hex(); }
  uint64_t count() const { return count_; }
  const std::string& path() const { return path_; }
  bool overran() const { return overran_; }

 private:
  // Writes the buffered bytes out: 0 or the errno of the failure.
  int drain() {
    if (buffer_.empty()) return 0;
    const int err = write_fully(fd_, std::span<const uint8_t>(buffer_));
    buffer_.clear();
    return err;
  }

  std::string path_;
  // A reference, not a copy: the pinned row must outlive this object.
  const PinnedFile& pin_;
  bool overran_ = false;
  int fd_ = -1;
  std::vector<uint8_t> buffer_;
  Sha256 digest_;
  uint64_t count_ = 0;
};

// Counts in decimal megabytes with one decimal place: 1500000 bytes give "1.5".
std::string megabytes(uint64_t size) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(size) / 1e6);
  return text;
}

// The result points into `rows`, so it is valid only while that vector is alive and unchanged.
const PinnedFile* row_named(const std::vector<PinnedFile>& rows, const char* name) {
  for (const PinnedFile& r : rows)
    if (r.name == name) return &r;
  return nullptr;
}

// Fetches the two small files as they are, then gets verified 32-bit weights from the f32 install
// or by download and converts them. `rows` must hold both small files and the weights.
Result<std::string> install_f16(const std::string& models, const std::string& variant_dir,
                                const std::vector<PinnedFile>& rows, const InstallNotify& notify,
                                const StopRequest* stop) {
  for (const char* name : {"tokenizer.json", "config.json"})
    if (auto s = fetch_pinned_file(variant_dir, *row_named(rows, name), notify, stop); !s)
      return fail(std::move(s).error());
  const std::string target = path_join(variant_dir, kWeights);
  // Converted weights have no pinned digest to compare, so the header decides. A 32-bit copy left
  // here by an interrupted run fails the test and goes on to the fetch below, which accepts it by
  // checksum without a new download.
  if (entry_type(target) == EntryType::Regular && holds_f16_weights(target)) {
    notify("f16 weights already installed");
    return variant_dir;
  }
  const PinnedFile& weights = *row_named(rows, kWeights);
  std::string source = path_join(path_join(models, kF32Dir), kWeights);
  bool from_f32_install = false;
  if (entry_type(source) == EntryType::Regular) {
    auto digest = sha256_file_hex(source);
    if (!digest) return fail(std::move(digest).error());
    // An f32 install with another digest is not an error: the weights are then downloaded. Failing
    // to read it does end the install.
    from_f32_install = *digest == weights.sha256;
  }
  if (from_f32_install) {
    notify("converting from the existing f32 install");
  } else {
    if (auto s = fetch_pinned_file(variant_dir, weights, notify, stop); !s) return fail(std::move(s).error());
    // The 32-bit download sits under the final name for now, so source and target are the same
    // file and the conversion needs a separate output.
    source = target;
  }
  notify("converting weights to f16 (round-to-nearest-even)\u2026");
  const std::string part = target + ".f16part";
  if (auto s = write_f16_weights(source, part); !s) return fail(std::move(s).error());
  // The rename below would replace this copy anyway. The file of the f32 install is never deleted,
  // since it belongs to the other variant.
  if (!from_f32_install) ::unlink(source.c_str());  // the fetched 32-bit copy; a failure is harmless
  if (::rename(part.c_str(), target.c_str()) != 0) return fail_msg("installing " + target + ": " + errno_text(errno));
  notify("f16 weights installed");
  return variant_dir;
}

}  // namespace

Status<> fetch_pinned_file(const std::string& variant_dir, const PinnedFile& file, const InstallNotify& notify,
                           const StopRequest* stop) {
  const std::string final_path = path_join(variant_dir, file.name);
  if (entry_type(final_path) == EntryType::Regular) {
    auto digest = sha256_file_hex(final_path);
    if (!digest) return fail(std::move(digest).error());
    // On a mismatch the old file stays in place while the new one downloads; it is replaced only
    // once the download has been verified.
    if (*digest == file.sha256) {
      notify(file.name + " already installed (checksum verified)");
      return Unit{};
    }
  }
  notify("downloading " + file.name + " (" + megabytes(file.size) + " MB)\u2026");
  PartFile part(final_path + ".part", file);
  if (auto got = https_get(file.url, part, stop); !got) {
    const HttpFailure& f = got.error();
    // Only an overrun deletes the partial file here. After a broken transfer it stays, and the
    // next attempt truncates it.
    if (part.overran()) ::unlink(part.path().c_str());  // a failure to delete is harmless
    switch (f.stage) {
      case HttpFailure::Stage::Request: return fail_msg("downloading " + file.url + ": " + f.text);
      case HttpFailure::Stage::Body: return fail_msg("stream from " + file.url + ": " + f.text);
      // The sink's message already names the file, so it gets no prefix.
      case HttpFailure::Stage::Sink: return fail_msg(f.text);
    }
  }
  // The last bytes may still be in the buffer, so the file is complete only after this; it has to
  // come before the rename.
  if (auto closed = part.close(); !closed) return closed;
  const std::string digest = part.digest_hex();
  // A body that ended too early is caught here, while one that is too long was already refused
  // during the transfer.
  if (digest != file.sha256 || part.count() != file.size) {
    ::unlink(part.path().c_str());
    return fail_msg(file.name + ": downloaded artifact does not match the pinned checksum/size (got " + digest + ", " +
                    std::to_string(part.count()) + " bytes; pinned " + file.sha256 + ", " + std::to_string(file.size) +
                    " bytes) \u2014 refusing to install");
  }
  if (::rename(part.path().c_str(), final_path.c_str()) != 0)
    return fail_msg("installing " + final_path + ": " + errno_text(errno));
  notify(file.name + " verified and installed");
  return Unit{};
}

Result<std::string> install_encoder_variant(bool f16, const std::optional<std::string>& models_dir,
                                            const InstallNotify& notify, const StopRequest* stop) {
  // Refused before anything is touched while the pins are missing.
  auto rows = pinned_encoder_files();
  if (!rows) return fail(std::move(rows).error());
  auto models = resolve_models_dir(models_dir);
  if (!models) return models;
  const std::string variant_dir = path_join(*models, f16 ? kF16Dir : kF32Dir);
  if (int err = make_dirs_errno(variant_dir)) return fail_msg("creating " + variant_dir + ": " + errno_text(err));
  // Taken on the models directory rather than the variant's, so f32 and f16 installs exclude each
  // other; the f16 one may read the other's weights. It is held until this function returns.
  auto lock = DirLock::acquire(*models, "install.lock", stop);
  if (!lock) return fail(std::move(lock).error());
  if (f16) return install_f16(*models, variant_dir, *rows, notify, stop);
  // The first failure ends the loop. Files installed before it stay, and the next run skips them
  // after checking their digests.
  for (const PinnedFile& row : *rows)
    if (auto s = fetch_pinned_file(variant_dir, row, notify, stop); !s) return fail(std::move(s).error());
  return variant_dir;
}

}  // namespace tembic
