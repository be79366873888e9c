#ifndef FARVIK_RELAY_SIGNALS_H
#define FARVIK_RELAY_SIGNALS_H

#include <csignal>

// The signals that end a process by default: farvik must give the
// descriptors' modes back before it dies by one. They are blocked while it
// works and let through only where it waits (and around a write to an output
// that stays blocking); their handler just notes the signal, the wait that
// sees it returns it as its result, and main gives the modes back and dies
// by that same signal, so the launcher sees what it would have seen without
// the handler. Synchronous faults (SIGSEGV and the like) keep their default,
// and so does every signal that was ignored or blocked when farvik started.
// SIGCONT gets a handler that does nothing, so that a wait stopped with the
// process wakes at the CONT and looks at the idle clock again.

// Installs the handlers and blocks those signals; remembers the mask farvik
// started with. Called once, before the first mode is changed.
void guardsignals();

// The mask to wait with: the one farvik started with.
const sigset_t* waitmask();

// The guarded signal that has been caught or is pending (a write to a broken
// pipe leaves SIGPIPE pending, an oversized file SIGXFSZ), or 0.
int endingsignal();

// The guarded signal that has been caught, or 0; costs no system call.
int caughtsignal();

// True once, after a SIGCONT has been caught since the last call.
bool continued();

// Lets the guarded signals through (not SIGCONT: a write it interrupted
// would have to be made again), and blocks them again.
void letsignalsin();
void keepsignalsout();

// Takes back a pending `sig` that one of farvik's own writes raised (a
// broken standard error, a capture file too large), so that it does not end
// the run. Does not wait.
void takeback(int sig);

// Gives back every mode and ends the process by `sig`, with its default
// action (a core where that makes one).
[[noreturn]] void diebysignal(int sig);

#endif
