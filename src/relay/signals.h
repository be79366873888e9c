#ifndef FARVIK_RELAY_SIGNALS_H
#define FARVIK_RELAY_SIGNALS_H

#include <csignal>
#include <cstddef>
#include <sys/types.h>

// The signals that end a process by default: farvik must give the
// descriptors' modes back before it dies by one. They are blocked while it
// works and let through only where it waits (and around a write to an output
// that stays blocking); their handler just notes the signal, and ordinary
// code then gives the modes back and ends farvik by that same signal, so
// the launcher sees what it would have seen without the handler. Synchronous
// faults (SIGSEGV and the like) keep their default, and so does every
// signal that was ignored or blocked when farvik started.

// Installs the handler and blocks those signals; remembers the mask farvik
// started with. Called once, before the first mode is changed.
void guardsignals();

// The mask to wait with: the one farvik started with.
const sigset_t* waitmask();

// If a guarded signal has been caught, or is pending (a write to a broken
// pipe leaves SIGPIPE so, an oversized file SIGXFSZ), ends farvik by it;
// else returns. For the paths where a call has failed or was interrupted.
void endifsignalled();

// If a guarded signal has been caught, ends farvik by it; else returns. For
// every return from a wait: a wait whose descriptors were ready already
// returns them, not the interruption, though the signal was let in.
void endifcaught();

// What farvik still has to say when a signal ends it (trace lines it holds):
// `fn` runs first, and must not wait.
void atending(void (*fn)());

// Runs what atending named, gives back every mode and ends the process by
// `sig`, with its default action (a core where that makes one).
[[noreturn]] void endbysignal(int sig);

// write() to a descriptor that stays blocking, with the guarded signals let
// through while it waits; a signal that interrupts it ends farvik.
ssize_t blockingwrite(int fd, const void* buf, std::size_t len);

#endif
