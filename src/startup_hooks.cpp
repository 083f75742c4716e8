// The setup steps of the tray, the notices and the mini window.
#include "floating.hpp"
#include "notice.hpp"
#include "startup.hpp"
#include "tray.hpp"

namespace startup {

Result<void> setup_tray(host::Shell& shell) { return tray::setup_tray(shell.app()); }

void start_notice_clock() { notice::mark_started(); }

void restore_mini_window(host::Shell& shell, state::AppState&) { floating::reopen_if_enabled(shell.app()); }

}  // namespace startup
