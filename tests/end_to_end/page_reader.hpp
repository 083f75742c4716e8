#pragma once

// What a writer sees of the page, read the way assistive technology reads it:
// the window's accessibility tree over AT-SPI (roles, names, text and where
// each element is on screen), and clicks and keys sent through xdotool to the
// element's place, as a pointer and keyboard would.
#include <atspi/atspi.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "helpers/child_process.hpp"

namespace test_support {

struct Element {
  std::string role;
  std::string name;
  std::string text;
  bool checked = false;
  int x = 0, y = 0, width = 0, height = 0;
};

class PageReader {
 public:
  // `app` is the program's name in the accessibility tree; `display` the X
  // display; `window`, when given, the title of the one window read.
  PageReader(std::string app, std::string display, std::string window = "")
      : app_(std::move(app)), display_(std::move(display)), window_(std::move(window)) {}

  // Every element of the program's windows that has a role, with its name and text.
  std::vector<Element> snapshot() const {
    std::vector<Element> out;
    each([&](AtspiAccessible* a) {
      out.push_back(element(a));
      return false;
    });
    return out;
  }

  // The first element whose role is `role` and whose name matches `name`.
  std::optional<Element> find(const std::string& role, const std::regex& name) const {
    for (auto& e : snapshot()) {
      if (e.role == role && std::regex_search(e.name, name)) return e;
    }
    return std::nullopt;
  }

  // Whether any element's name or text matches.
  bool shows(const std::regex& text) const {
    for (const auto& e : snapshot()) {
      if (std::regex_search(e.name, text) || std::regex_search(e.text, text)) return true;
    }
    return false;
  }

  // Names and texts on the page, one a line, for failure messages.
  std::string describe() const {
    std::string out;
    for (const auto& e : snapshot()) {
      if (e.name.empty() && e.text.empty()) continue;
      out += "[" + e.role + "] " + e.name + (e.text.empty() || e.text == e.name ? "" : " | " + e.text) + "\n";
    }
    return out;
  }

  // Brings the first element whose role is `role` and whose name matches
  // `name` into view, as a writer scrolls to it, and clicks it. False when
  // there is no such element.
  bool press(const std::string& role, const std::regex& name) const {
    AtspiAccessible* a = first(role, name);
    if (a == nullptr) return false;
    Element e;
    if (AtspiComponent* c = atspi_accessible_get_component_iface(a)) {
      atspi_component_scroll_to(c, ATSPI_SCROLL_ANYWHERE, nullptr);
      g_object_unref(c);
    }
    read_extents(a, e);
    g_object_unref(a);
    click(e);
    return true;
  }

  // A pointer click in the middle of the element.
  void click(const Element& e) const {
    xdotool({"mousemove", "--sync", std::to_string(e.x + e.width / 2), std::to_string(e.y + e.height / 2)});
    xdotool({"click", "1"});
  }
  void keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"key", "--clearmodifiers"};
    args.insert(args.end(), keys.begin(), keys.end());
    xdotool(args);
  }
  void type(const std::string& text) const { xdotool({"type", "--delay", "20", text}); }

  void xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    ChildProcess p(args, {{"DISPLAY", display_}});
    p.close_stdin();
    while (p.read_line(std::chrono::seconds(20))) {
    }
    p.wait(std::chrono::seconds(20));
  }

 private:
  static std::string take(gchar* s) {
    std::string out = s != nullptr ? s : "";
    g_free(s);
    return out;
  }

  // Calls `visit` with each of the program's accessible elements, depth first,
  // until it returns true.
  template <typename Visit>
  void each(Visit&& visit) const {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return;
    bool done = false;
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < apps && !done; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (app == nullptr) continue;
      gchar* name = atspi_accessible_get_name(app, nullptr);
      if (name != nullptr && app_ == name) {
        atspi_accessible_clear_cache(app);
        done = window_.empty() ? descend(app, 0, visit) : descend_window(app, visit);
      }
      g_free(name);
      g_object_unref(app);
    }
    g_object_unref(desktop);
  }

  template <typename Visit>
  bool descend_window(AtspiAccessible* app, Visit& visit) const {
    const int n = atspi_accessible_get_child_count(app, nullptr);
    for (int i = 0; i < n; ++i) {
      AtspiAccessible* window = atspi_accessible_get_child_at_index(app, i, nullptr);
      if (window == nullptr) continue;
      const bool done = take(atspi_accessible_get_name(window, nullptr)) == window_ && descend(window, 1, visit);
      g_object_unref(window);
      if (done) return true;
    }
    return false;
  }

  template <typename Visit>
  static bool descend(AtspiAccessible* a, int depth, Visit& visit) {
    if (depth > 60) return false;
    if (visit(a)) return true;
    const int n = atspi_accessible_get_child_count(a, nullptr);
    for (int i = 0; i < n; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
      if (child == nullptr) continue;
      const bool done = descend(child, depth + 1, visit);
      g_object_unref(child);
      if (done) return true;
    }
    return false;
  }

  // The first matching element, referenced, or null.
  AtspiAccessible* first(const std::string& role, const std::regex& name) const {
    AtspiAccessible* found = nullptr;
    each([&](AtspiAccessible* a) {
      if (take(atspi_accessible_get_role_name(a, nullptr)) != role) return false;
      if (!std::regex_search(take(atspi_accessible_get_name(a, nullptr)), name)) return false;
      found = static_cast<AtspiAccessible*>(g_object_ref(a));
      return true;
    });
    return found;
  }

  static void read_extents(AtspiAccessible* a, Element& e) {
    if (AtspiComponent* c = atspi_accessible_get_component_iface(a)) {
      if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
        e.x = r->x;
        e.y = r->y;
        e.width = r->width;
        e.height = r->height;
        g_free(r);
      }
      g_object_unref(c);
    }
  }

  static Element element(AtspiAccessible* a) {
    Element e;
    e.role = take(atspi_accessible_get_role_name(a, nullptr));
    e.name = take(atspi_accessible_get_name(a, nullptr));
    if (AtspiText* text = atspi_accessible_get_text_iface(a)) {
      const int n = atspi_text_get_character_count(text, nullptr);
      if (n > 0 && n < 20000) e.text = take(atspi_text_get_text(text, 0, n, nullptr));
      g_object_unref(text);
    }
    if (AtspiStateSet* states = atspi_accessible_get_state_set(a)) {
      e.checked = atspi_state_set_contains(states, ATSPI_STATE_CHECKED) != FALSE;
      g_object_unref(states);
    }
    read_extents(a, e);
    return e;
  }

  std::string app_;
  std::string display_;
  std::string window_;
};

}  // namespace test_support
