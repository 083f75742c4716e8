#include "host/config.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <sstream>
#include <vector>

#include "app/command_table.hpp"
#include "host/acl.hpp"
#include "host/assets.hpp"
#include "host/default_icon.hpp"
#include "host/deployment.hpp"
#include "host/embedded_assets.hpp"

namespace {

TEST(HostConfig, UrlOpeningPatternIsAnchoredToTheProductDomain) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://app.quillory.app/projects/1?x=y#z", true},
      {"https://quillory.app", true},
      {"https://quillory.app/", true},
      {"https://accounts.quillory.app/sign-in", true},
      {"https://releases.quillory.app/companion/stable/latest.json", true},
      {"http://app.quillory.app/projects/1", false},  // plain scheme
      {"https://www.quillory.app/", false},           // another subdomain
      {"https://api.quillory.app/", false},
      {"https://app.app.quillory.app/", false},
      {"https://evilquillory.app/", false},           // only ends with the domain
      {"https://quillory.app.evil.example/", false},  // only begins with it
      {"https://app.quillory.appx/", false},
      {"https://quillory.app:8443/", false},
      {"https://app.quillory.app/a b", false},  // white space in the path
      {"https://app.quillory.app/a\tb", false},
      {"https://app.quillory.app/a\xc2\xa0"
       "b",
       false},  // no-break space
      {"https://app.quillory.app/\n", false},
      {" https://app.quillory.app/", false},
      {"https://app.quillory.app/ok ", false},
      {"HTTPS://app.quillory.app/", false},
      {"https://user@app.quillory.app/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::url_open_allowed(c.url, "quillory.app"), c.allowed) << c.url;
  }
}

TEST(HostConfig, TheWebAppOriginsPagesMayBeOpened) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:47821/v1/auth/authorize?state=a%20b", true},
      {"http://127.0.0.1:47821", true},
      {"http://127.0.0.1:478210/", false},  // a longer port
      {"http://127.0.0.1:47821.evil.example/", false},
      {"http://127.0.0.1:47821@evil.example/", false},
      {"http://127.0.0.1:47821/a b", false},
      {"https://127.0.0.1:47821/", false},
      {"http://127.0.0.1:4782/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::url_on_origin(c.url, "http://127.0.0.1:47821"), c.allowed) << c.url;
  }
  EXPECT_FALSE(host::url_on_origin("http://x/", ""));
  EXPECT_FALSE(host::url_on_origin("http://x/", "http://x/"));
  EXPECT_EQ(host::build_config().web_app_origin, host::deployment::kWebAppOrigin);
}

TEST(HostConfig, PoliciesAreWholeTextsInDirectiveOrder) {
  EXPECT_EQ(host::production_policy("https://w", "https://a", "https://r", "https://n"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: http://asset.localhost data:; font-src 'self'; "
            "connect-src 'self' ipc: http://ipc.localhost https://w https://a https://r https://n; "
            "object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
  EXPECT_EQ(host::development_policy("https://w", "https://a", "https://r", "https://n"),
            "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: http://asset.localhost data: blob:; font-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost https://w https://a https://r https://n "
            "ws://localhost:1420 http://localhost:1420 http://localhost:8080; "
            "object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
  const auto config = host::build_config();
  EXPECT_EQ(&host::content_policy(config), &config.csp_production);
}

// The embedded page's scripts, every chunk joined: screens load on demand, so
// the build's settings may sit in any of them.
std::string page_bundle() {
  std::string all;
  for (const auto& e : host::embedded_assets::entries()) {
    if (e.path.starts_with("/assets/") && e.path.ends_with(".js"))
      all += host::embedded_assets::decompress(e).value_or("");
  }
  return all;
}

TEST(HostConfig, PageIsBuiltWithTheOriginsTheHostAdmits) {
  using namespace host::deployment;
  const std::string site = std::string("https://") + kProductDomain;
  const std::string bundle = page_bundle();
  ASSERT_FALSE(bundle.empty());
  struct Case {
    std::string variable;
    std::string value;
  };
  const std::vector<Case> cases = {{"VITE_QUILLORY_SITE_URL", site},
                                   {"VITE_QUILLORY_WEB_APP_URL", kWebAppOrigin},
                                   {"VITE_QUILLORY_RELEASE_URL", kReleaseOrigin},
                                   {"VITE_QUILLORY_ANALYTICS_URL", kAnalyticsOrigin}};
  const auto config = host::build_config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // The minifier writes the literal with either kind of quote.
    const bool found = bundle.find(c.variable + ":\"" + c.value + "\"") != std::string::npos ||
                       bundle.find(c.variable + ":`" + c.value + "`") != std::string::npos;
    EXPECT_TRUE(found) << c.value;
  }
  // What the page opens in the browser passes the pattern: the sign-in page
  // (its query as the page writes it) and the site's help pages.
  const std::string sign_in =
      std::string(kWebAppOrigin) +
      "/v1/auth/authorize?response_type=code&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
      "&code_challenge_method=S256&state=s1&nonce=n1&redirect_uri=quillory%3A%2F%2Fauth%2Fcallback";
  EXPECT_TRUE(host::url_open_allowed(sign_in, config.product_domain)) << sign_in;
  EXPECT_TRUE(host::url_open_allowed(site + "/help", config.product_domain));
  // What it calls (the API below the web app, releases, analytics) the policy admits.
  const auto& policy = host::content_policy(config);
  const auto start = policy.find("connect-src ");
  std::istringstream connect(policy.substr(start, policy.find(';', start) - start));
  const std::set<std::string> admitted{std::istream_iterator<std::string>(connect), {}};
  for (const char* origin : {kWebAppOrigin, kReleaseOrigin, kAnalyticsOrigin}) {
    EXPECT_TRUE(admitted.contains(origin)) << origin;
  }
}

TEST(HostConfig, IdentityAndMainWindow) {
  const auto c = host::build_config();
  EXPECT_EQ(c.product_name, "Quillory Companion");
  EXPECT_EQ(c.identifier, "com.quillory.companion");
  EXPECT_EQ(c.version, "0.1.24");
  EXPECT_EQ(c.semver.minor, 1u);
  EXPECT_EQ(c.semver.patch, 24u);
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.path, "index.html");
  EXPECT_EQ(c.main_window.title, "Quillory Companion");
  EXPECT_EQ(std::make_pair(c.main_window.width, c.main_window.height), std::make_pair(480, 760));
  EXPECT_EQ(std::make_pair(c.main_window.min_width, c.main_window.min_height), std::make_pair(400, 600));
  EXPECT_FALSE(c.main_window.private_storage);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"quillory"});
  EXPECT_TRUE(c.updater_endpoint.ends_with("/companion/stable/latest.json"));
  EXPECT_EQ(c.updater_pubkey.size(), 152u);
}

TEST(HostConfig, TheMainWindowFitsTheScreenItOpensOn) {
  const host::WindowConfig main = host::build_config().main_window;
  struct Case {
    const char* name;
    host::WindowSize work;  // logical pixels
    host::WindowSize size, min;
  };
  const Case cases[] = {
      {"a full HD screen keeps both sizes", {1920, 1040}, {480, 760}, {400, 600}},
      {"1280 by 800 keeps both sizes", {1280, 800}, {480, 760}, {400, 600}},
      {"1280 by 720 at scale 1: shorter, the minimum kept", {1280, 720}, {480, 680}, {400, 600}},
      {"900 pixels high at scale 2", {900, 450}, {480, 410}, {400, 410}},
      {"a narrow screen", {360, 640}, {344, 600}, {344, 600}},
      {"no monitor known", {0, 0}, {480, 760}, {400, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fitted = host::fit_to_work_area(main, c.work);
    EXPECT_EQ(std::make_pair(fitted.width, fitted.height), std::make_pair(c.size.width, c.size.height));
    EXPECT_EQ(std::make_pair(fitted.min_width, fitted.min_height), std::make_pair(c.min.width, c.min.height));
  }
  host::WindowConfig fixed = main;
  fixed.resizable = false;
  EXPECT_EQ(host::fit_to_work_area(fixed, {100, 100}).height, 760) << "a fixed-size window keeps its size";
}

TEST(HostConfig, DefaultIconIsTheBundleIconAtTheWindowManagersSizes) {
  const auto images = host::default_icon_images();
  std::vector<int> sizes;
  for (const auto& image : images) sizes.push_back(image.size);
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  for (const auto& image : images) {
    SCOPED_TRACE(image.size);
    ASSERT_EQ(image.rgba.size(), static_cast<std::size_t>(image.size) * image.size * 4);
    const auto pixel = [&](int x, int y) {
      const auto* p = image.rgba.data() + (y * image.size + x) * 4;
      return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(0, 0)[3], 0);                                                                 // transparent corner
    EXPECT_EQ(pixel(image.size / 8, image.size / 2), (std::vector<int>{0x2B, 0x3A, 0x67, 255}));  // the tile
  }
  // The tray's icon is a PNG of its own size.
  const auto png = host::tray_icon_png();
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* tray = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(tray), host::kTrayIconSize);
  EXPECT_EQ(gdk_pixbuf_get_height(tray), host::kTrayIconSize);
}

TEST(HostConfig, SemanticVersions) {
  host::SemVer v;
  EXPECT_TRUE(host::parse_semver("1.2.3-beta.1+build.5", v));
  EXPECT_EQ(v.pre, "beta.1");
  for (const char* bad : {"1.2", "01.2.3", "1.2.3-", "1.2.3+", "v1.2.3", "1.2.3.4", "1..3"}) {
    EXPECT_FALSE(host::parse_semver(bad, v)) << bad;
  }
}

TEST(HostPermissions, TableResolvedFromTheCommandsAndBothCapabilities) {
  host::Dispatcher commands;
  app::command_table::register_all(commands);
  const auto acl = app::command_table::acl();
  // Every command is granted, and none shares a key with the framework's.
  EXPECT_EQ(acl.size(), host::framework_acl().size() + commands.commands().size());
  for (const auto& command : commands.commands()) EXPECT_NE(acl.grants(command->name), nullptr) << command->name;
  for (const auto& key : acl.keys()) {
    const auto& grants = *acl.grants(key);
    ASSERT_FALSE(grants.empty());
    EXPECT_EQ(grants[0].window, "main") << key;  // the "default" grant first
  }

  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool handled;
    bool admitted;
  };
  const Case cases[] = {
      {"mini_get_status", "mini", true, true, true},
      {"mini_open_main", "mini", true, true, true},
      {"plugin:event|listen", "mini", true, true, true},
      {"plugin:event|unlisten", "mini", true, true, true},
      {"get_notifications", "mini", true, true, false},
      {"plugin:app|version", "mini", true, true, false},
      {"check_cloud_sync", "main", true, true, true},
      {"generate_deep_link", "main", true, true, true},
      {"plugin:dialog|open", "main", true, true, true},
      {"plugin:dialog|save", "main", true, false, false},
      {"plugin:dialog|message", "main", true, false, false},
      {"plugin:notification|notify", "main", true, false, false},
      {"plugin:window|set_position", "main", true, false, false},
      {"plugin:shell|spawn", "main", true, false, false},
      {"plugin:shell|kill", "main", true, false, false},
      {"plugin:shell|stdin_write", "main", true, false, false},
      {"sync_to_quillory", "main", false, true, false},  // a page from elsewhere calls nothing
      {"unknown_name", "main", true, false, true},       // goes on to be reported as not found
      {"unknown_name", "main", false, false, false},
      {"sync_to_quillory", "other", true, true, false},
  };
  for (const auto& c : cases) {
    const auto refusal = acl.check(c.key, c.window, c.local, c.handled);
    EXPECT_EQ(!refusal.has_value(), c.admitted) << c.key << " from " << c.window;
    if (refusal) {
      EXPECT_EQ(*refusal, std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(HostAssets, LookupOrderAndTypes) {
  const auto index = host::resolve_asset("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->mime, "text/html");
  for (const char* fallback : {"/", "/index", "/missing/route", "/assets/nothing.js"}) {
    const auto a = host::resolve_asset(fallback);
    ASSERT_TRUE(a.has_value()) << fallback;
    EXPECT_EQ(a->path, "/index.html") << fallback;
    EXPECT_EQ(a->body, index->body);
  }
  for (const auto& e : host::embedded_assets::entries()) {
    const auto a = host::resolve_asset(e.path);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->path, e.path);
    if (e.path.ends_with(".js")) {
      EXPECT_EQ(a->mime, "text/javascript");
    }
    if (e.path.ends_with(".css")) {
      EXPECT_EQ(a->mime, "text/css");
    }
  }
  const std::pair<const char*, const char*> types[] = {
      {"/fonts/literata-latin.woff2", "font/woff2"},
      {"/quillory.svg", "image/svg+xml"},
      {"/fonts/OFL.txt", "text/plain"},
      {"/icon.png", "image/png"},
      {"/a.mjs", "text/javascript"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& [path, mime] : types) EXPECT_EQ(host::mime_for(path), mime) << path;
}

}  // namespace
