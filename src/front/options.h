#ifndef FARVIK_FRONT_OPTIONS_H
#define FARVIK_FRONT_OPTIONS_H

#include "front/result.h"

// The init phase. Parses argv into `settings`; a bad command line or -h ends
// the process with the usage text and status 2, -V (without -h) with the
// version lines and status 0. Otherwise makes descriptor 0, then 6,
// non-blocking and returns 0 or the first failure (7 or 8). On return optind
// indexes the first operand.
rcode options(int argc, char** argv);

// Writes the usage text to standard error and exits with status 2.
[[noreturn]] void usage();

// Writes the version line, and with -v the build line, with -vv the
// compiler line too, to standard output.
void showversion();

#endif
