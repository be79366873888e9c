#ifndef FARVIK_TESTS_FUZZ_GRAMMAR_H
#define FARVIK_TESTS_FUZZ_GRAMMAR_H

// The grammar of a relay_fuzz input, in this one place: what every byte
// means, from the version byte to the script. A change to what any byte
// means raises grammarversion, and the named seeds of corpus/relay are
// rewritten to keep what they meant (their first byte is the version):
// an input of another version is not run, so a changed grammar cannot
// silently make a named seed test something else.
//
// Byte 0: the version, grammarversion.
//
// Bytes 1 to 12, the header (headerlen bytes, numbered from 0 below): the
// settings, the kind of each descriptor and what the launcher left to farvik.
//   0  bit 0 -e, 1 trace lines on 2 (-E), 2 -M, 3 -m, 4 -S, 5 -s, 6 -t, 7 fd 7 is TCP
//   1  the piece size: below 224, 1 + this % 32; below 240, 512 << this % 8;
//      else 8192 << this % 8 (from 8 KiB a direction may splice)
//   2  low: -M length; high: terminals among 0, 1, 6, 7
//   3  low: -m length; bit 4 fd 1 is TCP, 5 fd 0 and 6 fd 6 non-blocking
//      already, 7 TCP_NODELAY on already
//   4  low: -S length; high: 1 + the index of its wrong byte, 0 for none
//   5  the same for -s
//   6  bits 0-1 kind of fd 1, 2-3 of fd 7 (socket, pipe, file, character
//      device); bit 4 fd 2 is a terminal; 5 fd 1 and 6 fd 7 non-blocking
//      already
//   7  the idle limit: below 128, 1 + 4 * this ms; up to 191, this - 127
//      whole seconds; up to 253, this - 191 quarters of a second; 254 the
//      most whole seconds, 255 the most
//   8  bits 0-1 kind of fd 2 (character device, pipe, socket, file); bit 2
//      fd 2 non-blocking already; then, when farvik starts, ignored: 3
//      SIGHUP, 4 SIGINT, 5 SIGPIPE; blocked: 6 SIGTERM, 7 SIGCONT
//   9  what fcntl does (see layer.h's fcntlmode), two bits each: fd 0, 6, 1, 7
//   10 bits 0-1 the same for fd 2; bit 2 a job-control shell; bit 3 trace
//      lines on 1 (without -E); 5 fd 0 is the same socket as fd 1 (when
//      that is TCP), 6 fd 6 the same as fd 7 (when that is TCP)
//   11 bit 0 -d, a capture, whose open fails with bit 1 (ENOENT, EACCES
//      with bit 2; without bit 1, bit 2: the file is there already), and
//      is handed a low descriptor to move with bit 3
//
// At the end the capture must parse as records whose bytes, per channel,
// run on from the last and are those the channel passed: what went to 7
// and 1, the greetings, the swallowed pieces.
//
// The rest, the script: each call the layer answers takes its outcome from
// the next byte b (the low bits choose). Once the script runs out, no
// signal comes, inputs end and outputs take everything.
//   0xf0-0xf7 before any call's own byte: a signal arrives first (see
//            arrivals below), and the call takes the next byte
//   read     b&7: 0-3 up to 1 + b>>3 bytes, 4 EAGAIN, 5 the end, 6 EIO (EINTR
//            with b&8), 7 all that was asked for
//   write    b&3: 0 all, 1 part, 2 EAGAIN (a write that stays blocking
//            waits instead, and ends with EINTR when a signal's handler ran
//            during it), 3 an error: EPIPE with b&4 on a pipe or socket (with
//            SIGPIPE), EFBIG with b&4 on a file (with SIGXFSZ), else EIO or
//            ENOSPC; a regular file takes all or fails. send the same, and
//            a splice to an output (below): one model of a give
//   pselect  b&3: 0-1 the asked descriptors in the mask b>>2 over 0, 1, 2, 6,
//            7 (all asked when none of them), 2 under -t the clock moves on
//            (past the idle limit with b&4) and nothing is ready, 3 ENOMEM
//            (EINTR with b&4). A zero-timeout look: 2 nothing ready, 3 EBADF.
//            A regular file always has room; with a signal pending that the
//            wait's mask lets in, a wait that finds nothing ready ends with
//            EINTR at once
//   malloc   0xff: no memory
//   splice   from an input into a pipe of farvik's own: as read, but 2-3
//            take a share (1 + b>>3)/33 of what was asked, and 6 with b&16
//            is a refusal (EINVAL, ENOSYS with b&32); never more than the
//            pipe holds. From such a pipe to an output: as write, but 3
//            with b&8 is a refusal (EINVAL, ENOSYS with b&16), on a regular
//            file too. What a splice took in and has not passed on yet
//            waits in the pipe: the direction's waiting piece
//   pipe2    b&7 7: EMFILE (ENFILE with b&8); else the lowest free pair
//            from 10 (as if 3 to 9 were the launcher's), but with b&16 the
//            read end, with b&32 the write end, at one of 0, 1, 2, 6, 7
//            (b>>6 chooses), as if the launcher had closed it: farvik must
//            lift such an end at once, to 10 or above
//   F_DUPFD_CLOEXEC  b&7 7: EMFILE; else the lowest free number
//   F_SETPIPE_SZ  b&3 3: EPERM, the pipe keeps 64 KiB (4 KiB with b&4);
//            else the size asked for, in a power of two of pages
//   read of farvik's own pipe (its held bytes after a refusal): b&15 14
//            EIO, else all it holds
//   write to the capture (a regular file of -d): b&3 0 all, 1 part, 2
//            EAGAIN (a wait for its room ends at once), 3 an error that
//            stops it: ENOSPC; with b&4 EFBIG (with SIGXFSZ), EPIPE (with
//            SIGPIPE) when b&8 too; farvik must take such a signal back
//            (and never one sent from outside) and tell of the stop in one
//            line on 2
//   ioctl    SIOCOUTQ on a TCP output at the run's end: b&3 0 nothing is
//            held (for good), else 1 + b>>2 bytes wait for the peer's
//            acknowledgement; past the script, nothing
//
// An input may be the same TCP socket as an output (6 as 7, 0 as 1): its
// peer goes on sending after the run is over, and farvik, before it ends
// with -e, must have seen the kernel hold nothing more for that output
// (closing a socket with bytes unread resets it, and what it held is lost).
// While it waits, its reads of that input are dropped bytes: they count as
// no move and must never reach an output; and its waits wake by a time of
// their own to look again.
//
// Arrivals, b&7: SIGTERM, SIGHUP, SIGINT, SIGPIPE, SIGUSR1, SIGRTMIN + 1,
// and SIGCONT after a stop shorter than the idle limit, or longer. A signal
// the mask of the moment blocks waits pending; one it lets in runs farvik's
// handler, and a wait that sleeps (or a write that stays blocking) then ends
// with EINTR. A stop in a wait lets a job-control shell make the terminals
// among 0, 1, 6 and 7 blocking again, when they were so at the start.

#include <cstddef>
#include <cstdint>

inline constexpr std::uint8_t grammarversion = 3;
inline constexpr std::size_t headerlen = 12;

#endif
