#include "updates/fetch.hpp"

// Calls go through the table below, not the header's checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <optional>

#include "support/build_info.hpp"

namespace updates {

namespace {

// libcurl, and the TLS, LDAP and SSH libraries it brings, are loaded on the
// first update request, not with the program: most sessions never make one
// (the check runs from Settings), and loaded at start they keep some 3 MB
// resident all day.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
};

template <typename F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

std::optional<Curl> load_curl() {
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  Curl c{};
  const bool all = bind(library, "curl_global_init", c.global_init) && bind(library, "curl_easy_init", c.easy_init) &&
                   bind(library, "curl_easy_cleanup", c.easy_cleanup) &&
                   bind(library, "curl_easy_setopt", c.easy_setopt) &&
                   bind(library, "curl_easy_perform", c.easy_perform) &&
                   bind(library, "curl_easy_getinfo", c.easy_getinfo) &&
                   bind(library, "curl_easy_strerror", c.easy_strerror) && bind(library, "curl_url", c.url) &&
                   bind(library, "curl_url_cleanup", c.url_cleanup) && bind(library, "curl_url_set", c.url_set) &&
                   bind(library, "curl_url_get", c.url_get) && bind(library, "curl_free", c.free);
  // Kept loaded once it is: libcurl is not made to be unloaded.
  if (!all || c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::nullopt;
  return c;
}

// Loaded and initialised once; nothing when libcurl is missing or incomplete.
const Curl* curl() {
  static const std::optional<Curl> loaded = load_curl();
  return loaded ? &*loaded : nullptr;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl()->easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct Transfer {
  CURL* easy = nullptr;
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
std::optional<std::string> status_error(CURL* easy) {
  long status = 0;
  curl()->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return std::nullopt;
  return "update server answered with status " + std::to_string(status);
}

void start(Transfer& t) {
  if (t.started) return;
  t.started = true;
  curl_off_t length = -1;
  curl()->easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t.sink->on_start) {
    t.sink->on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
  }
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (auto bad = status_error(t.easy)) {
    t.error = std::move(bad);
    return CURL_WRITEFUNC_ERROR;
  }
  start(t);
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
  void operator()(CURLU* u) const { curl()->url_cleanup(u); }
};

}  // namespace

bool is_https_url(const std::string& url) {
  const Curl* api = curl();
  if (api == nullptr) return false;
  std::unique_ptr<CURLU, UrlDeleter> u(api->url());
  if (!u || api->url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  const bool parsed = api->url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                      api->url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  const bool ok = parsed && std::string_view(scheme) == "https" && host[0] != '\0';
  api->free(scheme);
  api->free(host);
  return ok;
}

Result<void> https_get(const std::string& url, const Trust& trust, std::uint64_t max_bytes, const Sink& sink) {
  if (curl() == nullptr) return Err{"update request failed: libcurl could not be loaded"};
  if (!is_https_url(url)) return Err{"refused a non-https address"};
  const Curl& api = *curl();
  Easy easy(api.easy_init());
  if (!easy) return Err{"update request failed: cannot start a transfer"};
  CURL* c = easy.get();
  Transfer t;
  t.easy = c;
  t.sink = &sink;
  t.max_bytes = max_bytes;
  static const std::string agent = std::string("quillory-companion/") + support::build_info::kVersion;
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (trust.test_ca_file) api.easy_setopt(c, CURLOPT_CAINFO, trust.test_ca_file->c_str());
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled server ends the transfer instead of holding the worker forever.
  api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  api.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  api.easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = api.easy_perform(c);
  if (t.error) return Err{*t.error};
  switch (rc) {
    case CURLE_OK: break;
    case CURLE_UNSUPPORTED_PROTOCOL: return Err{"refused a non-https address"};
    case CURLE_FILESIZE_EXCEEDED: return Err{too_large(max_bytes)};
    default: return Err{std::string("update request failed: ") + api.easy_strerror(rc)};
  }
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
