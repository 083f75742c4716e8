#pragma once

#include <string>
#include <string_view>
#include <vector>

// The application configuration compiled into the executable: identity, the
// main window, the content policies, plugin settings and where the page
// comes from. Built once at start; nothing changes it afterwards.
namespace host {

struct SemVer {
  unsigned long major = 0, minor = 0, patch = 0;
  std::string pre;  // text after '-', without build metadata
};
// "1.2.3", "1.2.3-beta.1", "1.2.3+build": nothing on anything else.
bool parse_semver(std::string_view text, SemVer& out);

// The main window's size and its smallest size, logical pixels; both are
// cut down to the work area of the monitor it opens on (`fit_to_work_area`).
struct WindowSize {
  int width = 0, height = 0;
};
inline constexpr WindowSize kMainWindowSize{480, 760};
inline constexpr WindowSize kMainWindowMinSize{400, 600};

struct WindowConfig {
  std::string label;
  std::string path;  // page address below the app origin, e.g. "index.html"
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  bool private_storage = false;
  bool zoom_hotkeys = false;
  bool drag_drop = true;
};

// A resizable window's size and smallest size cut to a work area of
// `work` logical pixels, leaving room for the window manager's frame, so that
// all of it (the page's footer too) can be on screen: a screen 900 pixels
// high at scale 2 is 450 logical pixels high. A fixed-size window and an
// unknown area (0) are left as they are.
WindowConfig fit_to_work_area(WindowConfig window, WindowSize work);

struct Config {
  std::string product_name;
  std::string version;
  SemVer semver;
  std::string identifier;
  std::string package_name;
  WindowConfig main_window;
  std::string dev_address;  // development server, used only when dev_server
  bool dev_server = false;
  std::string csp_production;
  std::string csp_development;
  std::vector<std::string> deep_link_schemes;
  std::string product_domain;  // for the URL-opening pattern
  std::string web_app_origin;  // its sign-in page may be opened too
  std::string updater_endpoint;
  std::string updater_pubkey;
  std::vector<std::string> capabilities;
};

// The configuration of this build. Throws std::runtime_error when a compiled
// setting does not parse (version, development address).
Config build_config();

// The policy in force: the development one only when the page comes from the
// development server. Both are whole texts.
const std::string& content_policy(const Config& config);

// The production policy for the given deployment origins (each "https://host").
std::string production_policy(std::string_view web_app, std::string_view api, std::string_view release,
                              std::string_view analytics);
std::string development_policy(std::string_view web_app, std::string_view api, std::string_view release,
                               std::string_view analytics);

// Whether the page may open this URL with the desktop's browser: HTTPS on the
// product domain or its "app", "accounts" or "releases" subdomain, optionally
// a "/" and a run of non-blank characters; the whole text must match.
bool url_open_allowed(std::string_view url, std::string_view product_domain);

// Whether the URL lies on this build's web app origin ("scheme://host[:port]"):
// the origin itself or it followed by "/" and non-blank characters. A build
// against a local stand-in service opens its sign-in page this way.
bool url_on_origin(std::string_view url, std::string_view origin);

// The scheme and host the embedded page is served from.
inline constexpr std::string_view kAppScheme = "companion";
inline constexpr std::string_view kAppOrigin = "companion://localhost";

}  // namespace host
