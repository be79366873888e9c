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
// for a failed read of 6. Records are formatted without the heap in one
// static buffer and written through the relay's non-waiting write, a full
// file waiting for room under the idle limit. A file that cannot be written
// stops the capture for good: one line "farvik: pcap stopped: " + strerror
// on descriptor 2, and the relay goes on.

// Opens the file at `path`, created (mode 0600) or truncated, never as a
// controlling terminal, never on a descriptor below 10, its open file made
// non-blocking. For the init phase. Returns 0 (also for a null path: no
// capture) or 12 with errno as the failed call left it.
rcode pcapopen(const char* path);

// True when the stop line went out cut on 2.
bool pcapstopcut();

// The start of the relay: takes the run's idle clock (which bounds every
// wait for room from now on), learns the addresses and writes the file
// header and the handshake.
void pcapstart(idleclock& c);

// `len` bytes at `bytes` were written to 7: segments from local.
void pcaplocal(const void* bytes, std::size_t len);

// `len` bytes at `bytes` were read from 6: segments from the peer.
void pcappeer(const void* bytes, std::size_t len);

// 6 has ended: a FIN from the peer, and local's ACK.
void pcappeerfin();

// 7 was shut down or closed: a FIN from local, and the peer's ACK. Once.
void pcaplocalfin();

// A read of 6 failed: an RST from the peer, the last packet.
void pcapreset();

// The run is over: local's FIN if it has not gone yet; the file is closed.
void pcapend();

#endif
