// One HTTPS GET through libcurl with the installer's settings: redirects
// followed (at most 5, HTTPS only), a 30-second connect timeout, no proxy
// (proxy variables in the environment are ignored), the system's root
// certificates, "accept-encoding: gzip" with the body decoded, and a stall
// limit: a transfer that receives nothing for 60 s fails, since the Python
// callers keep the interpreter lock while it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace tembic {

// Where the body goes. begin() runs once the final response has a status
// below 400, before its first byte; write() gets the decoded body in order.
// Their failures end the transfer and are returned as they are.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  virtual Status<> begin() = 0;
  virtual Status<> write(std::span<const uint8_t> bytes) = 0;
};

struct HttpFailure {
  enum class Stage : uint8_t {
    Request,  // no answer to stream: connection, TLS, redirects, a status of 400 or above
    Body,     // the body broke off while streaming
    Sink,     // the sink refused; `text` is its own message
  };
  Stage stage = Stage::Request;
  std::string text;  // the client's description of the failure
};

Status<HttpFailure> https_get(const std::string& url, HttpBodySink& sink);

// Process-wide settings for tests: a file of certificates trusted instead of
// the system's roots (nothing: the system's), and the stall limit in seconds
// (nothing: 60).
void set_https_test_settings(std::optional<std::string> ca_file, std::optional<uint64_t> stall_seconds);

}  // namespace tembic
