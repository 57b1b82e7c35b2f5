// SHA-256 through OpenSSL's libcrypto: a streaming digest and the digest of
// a whole file, rendered as 64 lowercase hexadecimal characters.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

struct evp_md_ctx_st;

namespace tembic {

// One digest fed piece by piece. Not copyable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> bytes);
  // The digest of everything fed, in lowercase hexadecimal (two characters
  // per byte, high half first). Ends the digest.
  std::string finish_hex();

 private:
  evp_md_ctx_st* ctx_;
};

// The digest of the file's bytes, read in pieces of at most 1 MiB: "opening
// {}: {}" or "reading {}: {}" (the path, the system's error text) on failure.
// A read failing with a broken pipe counts as the end of the file.
Result<std::string> sha256_file_hex(const std::string& path);

}  // namespace tembic
