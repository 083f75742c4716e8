// Exec to first paint of a program's window, read off the X screen, beside a
// trivial WebKitGTK page shown by this program itself. A run counts as painted
// once the screen holds a line of text's worth of dark pixels (the program's
// header name is about 300 of them, the trivial page's two lines about 1100);
// run it under an Xvfb with a white root so that nothing else on the screen is
// dark:
//   xvfb-run -a -s "-screen 0 800x600x24 -wr" dbus-run-session --
//     build/bench/bench_first_paint build/quillory-companion [pairs]
// The trivial page is the floor on the program's own loading path: a view
// with the program's render settings, its page answered by a registered
// secure scheme like the program's. With --page=DIR the same host answers the
// scheme from DIR's files instead (DIR/index.html at the root), so a page built
// from a part of the program's stack is measured beside the trivial one on the
// same native side (bench/floor_pages.sh). Both programs run with the same fresh
// HOME, warm after a first unmeasured run, in alternating pairs; the machine's
// load average is printed beside the figures, since a busy machine spreads
// them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/assets.hpp"
#include "host/shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInkLevel = 96;      // mean channel value under which a pixel is ink
constexpr long kPaintedInk = 150;  // a word of text, not a stray cursor
constexpr auto kPoll = std::chrono::milliseconds(2);
constexpr auto kGiveUp = std::chrono::seconds(30);
constexpr const char* kTrivialFlag = "--trivial-page";
constexpr const char* kTrivialScheme = "trivial";
constexpr std::string_view kPageFlag = "--page=";

constexpr std::string_view kTrivialPage =
    "<!doctype html><meta charset=utf-8><title>Trivial</title>"
    "<body style='margin:16px;font:16px sans-serif;background:#fafaf9;color:#1c1917'>"
    "<p style='font-weight:600'>Quillory Companion</p><p>Restoring your Quillory account…</p></body>";

void serve_trivial_page(WebKitURISchemeRequest* request, gpointer) {
  g_autoptr(GInputStream)
      stream = g_memory_input_stream_new_from_data(kTrivialPage.data(), kTrivialPage.size(), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(kTrivialPage.size()), "text/html");
}

// A file of the folder named by --page=, with no way out of it.
void serve_page_file(WebKitURISchemeRequest* request, gpointer folder) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  g_autofree gchar* contents = nullptr;
  gsize size = 0;
  const std::string file = static_cast<const char*>(folder) + path;
  if (path.find("..") != std::string::npos || !g_file_get_contents(file.c_str(), &contents, &size, nullptr)) {
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(g_steal_pointer(&contents), size, g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                   std::string(host::mime_for(path)).c_str());
}

int show_trivial_page(int argc, char** argv) {
  const char* folder = nullptr;
  if (argc >= 3 && std::string_view(argv[2]).starts_with(kPageFlag)) folder = argv[2] + kPageFlag.size();
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (folder != nullptr) {
    webkit_web_context_register_uri_scheme(context, kTrivialScheme, serve_page_file, const_cast<char*>(folder),
                                           nullptr);
  } else {
    webkit_web_context_register_uri_scheme(context, kTrivialScheme, serve_trivial_page, nullptr, nullptr);
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kTrivialScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kTrivialScheme);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 640);
  GtkWidget* view = webkit_web_view_new();
  host::apply_render_settings(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kTrivialScheme) + "://page/").c_str());
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

/** Dark pixels on the whole screen (24/32-bit visuals only). */
long screen_ink(Display* display) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  long ink = 0;
  for (int y = 0; y < image->height; ++y) {
    const auto* row = reinterpret_cast<const unsigned char*>(image->data +
                                                             static_cast<long>(y) * image->bytes_per_line);
    for (int x = 0; x < image->width; ++x) {
      const unsigned char* p = row + x * 4;
      if ((p[0] + p[1] + p[2]) / 3 < kInkLevel) ++ink;
    }
  }
  XDestroyImage(image);
  return ink;
}

bool wait_for_screen(Display* display, bool painted) {
  const auto until = Clock::now() + kGiveUp;
  while (Clock::now() < until) {
    if ((screen_ink(display) >= kPaintedInk) == painted) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

/** Milliseconds from exec to the first painted screen, or nothing when it never painted. */
std::optional<double> time_to_paint(Display* display, const std::vector<std::string>& command) {
  if (!wait_for_screen(display, false)) return std::nullopt;
  std::vector<char*> argv;
  for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);

  const auto start = Clock::now();
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    setpgid(0, 0);  // the web engine's helpers end with the program
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(child, child);
  std::optional<double> elapsed;
  if (wait_for_screen(display, true)) elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  kill(-child, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(-child, SIGKILL);
  waitpid(child, nullptr, 0);
  return elapsed;
}

/** A sample's median and spread. */
struct Spread {
  double min = 0, lower_quartile = 0, median = 0, upper_quartile = 0, max = 0;
};

double quantile(const std::vector<double>& sorted, double q) {
  const double at = q * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (sorted[above] - sorted[below]) * (at - static_cast<double>(below));
}

Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values.front(), quantile(values, 0.25), quantile(values, 0.5), quantile(values, 0.75), values.back()};
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void print_row(const char* label, const Spread& s, int missed) {
  std::printf("%-26s %9.0f %9.0f %9.0f %9.0f %9.0f %7d\n", label, s.min, s.lower_quartile, s.median, s.upper_quartile,
              s.max, missed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], kTrivialFlag) == 0) return show_trivial_page(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [pairs]\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display: run under xvfb-run\n");
    return 2;
  }
  char home[] = "/tmp/first-paint-home-XXXXXX";
  if (mkdtemp(home) == nullptr) return 2;
  setenv("HOME", home, 1);
  setenv("XDG_CONFIG_HOME", (std::string(home) + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (std::string(home) + "/.local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (std::string(home) + "/.cache").c_str(), 1);

  const int pairs = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 15;
  char self[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 2;

  // Alternate the two so that a busy machine weighs on both alike.
  const std::vector<std::string> trivial_command{self, kTrivialFlag};
  const std::vector<std::string> program_command{argv[1]};
  const std::string load_before = load_average();
  (void)time_to_paint(display, trivial_command);  // warm the caches and the fresh HOME
  (void)time_to_paint(display, program_command);
  std::vector<double> trivial, program, ratios;
  int trivial_missed = 0, program_missed = 0;
  for (int i = 0; i < pairs; ++i) {
    const auto t = time_to_paint(display, trivial_command);
    const auto p = time_to_paint(display, program_command);
    if (t) trivial.push_back(*t);
    else ++trivial_missed;
    if (p) program.push_back(*p);
    else ++program_missed;
    if (t && p) ratios.push_back(*p / *t);
  }
  std::printf("%d pairs; load average before %s, after %s\n", pairs, load_before.c_str(), load_average().c_str());
  std::printf("%-26s %9s %9s %9s %9s %9s %7s\n", "first paint after exec ms", "min", "q1", "median", "q3", "max",
              "missed");
  print_row("trivial WebKitGTK page", spread(trivial), trivial_missed);
  print_row(argv[1], spread(program), program_missed);
  const Spread r = spread(ratios);
  std::printf("%-26s %8.2fx %8.2fx %8.2fx %8.2fx %8.2fx\n", "ratio of each pair", r.min, r.lower_quartile, r.median,
              r.upper_quartile, r.max);
  XCloseDisplay(display);
  return 0;
}
