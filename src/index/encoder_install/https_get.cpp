/*
 * Runs one blocking GET through libcurl and streams the decoded body into the caller's sink. The
 * callbacks share a Transfer record: the header callback opens the sink, the body callback feeds
 * it, and the progress callback watches for a stop request or a stall. Since a callback can only
 * tell curl to abort, the reason is left in the record, and https_get turns it into a stage and a
 * text once the transfer is over.
 */
#include "index/encoder_install/https_get.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "index/test_hooks.h"

namespace tembic {

namespace {

constexpr uint64_t kDefaultStallSeconds = 60;
// A server that keeps sending a trickle never meets the stall limit; the
// floor ends such a download (the weights at 16 KiB/s take about ten hours).
constexpr RateFloor kDefaultRateFloor{16384, 60};

// Guards the three settings below. Each transfer copies them at its start, so a later change does
// not affect one already running.
std::mutex g_settings_mutex;
std::optional<std::string> g_ca_file;
uint64_t g_stall_seconds = kDefaultStallSeconds;
RateFloor g_rate_floor = kDefaultRateFloor;

struct Transfer {
  CURL* curl = nullptr;
  HttpBodySink* sink = nullptr;
  bool began = false;          // begin() ran
  std::optional<Error> sink_error;
  uint64_t stall_seconds = kDefaultStallSeconds;
  curl_off_t last_seen = -1;   // bytes received when progress last moved
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  bool stalled = false;
  const StopRequest* stop = nullptr;
  bool stopped = false;
};

// Opens the sink at most once, whichever callback gets here first. The flag is set before begin()
// runs, so it also stays set after a refusal; callers must therefore stop at the first false.
bool start_body(Transfer& t) {
  if (t.began) return true;
  t.began = true;
  if (auto s = t.sink->begin(); !s) {
    t.sink_error = std::move(s).error();
    return false;
  }
  return true;
}

// The end of a response's headers: a final 2xx response starts the body
// (the redirects that curl follows end with 3xx, which have no body here).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Curl hands over one header line at a time, and the empty line that closes a response is just
  // its line ending, at most two bytes. Interim and redirect responses end this way too, hence the
  // status test.
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code < 300 && !start_body(t)) return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!start_body(t)) return 0;  // a body under another status below 400
  if (auto s = t.sink->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), n)); !s) {
    t.sink_error = std::move(s).error();
    // Any count other than the one received makes curl abort the transfer.
    return 0;
  }
  return n;
}

// Ends the transfer when no byte arrived for the stall limit (curl calls
// this at least once a second while it waits).
int on_progress(void* user, curl_off_t, curl_off_t now_down, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (stop_raised(t.stop)) {
    t.stopped = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  // The count starts at -1, so the first call always registers as progress. While curl connects or
  // waits for an answer the count stays at 0, so that time runs against the stall limit too.
  if (now_down != t.last_seen) {
    t.last_seen = now_down;
    t.last_progress = now;
    return 0;
  }
  if (now - t.last_progress >= std::chrono::seconds(t.stall_seconds)) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

std::string user_agent() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return std::string("libcurl/") + (info != nullptr && info->version != nullptr ? info->version : "");
}

}  // namespace

void set_https_settings_test_hook(std::optional<std::string> ca_file, std::optional<uint64_t> stall_seconds,
                                  std::optional<RateFloor> floor) {
  // An absent value puts the default back, so passing three empty values undoes earlier overrides.
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_ca_file = std::move(ca_file);
  g_stall_seconds = stall_seconds.value_or(kDefaultStallSeconds);
  g_rate_floor = floor.value_or(kDefaultRateFloor);
}

Status<HttpFailure> https_get(const std::string& url, HttpBodySink& sink, const StopRequest* stop) {
  static std::once_flag init;
  // The global setup has to be finished before any handle is made; call_once makes concurrent
  // first callers wait for it.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::optional<std::string> ca_file;
  RateFloor floor;
  Transfer t;
  t.stop = stop;
  {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    ca_file = g_ca_file;
    t.stall_seconds = g_stall_seconds;
    floor = g_rate_floor;
  }
  t.curl = curl_easy_init();
  if (t.curl == nullptr) return fail(HttpFailure{HttpFailure::Stage::Request, "cannot start the HTTP client"});
  t.sink = &sink;
  // Curl writes into this buffer during the transfer, so it must outlive the handle. It starts
  // empty so that a failure without a detailed text can be recognised below.
  char error_text[CURL_ERROR_SIZE] = {0};
  const std::string agent = user_agent();
  CURL* c = t.curl;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(floor.bytes_per_second));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(floor.seconds));
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // an empty proxy also overrides the environment's
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  // A status of 400 or above fails the transfer without delivering its body, so an error page
  // never reaches the sink.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 1L << 20);
  if (ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Curl leaves progress calls off by default; without this line neither the stall limit nor the
  // stop request would work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  // Tested before the result code, because curl reports a refusal by the sink merely as a general
  // write error.
  if (t.sink_error) return fail(HttpFailure{HttpFailure::Stage::Sink, std::move(t.sink_error->message)});
  if (rc == CURLE_OK) {
    // An empty body gives no write: the file is made all the same.
    if (!start_body(t)) return fail(HttpFailure{HttpFailure::Stage::Sink, std::move(t.sink_error->message)});
    return Unit{};
  }
  // A stop and a stall both reach curl as an abort by callback, so the flags are asked before
  // curl's own text.
  std::string text = t.stopped   ? std::string("download interrupted")
                     : t.stalled ? "no data received for " + std::to_string(t.stall_seconds) + " s"
                     : error_text[0] != '\0' ? std::string(error_text)
                                              : std::string(curl_easy_strerror(rc));
  return fail(HttpFailure{t.began ? HttpFailure::Stage::Body : HttpFailure::Stage::Request, std::move(text)});
}

}  // namespace tembic
