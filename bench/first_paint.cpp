// Exec to first paint of a program's window, read off the X screen, beside a
// trivial WebKitGTK page shown by this program itself. A run counts as painted
// once the screen holds a line of text's worth of dark pixels; run it under an
// Xvfb with a white root so that nothing else on the screen is dark:
//   xvfb-run -a -s "-screen 0 800x600x24 -wr" dbus-run-session --
//     build/bench/bench_first_paint build/quillory-companion [runs]
// Both programs run with the same fresh HOME, warm after a first unmeasured run,
// in alternation.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInkLevel = 96;          // mean channel value under which a pixel is ink
constexpr long kPaintedInk = 150;      // a word of text, not a stray cursor
constexpr auto kPoll = std::chrono::milliseconds(2);
constexpr auto kGiveUp = std::chrono::seconds(30);
constexpr const char* kTrivialFlag = "--trivial-page";

constexpr const char* kTrivialPage =
    "<!doctype html><meta charset=utf-8><title>Trivial</title>"
    "<body style='margin:16px;font:16px sans-serif;background:#fafaf9;color:#1c1917'>"
    "<p style='font-weight:600'>Quillory Companion</p><p>Restoring your Quillory account…</p></body>";

int show_trivial_page(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 640);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kTrivialPage, "about:blank");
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
    const auto* row = reinterpret_cast<const unsigned char*>(image->data + static_cast<long>(y) * image->bytes_per_line);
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

struct Summary {
  std::vector<double> times;
  int missed = 0;

  void add(std::optional<double> ms) {
    if (ms) times.push_back(*ms);
    else ++missed;
  }
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double best(const std::vector<double>& values) { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], kTrivialFlag) == 0) return show_trivial_page(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [runs]\n", argv[0]);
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

  const int runs = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 7;
  char self[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 2;

  // Alternate the two so that a busy machine weighs on both alike.
  const std::vector<std::string> trivial_command{self, kTrivialFlag};
  const std::vector<std::string> program_command{argv[1]};
  (void)time_to_paint(display, trivial_command);  // warm the caches and the fresh HOME
  (void)time_to_paint(display, program_command);
  Summary trivial;
  Summary program;
  std::vector<double> ratios;
  for (int i = 0; i < runs; ++i) {
    const auto t = time_to_paint(display, trivial_command);
    const auto p = time_to_paint(display, program_command);
    trivial.add(t);
    program.add(p);
    if (t && p) ratios.push_back(*p / *t);
  }
  std::printf("%-24s %10s %10s %7s\n", "first paint after exec", "median ms", "best ms", "missed");
  std::printf("%-24s %10.0f %10.0f %7d\n", "trivial WebKitGTK page", median(trivial.times), best(trivial.times), trivial.missed);
  std::printf("%-24s %10.0f %10.0f %7d\n", argv[1], median(program.times), best(program.times), program.missed);
  std::printf("ratio: median of pairs %.2fx, of bests %.2fx\n", median(ratios), best(program.times) / std::max(1.0, best(trivial.times)));
  XCloseDisplay(display);
  return 0;
}
