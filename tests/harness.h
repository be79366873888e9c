#ifndef FARVIK_TESTS_HARNESS_H
#define FARVIK_TESTS_HARNESS_H

// Black-box harness: starts the farvik binary with descriptors 0, 1, 6 and 7
// wired to pipes, socket pairs, loopback TCP sockets or a terminal (or left
// closed), drives them with deadlines and collects stdout bytes, stderr and
// the exit status or signal. One header for each concern:
//   harness/wiring.h   the channels and what is done with our ends
//   harness/child.h    the child process: setup, start, wait, release
//   harness/io.h       reads and writes of one end with a deadline
//   harness/collect.h  the feed/drain engine for one whole run
//   harness/bytes.h    random bytes, and bytes shown in a failure message

#include "harness/bytes.h"
#include "harness/child.h"
#include "harness/collect.h"
#include "harness/io.h"
#include "harness/wiring.h"

#endif
