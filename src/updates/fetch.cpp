/*
 * Runs one blocking GET per call on a fresh libcurl easy handle and streams the body to the
 * caller's sink. https_get checks the address, sets the limits and performs the transfer; libcurl
 * calls on_write with each piece of the body, which checks status and size before passing it on.
 * Both share a Transfer on https_get's stack, where on_write leaves its reason when it stops the
 * transfer. https_get_text takes the same path with a sink that appends to a string.
 */
#include "updates/fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "support/build_info.hpp"

namespace updates {

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

void ensure_curl() {
  // Global set-up runs once, even when several threads start their first request together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives for one transfer; `sink` is borrowed and must outlive curl_easy_perform. `received` never
// exceeds `max_bytes`, which keeps the subtraction in on_write from wrapping.
struct Transfer {
  CURL* curl = nullptr;
  const Sink* sink = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool started = false;
  std::optional<std::string> error;  // why the write callback stopped the transfer
};

std::string too_large(std::uint64_t max_bytes) {
  return "update answer exceeds " + std::to_string(max_bytes) + " bytes";
}

// A status outside 2xx ends the transfer before its body is taken.
std::optional<std::string> status_error(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return std::nullopt;
  return "update server answered with status " + std::to_string(status);
}

// Called for each accepted status and again after the transfer, so `started` makes the callback
// fire once. libcurl reports -1 for an unknown length, which becomes no length.
void start(Transfer& t) {
  if (t.started) return;
  t.started = true;
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t.sink->on_start) {
    t.sink->on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
  }
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (auto bad = status_error(t.curl)) {
    t.error = std::move(bad);
    return CURL_WRITEFUNC_ERROR;
  }
  start(t);
  // Compares with the room left, so no sum can overflow: with a cap of 100 and 90 received, 10
  // bytes pass and 11 stop the transfer. This also bounds answers that announce no length.
  if (n > t.max_bytes - t.received) {
    t.error = too_large(t.max_bytes);
    return CURL_WRITEFUNC_ERROR;
  }
  t.received += n;
  if (auto r = t.sink->on_chunk(std::string_view(data, n)); !r.ok()) {
    t.error = r.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

bool is_https_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // With no flags set libcurl guesses no scheme, so text without one fails here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  const bool parsed = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  const bool ok = parsed && std::string_view(scheme) == "https" && host[0] != '\0';
  // curl_free accepts null, so a part that could not be read needs no separate path.
  curl_free(scheme);
  curl_free(host);
  return ok;
}

Result<void> https_get(const std::string& url, const Trust& trust, std::uint64_t max_bytes, const Sink& sink) {
  if (!is_https_url(url)) return Err{"refused a non-https address"};
  ensure_curl();
  Easy easy(curl_easy_init());
  if (!easy) return Err{"update request failed: cannot start a transfer"};
  CURL* c = easy.get();
  Transfer t;
  t.curl = c;
  t.sink = &sink;
  t.max_bytes = max_bytes;
  static const std::string agent = std::string("quillory-companion/") + support::build_info::kVersion;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (trust.test_ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, trust.test_ca_file->c_str());
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled server ends the transfer instead of holding the worker forever.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  // The callback's reason comes first, since libcurl itself reports only a general write error for
  // it.
  if (t.error) return Err{*t.error};
  switch (rc) {
    case CURLE_OK: break;
    case CURLE_UNSUPPORTED_PROTOCOL: return Err{"refused a non-https address"};
    case CURLE_FILESIZE_EXCEEDED: return Err{too_large(max_bytes)};
    default: return Err{std::string("update request failed: ") + curl_easy_strerror(rc)};
  }
  // An answer without a body never reaches on_write, so its status is judged here: an empty 404 is
  // still an error.
  if (auto bad = status_error(c)) return Err{*bad};
  start(t);  // an empty body still starts and ends
  return {};
}

Result<std::string> https_get_text(const std::string& url, const Trust& trust, std::uint64_t max_bytes) {
  std::string body;
  const Sink sink{nullptr, [&](std::string_view chunk) -> Result<void> {
                    body.append(chunk);
                    return {};
                  }};
  if (auto r = https_get(url, trust, max_bytes, sink); !r.ok()) return Err{r.error()};
  return body;
}

}  // namespace updates
