#ifndef FARVIK_RELAY_PCAP_H
#define FARVIK_RELAY_PCAP_H

#include <cstddef>

#include "base/result.h"
#include "relay/wait.h"

// The pcap capture of -w: the TCP conversation on 6/7 as the peer's
// connection would carry it, in a classic pcap file (pcapfmt.h). farvik's
// side ("local") is 6's own address and the peer 6's peer when 6 is a
// connected TCP socket (an IPv4-mapped pair written as IPv4); otherwise
// stand-ins, local 127.0.0.1 port 1 and peer 127.0.0.2 port 2. The
// packets: the handshake (SYN from the end with the higher port, SYN ACK,
// ACK); a PSH ACK segment for every write to 7 (from local) and every read
// of 6 (from the peer), at most pcapmaxpayload bytes each, acknowledging
// all the other end has sent; a FIN from the peer when 6 ends and from
// local when 7 is ended, each answered by a bare ACK; an RST from the peer
// for a failed read of 6. Each call writes its packets before it returns,
// without the heap: the records' heads are formatted in a static buffer and
// written with the payload where it lies, in one gathering write through
// the relay's non-waiting write; a full file waits for room under the idle
// limit. A file that cannot be written stops the capture for good: one
// line "farvik: pcap stopped: " + strerror on descriptor 2 ("no room for
// S s" when the idle limit ran out), and the relay goes on.
//
// Every call but pcapopen returns ok, also when the capture stopped, or the
// ending signal that came while the file waited for room (RC_SIGNAL): the
// file is closed then, and the caller ends the run with it.

// Opens the file at `path` for the init phase, created (mode 0600) or
// truncated, as openown does (ownfd.h). Returns ok (also for a null path:
// no capture) or 12 with the errno of the call that failed; a file this
// open created is removed again then.
result pcapopen(const char* path);

// True when the stop line went out cut on 2, so that the next text written
// there would continue it.
bool pcapstopcut();

// The start of the relay: takes the run's idle clock (which bounds every
// wait for room from now on), learns the addresses and writes the file
// header and the handshake.
result pcapstart(idleclock& c);

// `len` bytes at `bytes` were written to 7: segments from local.
result pcaplocal(const void* bytes, std::size_t len);

// `len` bytes at `bytes` were read from 6: segments from the peer.
result pcappeer(const void* bytes, std::size_t len);

// 6 has ended: a FIN from the peer, and local's ACK. Once.
result pcappeerfin();

// 7 was shut down or closed: a FIN from local, and the peer's ACK. Once.
result pcaplocalfin();

// A read of 6 failed: an RST from the peer, the last packet.
result pcapreset();

// The run is over: local's FIN if it has not gone yet; the file is closed.
result pcapend();

#endif
