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
// closed and errno as the failed copy left it. A `fd` of -1 (the open
// failed) is returned as it is, errno untouched.
int placeown(int fd);

#endif
