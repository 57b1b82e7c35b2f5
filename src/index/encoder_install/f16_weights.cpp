/*
 * Tells converted weights from 32-bit ones by their header, and turns an all-F32 safetensors image
 * into an all-F16 one. The conversion works in memory in two passes over the same tensor list, the
 * first laying out the header and the second writing the values. The file function wraps it with a
 * whole-file read before and a flushed write after, and leaves the rename to its caller.
 */
#include "index/encoder_install/f16_weights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "ann/encoder/json_document.h"
#include "ann/encoder/safetensors.h"
#include "base/atomic_file.h"
#include "base/half_float.h"
#include "index/test_hooks.h"

namespace tembic {

namespace {

std::atomic<F16FlushTestHook> g_flush_hook{nullptr};

// Reads exactly `out.size()` bytes; false on a failure or an early end.
bool read_exact(int fd, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool header_says_f16(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  uint8_t len_bytes[8];
  if (!read_exact(fd, len_bytes)) return false;
  uint64_t n = 0;
  // The length is stored lowest byte first, so the loop starts at the last byte: 10 01 followed by
  // six zero bytes gives 0x0110, or 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | len_bytes[i];
  // Eight bytes have just been read, so the subtraction does not wrap for an unchanged file. The
  // test also keeps a wild length from driving the allocation below.
  if (n > static_cast<uint64_t>(st.st_size) - 8) return false;
  std::string text(n, '\0');
  if (!read_exact(fd, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()))) return false;
  auto doc = parse_json_document(text);
  if (!doc || !doc->is_object()) return false;
  bool any = false;
  for (const auto& [name, desc] : doc->items()) {
    if (name == "__metadata__") continue;
    if (!desc.is_object()) return false;
    auto dtype = desc.find("dtype");
    if (dtype == desc.end() || !dtype->is_string() || dtype->get<std::string>() != "F16") return false;
    any = true;
  }
  // Still false for an empty object or one with nothing but metadata, so such a header does not
  // count as converted.
  return any;
}

}  // namespace

bool holds_f16_weights(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool yes = header_says_f16(fd);
  ::close(fd);
  return yes;
}

Result<std::vector<uint8_t>> convert_weights_to_f16(std::span<const uint8_t> source) {
  auto parsed = parse_safetensors_header(source);
  if (!parsed) return fail(std::move(parsed).error());
  const SafetensorsHeader& header = *parsed;
  for (const TensorEntry& t : header.tensors)
    if (t.dtype != "F32") return fail_msg("f16 conversion: source is not an all-F32 safetensors file");
  // The parser lists the tensors in ascending byte order of their names,
  // the order of the output's header and data.
  nlohmann::json out_header = nlohmann::json::object();
  uint64_t values = 0;
  for (const TensorEntry& t : header.tensors) {
    // Offsets count from the start of the data, at two bytes a value. Tensors of 3 and 2 values
    // take 12 and 8 source bytes and get the ranges 0 to 6 and 6 to 10.
    const uint64_t n = (t.end - t.begin) / 4;
    out_header[t.name] = {{"data_offsets", {2 * values, 2 * (values + n)}}, {"dtype", "F16"}, {"shape", t.shape}};
    values += n;
  }
  std::string text;
  try {
    // The dump throws when a tensor name is not valid UTF-8; the catch turns that into an ordinary
    // failure.
    text = out_header.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail_msg(std::string("f16 header: ") + e.what());
  }
  // The outer remainder makes the padding zero for a length that already fits: 61 bytes get 3
  // spaces, 64 get none.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::vector<uint8_t> out(8 + text.size() + 2 * values);
  const uint64_t header_len = text.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(header_len >> (8 * i));
  std::memcpy(out.data() + 8, text.data(), text.size());
  uint8_t* dst = out.data() + 8 + text.size();
  // Must visit the tensors in the same order as the header loop, because the offsets written there
  // assume it.
  for (const TensorEntry& t : header.tensors) {
    const uint8_t* src = source.data() + header.data_start + t.begin;
    for (uint64_t i = 0; i < (t.end - t.begin) / 4; ++i) {
      uint32_t bits = 0;
      // Built byte by byte, so neither the alignment of the source nor the host's byte order
      // matters. The value 1.0 is stored as 00 00 80 3F, becomes 0x3F800000, then 0x3C00, and is
      // written as 00 3C.
      for (int b = 3; b >= 0; --b) bits = (bits << 8) | src[4 * i + b];
      const uint16_t h = f32_to_f16_bits(std::bit_cast<float>(bits));
      *dst++ = static_cast<uint8_t>(h & 0xFF);
      *dst++ = static_cast<uint8_t>(h >> 8);
    }
  }
  return out;
}

Status<> write_f16_weights(const std::string& source_path, const std::string& out_path) {
  std::vector<uint8_t> source;
  {
    const int fd = ::open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return fail_msg("reading " + source_path + ": " + std::strerror(err));
    }
    source.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < source.size()) {
      const ssize_t n = ::read(fd, source.data() + got, source.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return fail_msg("reading " + source_path + ": " + std::strerror(err));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    // If the file ended early, the zero-filled rest is cut off, so the parser sees just the bytes
    // that were read.
    source.resize(got);
  }
  auto converted = convert_weights_to_f16(source);
  if (!converted) return fail(std::move(converted).error());
  source = {};
  if (int err = write_file_flushed(out_path, *converted))
    return fail_msg("writing " + out_path + ": " + std::strerror(err));
  if (auto hook = g_flush_hook.load()) hook(out_path);
  return Unit{};
}

void set_f16_flush_test_hook(F16FlushTestHook hook) { g_flush_hook = hook; }

}  // namespace tembic
