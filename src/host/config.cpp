/*
 * Assembles the application's configuration and holds the checks that go with it. build_config
 * parses the version, writes both content policies from the deployment origins and throws if a
 * setting does not parse; content_policy later picks one of the two. The URL checks compare text
 * by prefix and then look at the character that follows, so that a longer host name does not pass
 * for the expected one. fit_to_work_area works on a copy of the window settings and leaves the
 * configuration as it was.
 */
#include "host/config.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <stdexcept>

#include "host/deployment.hpp"
#include "support/build_info.hpp"

namespace host {

namespace {

// Takes the leading digits off `s` and leaves the rest: "10.2" gives 10 and ".2". On failure
// neither argument is changed. A lone "0" is accepted, "01" is not.
bool parse_number(std::string_view& s, unsigned long& out) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  if (s[0] == '0' && s.size() > 1 && s[1] >= '0' && s[1] <= '9') return false;  // no leading zeros
  unsigned long v = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so that v * 10 + 9 still fits whatever the next digit is.
    // Unsigned overflow would otherwise wrap silently to a small number.
    if (v > (~0UL - 9) / 10) return false;
    v = v * 10 + static_cast<unsigned long>(s[i] - '0');
  }
  out = v;
  s.remove_prefix(i);
  return true;
}

// Any character with the Unicode White_Space property; invalid UTF-8 counts
// as blank so that it is refused too.
bool has_blank(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves `i` past the character it reads and gives a negative value for a malformed
    // sequence.
    U8_NEXT(s.data(), i, n, c);
    if (c < 0 || u_isUWhiteSpace(c)) return true;
  }
  return false;
}

// The separator goes before each directive but the first, giving "default-src 'self'; script-src
// 'self'" with none at the end.
std::string join_policy(std::initializer_list<std::pair<std::string_view, std::string>> directives) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
  }
  return out;
}

std::string connect_sources(std::string_view web_app, std::string_view api, std::string_view release,
                            std::string_view analytics) {
  std::string s = "'self' ipc: http://ipc.localhost";
  for (auto o : {web_app, api, release, analytics}) {
    s += ' ';
    s += o;
  }
  return s;
}

}  // namespace

// `out` is written only on success, so a caller's earlier value survives a bad text.
bool parse_semver(std::string_view text, SemVer& out) {
  SemVer v;
  if (!parse_number(text, v.major) || text.empty() || text[0] != '.') return false;
  text.remove_prefix(1);
  if (!parse_number(text, v.minor) || text.empty() || text[0] != '.') return false;
  text.remove_prefix(1);
  if (!parse_number(text, v.patch)) return false;
  if (!text.empty() && text[0] == '-') {
    const auto plus = text.find('+');
    // For "-beta.1+b5" the plus is at 7, so the six characters "beta.1" are kept and "+b5" remains
    // for the check below. A '-' after the '+' belongs to the build metadata and never gets here.
    v.pre = std::string(text.substr(1, plus == std::string_view::npos ? text.npos : plus - 1));
    if (v.pre.empty()) return false;
    text.remove_prefix(plus == std::string_view::npos ? text.size() : plus);
  }
  if (!text.empty() && (text[0] != '+' || text.size() == 1)) return false;
  out = v;
  return true;
}

// Inline code is allowed for styles but not for scripts, so an inline script in the page will not
// run under this policy.
std::string production_policy(std::string_view web_app, std::string_view api, std::string_view release,
                              std::string_view analytics) {
  return join_policy({
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' asset: http://asset.localhost data:"},
      {"font-src", "'self'"},
      {"connect-src", connect_sources(web_app, api, release, analytics)},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"frame-ancestors", "'none'"},
  });
}

// Looser than the production policy where a development server needs it: inline and evaluated
// scripts, blob images, data fonts and connections to local ports.
std::string development_policy(std::string_view web_app, std::string_view api, std::string_view release,
                               std::string_view analytics) {
  return join_policy({
      {"default-src", "'self'"},
      {"script-src", "'self' 'unsafe-inline' 'unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' asset: http://asset.localhost data: blob:"},
      {"font-src", "'self' data:"},
      {"connect-src", connect_sources(web_app, api, release, analytics) +
                          " ws://localhost:1420 http://localhost:1420 http://localhost:8080"},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"frame-ancestors", "'none'"},
  });
}

bool url_open_allowed(std::string_view url, std::string_view domain) {
  constexpr std::string_view scheme = "https://";
  if (domain.empty() || !url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  for (std::string_view sub : {"app.", "accounts.", "releases."}) {
    // A prefix comes off only if the domain itself follows it and then ends or meets a '/'. With
    // the domain "d", "app.d/x" becomes "d/x", while "app.accounts.d" stays whole and is refused
    // below.
    if (rest.starts_with(sub) && rest.substr(sub.size()).starts_with(domain)) {
      const auto after = rest.substr(sub.size() + domain.size());
      if (after.empty() || after[0] == '/') {
        rest.remove_prefix(sub.size());
        break;
      }
    }
  }
  if (!rest.starts_with(domain)) return false;
  rest.remove_prefix(domain.size());
  if (rest.empty()) return true;
  // Stops a host that merely begins with the domain, such as "d.other", and also a port, as in
  // "d:8080".
  if (rest[0] != '/') return false;
  return !has_blank(rest);
}

bool url_on_origin(std::string_view url, std::string_view origin) {
  // An origin written with a final '/' matches nothing, because the test below expects the slash
  // to come after the origin.
  if (origin.empty() || origin.ends_with('/') || !url.starts_with(origin)) return false;
  const std::string_view rest = url.substr(origin.size());
  if (rest.empty()) return true;
  return rest[0] == '/' && !has_blank(rest);
}

// The reference points into `config`, so it must not outlive it.
const std::string& content_policy(const Config& config) {
  return config.dev_server ? config.csp_development : config.csp_production;
}

WindowConfig fit_to_work_area(WindowConfig window, WindowSize work) {
  // Room for a title bar and the frame's borders.
  constexpr WindowSize kFrame{16, 40};
  // A fixed-size window is left alone, as is an area that is zero or negative.
  if (!window.resizable || work.width <= 0 || work.height <= 0) return window;
  const int width = std::max(work.width - kFrame.width, 1);
  // The lower bound of 1 keeps the size positive on a tiny area. For a work height of 450 the
  // limit is 410, so a height of 760 and a smallest height of 600 both become 410.
  const int height = std::max(work.height - kFrame.height, 1);
  window.width = std::min(window.width, width);
  window.height = std::min(window.height, height);
  // The smallest size is cut to the same limit, or it would force the window back beyond the work
  // area.
  window.min_width = std::min(window.min_width, width);
  window.min_height = std::min(window.min_height, height);
  return window;
}

Config build_config() {
  Config c;
  c.product_name = "Quillory Companion";
  c.version = support::build_info::kVersion;
  if (!parse_semver(c.version, c.semver)) throw std::runtime_error("version is not a semantic version");
  c.identifier = "com.quillory.companion";
  c.package_name = "quillory-companion";

  auto& w = c.main_window;
  w.label = "main";
  w.path = "index.html";
  w.title = c.product_name;
  w.width = kMainWindowSize.width;
  w.height = kMainWindowSize.height;
  w.min_width = kMainWindowMinSize.width;
  w.min_height = kMainWindowMinSize.height;

  c.dev_address = "http://localhost:1420/";
  if (!c.dev_address.starts_with("http://") || c.dev_address.find('/', 7) == std::string::npos) {
    throw std::runtime_error("development address is not a URL");
  }
  c.dev_server = deployment::kDevServer;

  using namespace deployment;
  // Both policies are built whatever the mode; dev_server decides between them when content_policy
  // is called.
  c.csp_production = production_policy(kWebAppOrigin, kApiOrigin, kReleaseOrigin, kAnalyticsOrigin);
  c.csp_development = development_policy(kWebAppOrigin, kApiOrigin, kReleaseOrigin, kAnalyticsOrigin);
  c.deep_link_schemes = {"quillory"};
  c.product_domain = kProductDomain;
  c.web_app_origin = kWebAppOrigin;
  c.updater_endpoint = std::string(kReleaseOrigin) + "/companion/stable/latest.json";
  c.updater_pubkey = kUpdatePubkey;
  c.capabilities = {"default", "mini"};
  return c;
}

}  // namespace host
