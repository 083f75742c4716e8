// Stand-ins for the setup steps of the tray, the notices and the mini window,
// until those land.
#include "startup.hpp"

namespace startup {

Result<void> setup_tray(host::Shell&) { return {}; }

void start_notice_clock() {}

void restore_mini_window(host::Shell&, state::AppState& state) {
  // The mini window reopens only for the stored "1"; without a store it stays closed.
  auto guard = state.db.lock();
  if (!guard.ok() || !guard.value()->has_value()) return;
  auto value = (*guard.value())->get_setting("floating_window");
  if (!value || !value.value() || *value.value() != "1") return;
  // Opening the mini window arrives with the window itself.
}

}  // namespace startup
