#ifndef FARVIK_RELAY_SIGNALS_H
#define FARVIK_RELAY_SIGNALS_H

#include <csignal>

#include "base/result.h"

// The signals that end a process by default: farvik must give the
// descriptors' modes back before it dies by one. They are blocked while it
// works and let through only where it waits (and around a write to an output
// that stays blocking); their handler just notes the signal, the wait that
// sees it returns it as its result, and the ending (src/front/ending.*)
// gives the modes back and dies by that same signal, so the launcher sees
// what it would have seen without the handler. Synchronous faults (SIGSEGV and the like) keep their default,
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

// farvik's own writes (its lines on 2, the capture) must not end it by the
// SIGPIPE or SIGXFSZ they bring about (a broken standard error, a capture
// file too large), nor lose one of those sent from outside, which ends the
// run as any ending signal does. Such a write takes a mark first and hands it,
// with its result, to ownwrote.

// The SIGPIPE and SIGXFSZ pending now: the mark of a write about to be made.
int ownmark();

// After one of farvik's own writes, which ended with `r` and was begun at
// `mark`: takes back the SIGPIPE of a failure with EPIPE or the SIGXFSZ of
// one with EFBIG, which the write brought about itself, unless that signal
// was pending already. Does not wait.
void ownwrote(const result& r, int mark);

#endif
