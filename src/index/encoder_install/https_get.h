// One HTTPS GET through libcurl with the installer's settings: redirects
// followed (at most 5, HTTPS only), a 30-second connect timeout, no proxy
// (proxy variables in the environment are ignored), the system's root
// certificates, "accept-encoding: gzip" with the body decoded, a stall limit
// (a transfer that receives nothing for 60 s fails) and a rate floor (one
// slower than 16 KiB/s for 60 s fails), and a stop request polled at least
// once a second.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "base/stop_request.h"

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

// Sends the GET for `url` into `sink`. When `stop` (possibly null) is
// raised the transfer ends with "download interrupted".
Status<HttpFailure> https_get(const std::string& url, HttpBodySink& sink, const StopRequest* stop = nullptr);

// A transfer slower than `bytes_per_second` for `seconds` fails.
struct RateFloor {
  uint64_t bytes_per_second = 0;
  uint64_t seconds = 0;
};

}  // namespace tembic
