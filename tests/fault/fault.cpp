// Fault-injection layer, preloaded into farvik (LD_PRELOAD) by the fault
// tests. It wraps read, write and send, splice, tee and pipe2, pselect (farvik's
// one wait), fcntl (F_GETFL, F_SETFL, F_SETPIPE_SZ) and malloc, counts their
// calls, and makes chosen calls fail. farvik itself has no hooks: everything
// here is driven by the environment of the child, which only the tests set.
//
// FAULT_RULES    rules separated by blanks or commas, each
//                    call[@sel]#first[-last|+]=action
//                call    read write select look getfl setfl malloc splice
//                        tee pipe2 setpipe (send counts and fails as write;
//                        select is a pselect that may wait, look one with a
//                        zero limit; setpipe is F_SETPIPE_SZ). A splice into
//                        a pipe of farvik's own (one that pipe2 made) also
//                        counts and fails as a read of its input, one out of
//                        such a pipe as a write to its output; a splice rule
//                        that acts comes first
//                sel     the descriptor (for malloc: the requested size; for
//                        splice: the end that is not farvik's own pipe);
//                        without it the rule matches every call of its kind
//                first   1-based number, among the calls the rule matches,
//                        of the first call it acts on; "-last" acts up to
//                        and including call number last, "+" on every
//                        later call too, neither on call number first alone
//                action  eNUM: fail with errno NUM without making the call
//                        (-1, or null for malloc);
//                        maxNUM: read, write, splice or tee at most NUM bytes
// FAULT_COUNTS   path of a file that receives the call counts (layout in
//                faultcounts.h), kept current on every call; it also counts
//                the real writes and splices to an output that found it
//                full (EAGAIN, or fewer bytes taken than given)
// FAULT_STDOUT_ERRNO
//                NUM: every write to descriptor 1 that succeeds leaves errno
//                set to NUM, as a write that calls into a library may
// FAULT_TARGET   when set, the layer acts only in the process whose argv[0]
//                is this path; elsewhere (a wrapper, a starter program
//                before it execs farvik) it passes every call on

#include "faultcounts.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

using readfn = ssize_t (*)(int, void*, size_t);
using writefn = ssize_t (*)(int, const void*, size_t);
using sendfn = ssize_t (*)(int, const void*, size_t, int);
using pselectfn = int (*)(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*);
using fcntlfn = int (*)(int, int, ...);
#ifdef __linux__
using splicefn = ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned int);
using pipe2fn = int (*)(int*, int);
using teefn = ssize_t (*)(int, int, size_t, unsigned int);
using closefn = int (*)(int);
#endif
using mallocfn = void* (*)(size_t);
using freefn = void (*)(void*);

enum class action { fail, cap };

struct rule {
    fault::callid call;
    bool anysel;
    std::uint64_t sel;
    std::uint64_t first;
    std::uint64_t last;
    action act;
    long value;
    std::uint64_t seen;
};

constexpr int maxrules = 32;
rule rules[maxrules];
int nrules = 0;

fault::counts* counts = nullptr;

// The descriptors of farvik's own pipes: made by pipe2 or copied from one,
// until closed.
constexpr int maxown = 1024;
bool own[maxown];

bool isown(int fd) { return fd >= 0 && fd < maxown && own[fd]; }

void markown(int fd, bool on)
{
    if (fd >= 0 && fd < maxown)
        own[fd] = on;
}

bool inloop = false;
int stdouterrno = 0;

// dlsym may allocate while the real malloc is being looked up; those few
// early blocks come from here and are never given back.
alignas(std::max_align_t) char arena[4096];
std::size_t arenaused = 0;
bool resolvingmalloc = false;

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Plain pointers filled on first use: no guard variables, so that the layer
// needs nothing from the C++ runtime and loads ahead of a sanitizer runtime
// without pulling libstdc++ in before it.
template <typename F>
F lazy(F& slot, const char* name)
{
    if (slot == nullptr)
        slot = next<F>(name);
    return slot;
}

readfn readptr = nullptr;
writefn writeptr = nullptr;
sendfn sendptr = nullptr;
pselectfn pselectptr = nullptr;
fcntlfn fcntlptr = nullptr;
fcntlfn fcntl64ptr = nullptr;
#ifdef __linux__
splicefn spliceptr = nullptr;
pipe2fn pipe2ptr = nullptr;
teefn teeptr = nullptr;
closefn closeptr = nullptr;
#endif
freefn freeptr = nullptr;

readfn realread() { return lazy(readptr, "read"); }
writefn realwrite() { return lazy(writeptr, "write"); }
sendfn realsend() { return lazy(sendptr, "send"); }
pselectfn realpselect() { return lazy(pselectptr, "pselect"); }
fcntlfn realfcntl() { return lazy(fcntlptr, "fcntl"); }
fcntlfn realfcntl64() { return lazy(fcntl64ptr, "fcntl64"); }
#ifdef __linux__
splicefn realsplice() { return lazy(spliceptr, "splice"); }
pipe2fn realpipe2() { return lazy(pipe2ptr, "pipe2"); }
teefn realtee() { return lazy(teeptr, "tee"); }
closefn realclose() { return lazy(closeptr, "close"); }
#endif
bool resolvingfree = false;

// Null while free itself is being looked up: dlsym frees its own error
// text, and that block may stay where it is.
freefn realfree()
{
    if (freeptr == nullptr && !resolvingfree) {
        resolvingfree = true;
        freeptr = next<freefn>("free");
        resolvingfree = false;
    }
    return freeptr;
}

mallocfn realmallocptr = nullptr;

mallocfn realmalloc()
{
    if (realmallocptr == nullptr && !resolvingmalloc) {
        resolvingmalloc = true;
        realmallocptr = next<mallocfn>("malloc");
        resolvingmalloc = false;
    }
    return realmallocptr;
}

void* arenamalloc(size_t n)
{
    const std::size_t step = (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (step > sizeof arena - arenaused)
        return nullptr;
    void* p = arena + arenaused;
    arenaused += step;
    return p;
}

bool inarena(const void* p)
{
    const char* c = static_cast<const char*>(p);
    return c >= arena && c < arena + sizeof arena;
}

void count(fault::callid call, std::uint64_t fd, bool hasfd)
{
    if (counts == nullptr)
        return;
    if (hasfd)
        ++counts->n[call][fd < fault::nfdslots ? fd : fault::otherslot];
    ++counts->n[call][fault::totalslot];
}

// The rule that acts on this call, or null. Every rule that matches the
// call counts it, whether or not it acts.
const rule* decide(fault::callid call, std::uint64_t sel)
{
    const rule* hit = nullptr;
    for (int i = 0; i < nrules; ++i) {
        rule& r = rules[i];
        if (r.call != call || (!r.anysel && r.sel != sel))
            continue;
        ++r.seen;
        if (hit == nullptr && r.seen >= r.first && r.seen <= r.last)
            hit = &r;
    }
    return hit;
}

std::uint64_t fdsel(int fd) { return fd < 0 ? UINT64_MAX : static_cast<std::uint64_t>(fd); }

[[noreturn]] void bad(const char* what, const char* text)
{
    const int saved = errno;
    std::fprintf(stderr, "fault layer: %s: %s\n", what, text);
    errno = saved;
    std::_Exit(125);
}

bool number(const char*& p, std::uint64_t& out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p || errno != 0)
        return false;
    out = v;
    p = end;
    return true;
}

// Parses one rule from p up to the next separator; advances p.
void parserule(const char*& p, const char* all)
{
    if (nrules == maxrules)
        bad("too many rules", all);
    rule r{};
    std::size_t len = std::strcspn(p, "@#");
    bool known = false;
    for (int c = 0; c < fault::ncalls; ++c) {
        if (std::strlen(fault::callnames[c]) == len && std::strncmp(p, fault::callnames[c], len) == 0) {
            r.call = static_cast<fault::callid>(c);
            known = true;
        }
    }
    if (!known)
        bad("unknown call in rule", all);
    p += len;
    r.anysel = true;
    if (*p == '@') {
        ++p;
        r.anysel = false;
        if (!number(p, r.sel))
            bad("bad selector in rule", all);
    }
    if (*p++ != '#' || !number(p, r.first) || r.first == 0)
        bad("bad call number in rule", all);
    r.last = r.first;
    if (*p == '+') {
        r.last = UINT64_MAX;
        ++p;
    } else if (*p == '-') {
        ++p;
        if (!number(p, r.last) || r.last < r.first)
            bad("bad call range in rule", all);
    }
    if (*p++ != '=')
        bad("missing action in rule", all);
    std::uint64_t v = 0;
    if (*p == 'e') {
        r.act = action::fail;
        ++p;
    } else if (std::strncmp(p, "max", 3) == 0) {
        r.act = action::cap;
        p += 3;
    } else {
        bad("unknown action in rule", all);
    }
    if (!number(p, v))
        bad("bad action value in rule", all);
    r.value = static_cast<long>(v);
    if (r.act == action::cap && r.call != fault::c_read && r.call != fault::c_write &&
        r.call != fault::c_splice && r.call != fault::c_tee)
        bad("max applies to read, write, splice and tee only", all);
    rules[nrules++] = r;
}

void parserules(const char* all)
{
    const char* p = all;
    for (;;) {
        p += std::strspn(p, " ,");
        if (*p == '\0')
            return;
        parserule(p, all);
        if (*p != '\0' && *p != ' ' && *p != ',')
            bad("junk after rule", all);
    }
}

void mapcounts(const char* path)
{
    // The lowest free descriptor may be one of 0, 1, 6, 7 when the test left
    // it closed; it is closed again before farvik starts.
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd == -1)
        bad("cannot open counts file", path);
    if (ftruncate(fd, sizeof(fault::counts)) == -1)
        bad("cannot size counts file", path);
    void* m = mmap(nullptr, sizeof(fault::counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        bad("cannot map counts file", path);
    close(fd);
    counts = static_cast<fault::counts*>(m);
    counts->magic = fault::countsmagic;
}

void setstdouterrno(const char* value)
{
    std::uint64_t v = 0;
    const char* p = value;
    if (!number(p, v) || *p != '\0')
        bad("bad FAULT_STDOUT_ERRNO", value);
    stdouterrno = static_cast<int>(v);
}

// With FAULT_TARGET set, only the program started as that path (its
// argv[0]) counts and fails calls; any other process the layer is loaded
// into, such as a wrapper like valgrind that runs farvik, passes every call
// through untouched. The loader hands constructors argc, argv and envp.
bool istarget(int argc, char** argv)
{
    const char* target = std::getenv("FAULT_TARGET");
    if (target == nullptr || *target == '\0')
        return true;
    return argc > 0 && argv != nullptr && argv[0] != nullptr && std::strcmp(argv[0], target) == 0;
}

__attribute__((constructor)) void faultinit(int argc, char** argv, char**)
{
    const int saved = errno;
    realmalloc();
    realfree();
    if (!istarget(argc, argv)) {
        errno = saved;
        return;
    }
    if (const char* path = std::getenv("FAULT_COUNTS"))
        mapcounts(path);
    if (const char* r = std::getenv("FAULT_RULES"))
        parserules(r);
    if (const char* e = std::getenv("FAULT_STDOUT_ERRNO"))
        setstdouterrno(e);
    errno = saved;
}

template <typename T>
T failwith(const rule* r, T value)
{
    errno = static_cast<int>(r->value);
    return value;
}

size_t capped(const rule* r, size_t n)
{
    const auto cap = static_cast<size_t>(r->value);
    return n < cap ? n : cap;
}

// write and send alike: `real` makes the call with the (capped) length.
template <typename Call>
ssize_t writecommon(int fd, size_t n, Call real)
{
    count(fault::c_write, fdsel(fd), true);
    if (const rule* r = decide(fault::c_write, fdsel(fd))) {
        if (r->act == action::fail)
            return failwith<ssize_t>(r, -1);
        n = capped(r, n);
    }
    const ssize_t done = real(n);
    if ((done == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) ||
        (done >= 0 && static_cast<size_t>(done) < n))
        count(fault::c_writefull, fdsel(fd), true);
    if (done >= 0 && fd == STDOUT_FILENO && stdouterrno != 0)
        errno = stdouterrno;
    return done;
}

} // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t n)
{
    count(fault::c_read, fdsel(fd), true);
    if (const rule* r = decide(fault::c_read, fdsel(fd))) {
        if (r->act == action::fail)
            return failwith<ssize_t>(r, -1);
        n = capped(r, n);
    }
    return realread()(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n)
{
    return writecommon(fd, n, [&](size_t len) { return realwrite()(fd, buf, len); });
}

ssize_t send(int fd, const void* buf, size_t n, int flags)
{
    return writecommon(fd, n, [&](size_t len) { return realsend()(fd, buf, len, flags); });
}

// splice, tee and F_SETPIPE_SZ are Linux's own; elsewhere farvik never calls them.
#ifdef __linux__

// A splice is counted and decided as a splice at its outer end, and as a
// read of its input or a write to its output when its other end is a pipe
// of farvik's own; the first rule that acts, a splice rule before the
// other, decides.
ssize_t splice(int in, loff_t* offin, int out, loff_t* offout, size_t n, unsigned int flags)
{
    const bool fromown = isown(in);
    const bool toown = isown(out);
    const int outer = fromown ? out : in;
    count(fault::c_splice, fdsel(outer), true);
    const rule* hit = decide(fault::c_splice, fdsel(outer));
    const rule* other = nullptr;
    if (toown) {
        count(fault::c_read, fdsel(in), true);
        other = decide(fault::c_read, fdsel(in));
    } else if (fromown) {
        count(fault::c_write, fdsel(out), true);
        other = decide(fault::c_write, fdsel(out));
    }
    if (hit == nullptr)
        hit = other;
    if (hit != nullptr) {
        if (hit->act == action::fail)
            return failwith<ssize_t>(hit, -1);
        n = capped(hit, n);
    }
    const ssize_t done = realsplice()(in, offin, out, offout, n, flags);
    if (fromown && ((done == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) ||
                    (done >= 0 && static_cast<size_t>(done) < n)))
        count(fault::c_writefull, fdsel(out), true);
    return done;
}

// Both ends of a tee are farvik's own pipes: it counts in the total only.
ssize_t tee(int in, int out, size_t n, unsigned int flags)
{
    count(fault::c_tee, 0, false);
    if (const rule* r = decide(fault::c_tee, 0)) {
        if (r->act == action::fail)
            return failwith<ssize_t>(r, -1);
        n = capped(r, n);
    }
    return realtee()(in, out, n, flags);
}

int pipe2(int* fds, int flags)
{
    count(fault::c_pipe2, 0, false);
    if (const rule* r = decide(fault::c_pipe2, 0))
        return failwith(r, -1);
    const int done = realpipe2()(fds, flags);
    if (done == 0) {
        markown(fds[0], true);
        markown(fds[1], true);
    }
    return done;
}

int close(int fd)
{
    markown(fd, false);
    return realclose()(fd);
}

#endif

int pselect(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, const timespec* ts, const sigset_t* mask)
{
    // A look that cannot wait (a zero limit) is not a wait: it counts, and
    // fails, apart.
    const bool look = ts != nullptr && ts->tv_sec == 0 && ts->tv_nsec == 0;
    const fault::callid call = look ? fault::c_look : fault::c_select;
    if (!look)
        inloop = true;
    count(call, 0, false);
    if (const rule* r = decide(call, 0))
        return failwith(r, -1);
    return realpselect()(nfds, rd, wr, ex, ts, mask);
}

namespace {

int fcntlcommon(fcntlfn real, int fd, int cmd, void* arg)
{
#ifdef F_SETPIPE_SZ
    const bool counted = cmd == F_GETFL || cmd == F_SETFL || cmd == F_SETPIPE_SZ;
#else
    const bool counted = cmd == F_GETFL || cmd == F_SETFL;
#endif
    if (counted) {
        const fault::callid c = cmd == F_GETFL ? fault::c_getfl : cmd == F_SETFL ? fault::c_setfl : fault::c_setpipe;
        count(c, fdsel(fd), true);
        if (const rule* r = decide(c, fdsel(fd)))
            return failwith(r, -1);
    }
    const int done = real(fd, cmd, arg);
    if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && done != -1 && isown(fd))
        markown(done, true);
    return done;
}

} // namespace

// Like libc's own fcntl, the optional argument is taken as a pointer-sized
// word and passed on as such whatever the command.
int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntlcommon(realfcntl(), fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntlcommon(realfcntl64(), fd, cmd, arg);
}

void* malloc(size_t n) noexcept
{
    const mallocfn real = realmalloc();
    if (real == nullptr)
        return arenamalloc(n);
    count(fault::c_malloc, 0, false);
    if (inloop && counts != nullptr)
        ++counts->mallocsinloop;
    if (const rule* r = decide(fault::c_malloc, n))
        return failwith<void*>(r, nullptr);
    return real(n);
}

void free(void* p) noexcept
{
    if (p == nullptr || inarena(p))
        return;
    if (const freefn real = realfree())
        real(p);
}

} // extern "C"
