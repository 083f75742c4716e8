// A stand-in for the desktop's web browser, for the end-to-end test: set as
// the default handler of http, it follows the stand-in service's sign-in page
// as a writer would (the page's one form, posted back with its fields), up to
// the redirect to the companion's own scheme, and then opens that address with
// the desktop's handler of the scheme: the companion, started again, hands it
// to the running one.
//
// Usage: companion-test-browser <url>. Only loopback addresses are followed.
// With QC_TEST_BROWSER_LOG set, each step is appended to that file as one line.
#include <curl/curl.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

namespace {

void note(const std::string& line) {
  if (const char* log = std::getenv("QC_TEST_BROWSER_LOG")) std::ofstream(log, std::ios::app) << line << '\n';
  std::cerr << "test-browser: " << line << '\n';
}

struct Answer {
  long status = 0;
  std::string location;
  std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request, redirects not followed; nothing on a transport failure.
std::optional<Answer> fetch(const std::string& url, const std::string* form) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  Answer a;
  std::string headers;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &headers);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  if (form != nullptr) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form->c_str());
  if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &a.status);
  // Read from the header itself: curl does not resolve a redirect to another scheme.
  static const std::regex kLocation(R"((?:^|\n)[Ll]ocation:[ \t]*([^\r\n]+))");
  std::smatch m;
  if (std::regex_search(headers, m, kLocation)) a.location = m[1].str();
  return a;
}

std::string html_unescape(std::string s) {
  const std::pair<const char*, const char*> table[] = {
      {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : table) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + std::string(to).size())) {
      s.replace(at, std::string(from).size(), to);
    }
  }
  return s;
}

std::string form_encode(const std::string& body) {
  static const std::regex kField(R"re(<input type="hidden" name="([^"]+)" value="([^"]*)">)re");
  std::string out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), kField); it != std::sregex_iterator(); ++it) {
    char* name = curl_easy_escape(nullptr, (*it)[1].str().c_str(), 0);
    const std::string raw = html_unescape((*it)[2].str());
    char* value = curl_easy_escape(nullptr, raw.c_str(), static_cast<int>(raw.size()));
    if (!out.empty()) out += '&';
    out += std::string(name) + "=" + value;
    curl_free(name);
    curl_free(value);
  }
  return out;
}

bool loopback(const std::string& url) {
  static const std::regex kLoopback(R"(^http://127\.0\.0\.1(:[0-9]+)?(/.*)?$)");
  return std::regex_match(url, kLoopback);
}

// Follows pages and redirects to the companion's address; empty on failure.
std::string follow(std::string url) {
  const std::string origin = std::regex_replace(url, std::regex(R"(^(http://[^/]+).*$)"), "$1");
  std::optional<std::string> form;
  for (int hop = 0; hop < 8; ++hop) {
    if (!loopback(url)) {
      note("refused " + url);
      return {};
    }
    const auto answer = fetch(url, form ? &*form : nullptr);
    if (!answer) {
      note("no answer from " + url);
      return {};
    }
    note((form ? "POST " : "GET ") + url + " " + std::to_string(answer->status));
    if (answer->status >= 300 && answer->status < 400) {
      const std::string next = answer->location;
      if (next.rfind("quillory://", 0) == 0) return next;
      url = next;
      form.reset();
      continue;
    }
    static const std::regex kForm(R"re(<form method="post" action="(/[^"]*)">)re");
    std::smatch m;
    if (answer->status != 200 || !std::regex_search(answer->body, m, kForm)) {
      note("no sign-in form on " + url);
      return {};
    }
    // The writer presses the page's one button.
    url = origin + m[1].str();
    form = form_encode(answer->body);
  }
  note("too many steps");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: companion-test-browser <url>\n";
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string callback = follow(argv[1]);
  curl_global_cleanup();
  if (callback.empty()) return 1;
  note("open " + callback.substr(0, callback.find('?')));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(callback.c_str(), nullptr, &error)) {
    note(std::string("cannot open the callback: ") + (error != nullptr ? error->message : "unknown"));
    g_clear_error(&error);
    return 1;
  }
  return 0;
}
