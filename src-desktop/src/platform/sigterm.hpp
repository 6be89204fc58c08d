#pragma once
// SIGTERM, caught for the whole life of the process. `catch_sigterm` runs first thing in main:
// from then on no SIGTERM ends the process by itself, however early or late it comes; each one
// makes `sigterm_fd` readable until it is read, and the application decides what it means.
//
// The signal is caught by a handler rather than kept blocked: a blocked signal stays blocked in
// every child the process starts through GLib (the opener's programs, the web view's processes),
// while a caught one is back at its default in every child after exec.
#include "base/result.hpp"

namespace bm::platform {

// Installs the handler (once; later calls change nothing) and unblocks SIGTERM, so that one that
// waited blocked across an exec (a restart) arrives now.
void catch_sigterm();

// An eventfd that is readable while SIGTERMs are unread (reading it takes them all); -1 when
// `catch_sigterm` failed or did not run.
int sigterm_fd();

// How `catch_sigterm` went: the error says why it could not install the handler (SIGTERM then
// keeps its default), as one phrase; success when it did or has not run.
base::Status sigterm_status();

// Blocks SIGTERM in the calling thread: before an exec, so that the new image holds one back
// until it has caught it.
void hold_sigterm();
// Undoes `hold_sigterm` (the exec failed).
void release_sigterm();

}  // namespace bm::platform
