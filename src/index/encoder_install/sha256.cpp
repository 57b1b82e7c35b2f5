/*
 * Wraps an OpenSSL digest context and hashes files through it in fixed-size pieces, so memory use
 * does not grow with the file. Calls go in one order: construct, update as often as needed, then
 * finish_hex once, since finalising ends the digest.
 */
#include "index/encoder_install/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "base/hex_text.h"

namespace tembic {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // A failed initialisation is also reported as std::bad_alloc, so a constructed object has a
  // context ready for update.
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest, &len);
  return hex_bytes(std::span<const uint8_t>(digest, len));
}

Result<std::string> sha256_file_hex(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_msg("opening " + path + ": " + std::strerror(errno));
  Sha256 digest;
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal has delivered no bytes, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) break;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return fail_msg("reading " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    digest.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return digest.finish_hex();
}

}  // namespace tembic
