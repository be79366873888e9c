#ifndef FARVIK_RELAY_CAPTURE_H
#define FARVIK_RELAY_CAPTURE_H

#include <cstddef>

#include "base/result.h"
#include "relay/wait.h"

// The capture of -d: what passes each way, as records in one file. A record
// is a header line (UTC time, channel, length; see hexfmt.h) and the bytes
// as hexdump -C lines, whose offsets run on per channel over the whole run.
// The channels:
//   "0>7" "6>1"  relayed bytes as written, one record per write
//   "M>1" "m>7"  the greetings of -M and -m
//   "0>S" "6>s"  every piece a swallow string of -S or -s takes, a
//                mismatching one too
//   "P>1" "p>7"  the PROXY headers of -P and -p
// Records are written as they are made, formatted in bounded chunks in one
// static buffer, through the relay's non-waiting write; a full capture
// waits for room under the idle limit. A capture that cannot be written
// stops for good: one line "farvik: capture stopped: " + strerror on
// descriptor 2 ("no room for S s" when the idle limit ran out), and the
// relay goes on as if there had been none.

// Opens the capture file at `path` for appending (created with mode 0600),
// never as a controlling terminal, and never on a descriptor below 10, where
// it would stand in for one of the relay's that a launcher left closed. Its
// own open file is non-blocking from the open on, so a FIFO that nobody
// reads fails at once. For the init phase. Returns ok (also for a null path:
// no capture) or 12 with the errno of the call that failed (EMFILE when the
// descriptor limit leaves no number from 10 up); a file this open created
// is removed again then.
result captureopen(const char* path);

// True while there is a capture: it was opened and has not stopped.
bool capturing();

// True when the stop line went out cut on 2, so that the next text written
// there would continue it.
bool capturestopcut();

// The run's idle clock, which bounds every wait for room from now on.
void capturestart(idleclock& c);

// Writes one record of `len` bytes at `bytes` in `channel`, one of the eight
// names above (an unknown one, or no bytes, makes none). Does nothing when
// there is no capture. Returns ok, also when the capture stopped, or the
// ending signal that came while it waited for room (RC_SIGNAL): the capture
// is closed then, and the caller ends the run with it.
result capturerecord(const char* channel, const void* bytes, std::size_t len);

#endif
