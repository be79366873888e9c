#ifndef FARVIK_RELAY_OWNFD_H
#define FARVIK_RELAY_OWNFD_H

// farvik's own descriptors (the pipes it splices through, the capture file)
// never take a number that belongs to someone else: 0 to 7 are the relay's
// and the trace's, and a launcher may have left one of them closed for the
// next open to take; 8 and 9 are those that shells hand out.
inline constexpr int ownfrom = 10;

// Places `fd`, a descriptor farvik has just opened for itself, at ownfrom or
// above: returns `fd` when it is there already, else a copy of it (close on
// exec) with `fd` closed. Returns -1 when no copy could be made, with `fd`
// closed and `err` the failed copy's errno.
int placeown(int fd, int& err);

// Opens the file at `path` for one of farvik's own records (the captures of
// -d and -w): for writing with `flags` added (O_APPEND, or O_TRUNC, which
// empties a regular file only once it is placed), close on exec, never as a
// controlling terminal, created with mode 0600 when it is not there, and
// placed by placeown. Its open file is non-blocking from the
// open on, so a FIFO that nobody reads fails at once (ENXIO) instead of
// holding farvik in open() for a reader. Returns the descriptor, or -1 with
// `err` the errno of the call that failed (EMFILE when the descriptor limit
// leaves no number from ownfrom up); a file this open created is removed
// again then.
int openown(const char* path, int flags, int& err);

#endif
