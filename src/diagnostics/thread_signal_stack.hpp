#pragma once

// An alternate signal stack for every thread started after `enable`, also
// those the program does not start itself (GLib's pool and gdbus threads,
// the web engine's): the program defines pthread_create, and every thread
// of the process is started through it, so each runs its start routine with
// a support::SignalStack. A thread that overflows its stack then still has
// room for the crash hook, and leaves a crash marker. Threads started by the
// C library for itself (timer and asynchronous I/O helpers) do not pass
// through it; they run no code of the program or its libraries.
namespace diagnostics::thread_signal_stack {

// From now on every new thread gets its alternate stack. Called by
// panic_handler::setup_panic_handler; any thread.
void enable();

// Whether new threads get one (enable has run).
bool enabled();

}  // namespace diagnostics::thread_signal_stack
