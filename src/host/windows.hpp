#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/config.hpp"

// Window operations by label for modules outside the shell (tray, mini
// window, notices). Callable from any thread: requests are carried out on the
// event loop's thread; queries wait for it there (a few seconds at most).
namespace host {

// One monitor. Rectangles are in physical pixels (GDK's logical pixels times
// the monitor's scale factor).
struct MonitorInfo {
  std::string name;  // as the display reports it; may be empty
  double scale_factor = 1.0;
  int x = 0, y = 0;                                             // the monitor itself
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;  // its work area
};

struct Point {
  int x = 0, y = 0;
};

// The display the windows are on. On Wayland the compositor alone places
// windows and decides whether one stays above the others or on every
// workspace; a window can only ask for that on X11.
enum class DisplayBackend { x11, wayland, other };

// Window properties beyond the common ones, each against the usual default.
struct WindowExtras {
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
  bool accept_focus = true;
  std::optional<Point> position;  // logical pixels
};

class Windows {
 public:
  virtual ~Windows() = default;

  virtual bool exists(const std::string& label) = 0;
  // Creates the window unless one with its label exists.
  virtual void create(const WindowConfig& window, const WindowExtras& extras) = 0;
  // Destroys it without asking the page.
  virtual void destroy(const std::string& label) = 0;
  virtual void show(const std::string& label) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void unminimize(const std::string& label) = 0;
  // Minimises the window: off the screen, still in the dock, the taskbar and
  // the window switcher. A hidden window is shown minimised.
  virtual void minimize(const std::string& label) = 0;
  // A hidden window is shown minimised, so it can be found again; a window on
  // the screen is left as it is.
  virtual void reveal_minimized(const std::string& label) = 0;
  virtual void focus(const std::string& label) = 0;
  // Nothing when the window does not exist or the query failed.
  virtual std::optional<bool> is_focused(const std::string& label) = 0;
  // Whether the window's page has a listener for `event` (an event sent
  // while it has none is dropped).
  virtual bool listening(const std::string& label, const std::string& event) = 0;

  virtual DisplayBackend display_backend() = 0;
  virtual std::vector<MonitorInfo> monitors() = 0;
  virtual std::optional<MonitorInfo> primary_monitor() = 0;
  virtual std::optional<MonitorInfo> current_monitor(const std::string& label) = 0;
  // Top-left corner of the window's frame, physical pixels.
  virtual std::optional<Point> outer_position(const std::string& label) = 0;

  // Event-loop thread. With a handler set, closing the window from its
  // decorations only calls it; the window stays.
  virtual void on_close_requested(const std::string& label, std::function<void()> handler) = 0;
  // Event-loop thread: called each time the window's position changes.
  virtual void on_moved(const std::string& label, std::function<void()> handler) = 0;

  // Ends the event loop with this exit status.
  virtual void exit(int code) = 0;
};

}  // namespace host
