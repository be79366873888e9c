#ifndef FARVIK_TESTS_FUZZ_LAYER_CALLS_H
#define FARVIK_TESTS_FUZZ_LAYER_CALLS_H

// What the layer's files share among themselves: its view of the
// descriptors (layer.cpp) and of the pipes farvik splices through
// (layer_splice.cpp).

#include <cstddef>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "layer.h"

namespace layer {

// A byte or an end moved now: farvik notes it on its idle clock at once.
void moved();

// A call was made to fail: the run must stop with `code`.
void failnow(rcode code);

// A wait ran out (RC_TIMEOUT), or saw the guarded signal `sig`, while the
// relay had not failed: selloop must return that.
void softend(rcode code, int sig);

// The input or output at `fd`; null: none.
input* inputof(int fd);
output* outputof(int fd);

bool greeted(const output& o);
bool swallowed(const input& i);
bool greetingsout();
bool greetingphase();

// The greeting that goes first (-M, on 1), and the one going out now.
const output& firstgreeting();
const output& greetingnow();

// The mode of one of 0, 1, 2, 6, 7; null for any other descriptor.
fdmode* modeof(int fd);

outkind kindof(int fd);
bool nonblocking(int fd);

// True when `fd` carries farvik's own lines now.
bool linesfd(int fd);

// Fails the run when `call` on `fd` comes after a failure or in main's
// ending, where farvik only writes its own lines.
void notafterfailure(const char* call, int fd);

// The errno of a failed write on a descriptor of `kind`, raising the signal
// that comes with it; `op` the script byte.
int writeerror(outkind kind, int op);

// What a give takes: the bytes, or the errno (0: none).
struct taken {
    std::size_t n;
    int err;
};

// The one model of a give, whichever way farvik moves the piece: what the
// script byte `op` (-1: spent) makes of a write, send or splice of `len`
// bytes to an output of `kind` (grammar.h, "write"). `blocking`: a write
// that stays blocking, which waits instead of EAGAIN and ends with EINTR
// when a handler ran in it (`interrupted`).
taken giveoutcome(int op, outkind kind, std::size_t len, bool blocking, bool interrupted);

// The relay's first read, write, wait or splice: by then farvik has chosen
// which directions splice.
void settle();

// The pipe of farvik's own with an end at `fd` (or handed at the reserved
// `fd` and not closed there yet), which end (0 read, 1 write), and whether
// at that reserved number; null: none.
ownpipe* pipeat(int fd, int& which, bool& atlow);

// True while direction `dir` (0: 0 to 7, 1: 6 to 1) has any end of its
// pipe open: it moves its bytes by splice only, or drains its pipe.
bool pipeopen(int dir);

// The direction that writes to `o`.
int outdir(const output& o);

// read, fcntl and close on an end of a pipe of farvik's own.
ssize_t drain(ownpipe& p, void* buf, std::size_t len);
int pipefcntl(ownpipe& p, int which, bool atlow, int fd, int cmd, long arg);
int pipeclose(ownpipe& p, int which, bool atlow, int fd);

// The capture's descriptor (layer_capture.cpp): its open one or the low one
// it was handed at; write, fcntl, close, fstat and a wait for room on it.
bool capturefd(int fd);
ssize_t capturewrite(int fd, const void* buf, std::size_t len);
int capturefcntl(int fd, int cmd, long arg);
int captureclose(int fd);
void capturestatfd(int fd, struct stat* st);
int capturewait(int nfds, fd_set* rd, fd_set* wr);

// A signal a capture write raises (it must be blocked, and taken back), and
// one sigtimedwait took back.
void capturesignal(int sig, const sigset_t& before, const sigset_t& earlybefore);
void capturetaken(int sig);

// A write of the capture's stop line on 2 raised `sig` (it was not pending);
// `wasearly`: it had come from outside before, too.
void ownraised(int sig, bool wasearly);

// Bytes of the line telling of the capture's stop that 2 took (ok), or a
// failed write of it.
void captureline(const char* p, std::size_t n, bool ok);

} // namespace layer

#endif
