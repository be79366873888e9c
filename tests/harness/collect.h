#ifndef FARVIK_TESTS_HARNESS_COLLECT_H
#define FARVIK_TESTS_HARNESS_COLLECT_H

// The feed/drain engine: one whole run of a started child, its inputs fed
// while its outputs are read, so that no amount of data deadlocks the test
// against a full channel; and the traffic that shapes how it writes and
// reads.

#include <cstddef>
#include <functional>
#include <string>

#include "harness/child.h"

namespace harness {

// Everything one whole run produced.
struct result {
    std::string out1;  // bytes on the child's descriptor 1
    std::string out7;  // bytes on the child's descriptor 7
    std::string err;   // stderr
    status st;
    bool complete = false;  // collect: every input out, and 1, 7 and
                            // stderr at their end, within the deadline
    int writeerr = 0;       // errno of a failed write into 0 or 6 (the child
                            // had gone or shut its side), else 0
};

// Starts the child, writes in0 then ends input 0, writes in6 then ends input
// 6 (each only where wired), reads 1, 7 and stderr to their ends, waits.
result run(const setup& s, const std::string& in0 = "", const std::string& in6 = "",
           int deadline_ms = 10000);

// How the feed/drain engine (collect) writes the inputs and reads the
// outputs. The default writes as much as fits, up to 64 KiB at a time, and
// reads whatever is there.
struct traffic {
    unsigned seed = 1;               // one generator for every random choice
    // Writes into 0 and 6.
    std::size_t maxpiece = 65536;    // a write carries at most this many bytes
    bool randompieces = false;       // each write 1..maxpiece bytes at random
    int maxpause_us = 0;             // after each write that input rests a
                                     // random 0..maxpause_us
    // Reads of 1, 7 and stderr: a slow output is read a random 1..maxread bytes at a
    // time and rests pause_us after every pauseevery-th read, so that a fast
    // writer finds the channel full; the others are read as they come.
    bool slow1 = false;
    bool slow7 = false;
    bool slowerr = false;            // stderr too, as a slow log reader
    std::size_t maxread = 65536;
    int pauseevery = 1;
    int pause_us = 0;
};

// Random pieces with random pauses into both inputs, and both outputs read
// in random pieces that each rest readpause_us.
traffic uneven(unsigned seed, std::size_t maxpiece, int maxpause_us, std::size_t maxread,
               int readpause_us = 0);

// Called by collect after every read from 1 or 7 with what has arrived so
// far; it may read more of the outputs itself and append it.
using progressfn = std::function<void(result&)>;

// The feed/drain engine, for a child already started: feeds in0 and in6
// (each then ended, where wired) while it reads 1, 7 and stderr, until
// every input is out and every output has ended, or deadline_ms has passed;
// then waits for the child with what is left of the deadline. Leaves our
// ends open (release() closes them), so that for instance copy0/copy6 can
// still be looked at.
result collect(child& c, const std::string& in0, const std::string& in6, const traffic& t,
               const progressfn& progress = {}, int deadline_ms = 10000);

// The same with the default traffic.
result collect(child& c, const std::string& in0 = "", const std::string& in6 = "",
               int deadline_ms = 10000);

// For a child driven by hand: waits for it as wait() does, then reads its
// stderr to the end. The result holds the status and stderr only.
result finish(child& c, int deadline_ms = 10000);

} // namespace harness

#endif
