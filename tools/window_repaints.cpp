// Counts a window's repaints (X damage reports) per 100 ms, to tell a still
// window from one that redraws with nothing changing:
//   window-repaints WINDOW_ID SECONDS     a running program's window, e.g.
//     window-repaints $(xdotool search --name "Quillory Companion" | head -1) 10
//   window-repaints --overflow [CSS]      a web view of this build's engine whose
//     scrolling box first overflows 1 s after load, styled by CSS (a rule such
//     as "::-webkit-scrollbar{width:8px}"): the engine's overlay scrollbars
//     fade out on a timer that repaints for seconds; drawn ones stay still.
// Run under the program's X display (Xvfb). Built on its own:
//   pkgs="webkit2gtk-4.1 xdamage x11"
//   g++ -std=c++20 -O1 tools/window_repaints.cpp -o window-repaints $(pkg-config --cflags --libs $pkgs)
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBucket = std::chrono::milliseconds(100);

struct Counter {
  Display* display = nullptr;
  int event_base = 0;
  Damage damage = 0;
  Clock::time_point start;
  std::vector<int> buckets;

  bool watch(Display* d, Window window, double seconds) {
    display = d;
    int error_base = 0;
    if (!XDamageQueryExtension(display, &event_base, &error_base)) return false;
    damage = XDamageCreate(display, window, XDamageReportNonEmpty);
    start = Clock::now();
    buckets.assign(static_cast<std::size_t>(seconds * 10), 0);
    return true;
  }
  // Drains the reports so far; false once the watch is over.
  bool drain() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != event_base + XDamageNotify) continue;
      const auto at = static_cast<std::size_t>((Clock::now() - start) / kBucket);
      if (at < buckets.size()) ++buckets[at];
      XDamageSubtract(display, damage, None, None);
    }
    return Clock::now() - start < kBucket * buckets.size();
  }
  void print() const {
    int total = 0, busy = 0;
    for (const int n : buckets) {
      std::printf("%d ", n);
      total += n;
      busy += n > 0 ? 1 : 0;
    }
    std::printf("\n%d repaints in %zu ms; %d of %zu tenths of a second repainted\n", total,
                buckets.size() * static_cast<std::size_t>(kBucket.count()), busy, buckets.size());
  }
};

constexpr const char* kOverflowPage =
    "<!doctype html><style>%s</style><body style='margin:0;font:14px sans-serif'>"
    "<div id=box style='height:300px;overflow-y:auto'><div id=list>One line</div></div>"
    "<script>setTimeout(() => { document.getElementById('list').innerHTML = '<p>A line</p>'.repeat(80); }, 1000)"
    "</script></body>";

struct Demo {
  GtkWidget* window = nullptr;
  Counter counter;
  Display* display = nullptr;
  bool watching = false;
};

gboolean tick(gpointer data) {
  auto* demo = static_cast<Demo*>(data);
  if (!demo->watching) {
    GdkWindow* gdk = gtk_widget_get_window(demo->window);
    if (gdk == nullptr) return G_SOURCE_CONTINUE;
    demo->watching = demo->counter.watch(demo->display, GDK_WINDOW_XID(gdk), 8);
    if (!demo->watching) {
      std::fprintf(stderr, "no DAMAGE extension on this display\n");
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
  }
  if (demo->counter.drain()) return G_SOURCE_CONTINUE;
  demo->counter.print();
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int overflow_demo(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Demo demo;
  demo.display = XOpenDisplay(nullptr);
  if (demo.display == nullptr) return 2;
  demo.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(demo.window), 400, 400);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(demo.window), view);
  const char* css = argc > 2 ? argv[2] : "";
  std::string page(std::strlen(kOverflowPage) + std::strlen(css) + 1, '\0');
  page.resize(static_cast<std::size_t>(std::snprintf(page.data(), page.size(), kOverflowPage, css)));
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), nullptr);
  gtk_widget_show_all(demo.window);
  g_timeout_add(2, tick, &demo);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--overflow") == 0) return overflow_demo(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s WINDOW_ID SECONDS | --overflow [CSS]\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  Counter counter;
  if (!counter.watch(display, static_cast<Window>(std::strtoul(argv[1], nullptr, 0)), std::atof(argv[2]))) {
    std::fprintf(stderr, "no DAMAGE extension on this display\n");
    return 2;
  }
  while (counter.drain()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  counter.print();
  XCloseDisplay(display);
  return 0;
}
