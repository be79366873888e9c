#ifndef FARVIK_RELAY_ACKS_H
#define FARVIK_RELAY_ACKS_H

#include "base/result.h"
#include "relay/wait.h"
#include "relay/xfer.h"

// The run is over while an input has not reached its end (with -e), and
// that input is the same TCP socket as an output: when farvik exits with
// bytes unread there, the kernel resets the connection and drops what it
// still held for the peer, bytes farvik counts as written. So before such
// an end farvik waits until the peer has acknowledged all it was sent,
// looking at what the kernel holds every few milliseconds (no descriptor
// tells of it) and reading what arrives meanwhile on that input, which is
// dropped: its direction is over. Another end, and an output with nothing
// held, does not wait.
//
// Returns ok once nothing is held or that input has ended; under the idle
// limit, which only an acknowledgement keeps away, 11 naming the outputs
// waited for; a failed read of the input (3) or wait (5); an ending signal.
// Trace lines held are written before it sleeps.
result awaitacks(direction (&dirs)[2], idleclock& c);

#endif
