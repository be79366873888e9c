/*
 * Starts a child process with descriptors 0, 1, 6 and 7 wired to channels whose other ends the
 * test keeps, then feeds and drains those ends under deadlines. A child object owns the pid and
 * the parent's descriptors: start fills it, collect moves the data and finally calls wait, and
 * release kills and closes whatever is left. A descriptor of -1 means absent or already closed.
 * Two fields may hold the same number when one socket serves both directions, so code that closes
 * an end also clears its twin.
 */
#include "harness.h"
#include "placefds.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <ostream>
#include <random>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// POSIX defines this variable but leaves its declaration to the program.
extern char** environ;

namespace harness {

namespace {

// Reads errno, so it has to be called straight after the failing call, before anything else can
// overwrite it.
[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "harness: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// Broken pipes in the test process must show up as EPIPE, never kill it.
const bool sigpipeignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

using clock = std::chrono::steady_clock;

// Turns an absolute end time into a poll timeout. Fractions are cut off, so 0.9 ms left gives 0,
// and a passed deadline gives 0 rather than a negative number, which poll would take as "wait
// forever".
int msleft(clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

void setbufs(int fd, int size)
{
    // Zero or less keeps the kernel's default sizes.
    if (size <= 0)
        return;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == -1 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == -1)
        die("setsockopt");
}

// Buffers are set before connect and on the listener (accept inherits them)
// so that the window is negotiated with them.
void tcppair(int sv[2], int bufsize)
{
    const int lst = socket(AF_INET, SOCK_STREAM, 0);
    if (lst == -1)
        die("socket");
    setbufs(lst, bufsize);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still 0, so bind picks a free one; getsockname writes it back
    // into the address that connect uses below.
    if (bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1 || listen(lst, 1) == -1 ||
        getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) == -1)
        die("listen");
    sv[0] = socket(AF_INET, SOCK_STREAM, 0);
    if (sv[0] == -1)
        die("socket");
    setbufs(sv[0], bufsize);
    // One thread can do both sides: the kernel completes the handshake into the listen queue, so
    // connect returns before accept is called.
    if (connect(sv[0], reinterpret_cast<sockaddr*>(&a), sizeof a) == -1)
        die("connect");
    sv[1] = accept(lst, nullptr, nullptr);
    if (sv[1] == -1)
        die("accept");
    close(lst);
}

// Makes one channel; mine is the parent's end, theirs the child's. For a
// pipe, childreads says which way it runs.
void ptypair(int& master, int& slave)
{
    // O_NOCTTY, here and on the slave, keeps the terminal from becoming the controlling terminal
    // of the test process.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master == -1 || grantpt(master) == -1 || unlockpt(master) == -1)
        die("posix_openpt");
    const char* name = ptsname(master);
    if (name == nullptr)
        die("ptsname");
    slave = open(name, O_RDWR | O_NOCTTY);
    if (slave == -1)
        die("open pty slave");
    // Raw: bytes pass unchanged (no CR added before LF, no echo).
    termios t{};
    if (tcgetattr(slave, &t) == -1)
        die("tcgetattr");
    cfmakeraw(&t);
    if (tcsetattr(slave, TCSANOW, &t) == -1)
        die("tcsetattr");
}

// Fills both ends or dies. bufsize matters for socket pairs and TCP only, and childreads for pipes
// only, since the other kinds run both ways.
void channel(wire w, bool childreads, int bufsize, int& mine, int& theirs)
{
    int sv[2];
    switch (w) {
    case wire::pipe:
        if (pipe(sv) == -1)
            die("pipe");
        // pipe puts the read end in sv[0] and the write end in sv[1]; when the child reads, the
        // parent therefore keeps sv[1].
        mine = childreads ? sv[1] : sv[0];
        theirs = childreads ? sv[0] : sv[1];
        break;
    case wire::socketpair:
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == -1)
            die("socketpair");
        setbufs(sv[0], bufsize);
        setbufs(sv[1], bufsize);
        mine = sv[0];
        theirs = sv[1];
        break;
    case wire::tcp:
        tcppair(sv, bufsize);
        mine = sv[0];
        theirs = sv[1];
        break;
    case wire::pty:
        ptypair(mine, theirs);
        break;
    case wire::shared:
    case wire::closed:
        // A shared end has no channel of its own here; start copies the neighbour's descriptors
        // into it afterwards.
        mine = theirs = -1;
        break;
    }
    // Without close-on-exec the started program would inherit the parent's ends too, and a pipe
    // whose write end it held itself would never reach end of file.
    for (const int fd : {mine, theirs})
        if (fd != -1)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// A descriptor that fstat rejects counts as not a socket.
bool issocket(int fd)
{
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

const char* farvikpath() { return FARVIK_BINARY; }

// Splits the variable at blanks, with no quoting, so "a  -b " gives the two words "a" and "-b".
// The result is built on the first call and kept; later changes to the environment go unnoticed.
const std::vector<std::string>& wrapper()
{
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        const char* v = std::getenv("FARVIK_TEST_WRAPPER");
        for (const char* p = v != nullptr ? v : ""; *p != '\0';) {
            while (*p == ' ' || *p == '\t' || *p == '\n')
                ++p;
            const char* q = p;
            while (*q != '\0' && *q != ' ' && *q != '\t' && *q != '\n')
                ++q;
            // After trailing blanks both pointers stand on the final zero, and no empty word must
            // be added.
            if (q != p)
                w.emplace_back(p, q);
            p = q;
        }
        return w;
    }();
    return words;
}

namespace {

// The program file for a command word: itself when it names a path, else
// the first executable of that name in PATH.
std::string lookup(const std::string& word)
{
    if (word.find('/') != std::string::npos)
        return word;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t pos = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', pos);
        std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        // An empty entry means the current directory: "/a::/b" is tried as "/a", "." and "/b".
        const std::string file = (dir.empty() ? std::string(".") : dir) + "/" + word;
        if (access(file.c_str(), X_OK) == 0)
            return file;
        if (colon == std::string::npos)
            break;
        pos = colon + 1;
    }
    std::fprintf(stderr, "harness: FARVIK_TEST_WRAPPER: %s not found in PATH\n", word.c_str());
    std::abort();
}

} // namespace

namespace {

// Takes every process and end of `from` into `to`, leaving `from` empty.
void takeover(child& to, child& from)
{
    to.pid = from.pid;
    from.pid = -1;
    // Pointers to members let one loop move all descriptors. A new descriptor field in child has
    // to be added here and in release, or it would be lost in a move or left open.
    int child::*const ends[] = {&child::to0,  &child::from1, &child::to6,   &child::from7, &child::err,
                                &child::copy0, &child::copy6, &child::copy1, &child::copy7};
    for (int child::*e : ends) {
        to.*e = from.*e;
        from.*e = -1;
    }
}

} // namespace

child::child(child&& other) noexcept { takeover(*this, other); }

child& child::operator=(child&& other) noexcept
{
    if (this != &other) {
        // The process and ends held so far are killed and closed first, otherwise their numbers
        // would be overwritten and leak.
        release(*this);
        takeover(*this, other);
    }
    return *this;
}

child::~child() { release(*this); }

const char* name(wire w)
{
    switch (w) {
    case wire::pipe: return "pipe";
    case wire::socketpair: return "socketpair";
    case wire::tcp: return "tcp";
    case wire::pty: return "pty";
    case wire::shared: return "shared";
    case wire::closed: return "closed";
    }
    return "?";
}

void PrintTo(wire w, std::ostream* os) { *os << name(w); }

// Works in a fixed order: make the channels, prepare the inputs, build the argument and
// environment arrays, fork, then close the child's ends in the parent. The index 0 to 3 stands for
// descriptors 0, 1, 6 and 7 in all the arrays.
child start(const setup& s)
{
    (void)sigpipeignored;
    const int* const targets = launch::targets;
    const wire wires[4] = {s.fd0, s.fd1, s.fd6, s.fd7};
    int mine[4];
    int theirs[4];
    for (int i = 0; i < 4; ++i) {
        const bool reads = targets[i] == 0 || targets[i] == 6;
        channel(wires[i], reads, s.sockbuf, mine[i], theirs[i]);
    }
    // Index 1 takes over the pair of index 0, and index 3 that of index 2, so one channel carries
    // both the input and the output of that side.
    for (const int i : {1, 3}) {
        if (wires[i] == wire::shared) {
            mine[i] = mine[i - 1];
            theirs[i] = theirs[i - 1];
        }
    }
    // Inputs that start with bytes waiting or at their end are prepared
    // before the child exists, so its first select sees them.
    const std::string* preloads[2] = {&s.preload0, &s.preload6};
    const bool ends[2] = {s.ended0, s.ended6};
    for (const int k : {0, 1}) {
        const int i = k * 2;
        if (mine[i] == -1)
            continue;
        const std::string& pre = *preloads[k];
        std::size_t done = 0;
        // Nobody reads yet and the descriptor is blocking, so the bytes must fit into what the
        // channel can hold, or write would never return.
        while (done < pre.size()) {
            const ssize_t n = write(mine[i], pre.data() + done, pre.size() - done);
            if (n == -1)
                die("preload");
            done += static_cast<std::size_t>(n);
        }
        if (ends[k]) {
            if (issocket(mine[i])) {
                // Only the sending direction ends; the socket stays open because output may still
                // come back on it.
                shutdown(mine[i], SHUT_WR);
            } else {
                close(mine[i]);
                mine[i] = -1;
            }
        }
    }
    int errp[2];
    if (pipe(errp) == -1)
        die("pipe");
    // Only the read end is marked, since the write end is meant to become the child's stderr.
    fcntl(errp[0], F_SETFD, FD_CLOEXEC);

    std::vector<std::string> argstore;
    // The wrapper applies only to the default binary; a setup that names its own program runs it
    // directly.
    if (s.program.empty() && !wrapper().empty()) {
        argstore = wrapper();
        // execve does not search PATH, so the first word has to be resolved to a file here.
        argstore[0] = lookup(argstore[0]);
    }
    argstore.push_back(s.program.empty() ? farvikpath() : s.program);
    argstore.insert(argstore.end(), s.args.begin(), s.args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings' own storage, so argstore must not grow or change from
    // here until execve.
    for (std::string& a : argstore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envstore;
    for (char** e = environ; *e != nullptr; ++e)
        envstore.emplace_back(*e);
    envstore.insert(envstore.end(), s.env.begin(), s.env.end());
    std::vector<char*> envp;
    for (std::string& e : envstore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    child c;
    // Copies are taken before the fork because the parent closes its originals afterwards. A kept
    // read end means a pipe still has a reader once the child has gone, so writes to it do not
    // fail with EPIPE. Starting at 3 keeps the copies off the standard descriptors.
    if (s.keepinputs) {
        c.copy0 = theirs[0] == -1 ? -1 : fcntl(theirs[0], F_DUPFD_CLOEXEC, 3);
        c.copy6 = theirs[2] == -1 ? -1 : fcntl(theirs[2], F_DUPFD_CLOEXEC, 3);
    }
    // A kept write end holds a pipe open: its reader sees no end of file, even after the child
    // exits, until the copy is closed too.
    if (s.keepoutputs) {
        c.copy1 = theirs[1] == -1 ? -1 : fcntl(theirs[1], F_DUPFD_CLOEXEC, 3);
        c.copy7 = theirs[3] == -1 ? -1 : fcntl(theirs[3], F_DUPFD_CLOEXEC, 3);
    }

    const pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        launch::placefds(theirs, errp[1]);
        // An ignored signal stays ignored across execve, and this process ignores SIGPIPE, so the
        // default has to be restored explicitly for the child.
        std::signal(SIGPIPE, s.ignoresigpipe ? SIG_IGN : SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails; the test then sees exit code 127. _exit skips the exit
        // handlers and stdio buffers inherited from the test process.
        _exit(127);
    }
    c.pid = pid;
    // A shared output has the same number as the input before it, which this loop has already
    // closed; closing it twice could hit an unrelated descriptor.
    for (int i = 0; i < 4; ++i)
        if (theirs[i] != -1 && !(i % 2 == 1 && wires[i] == wire::shared))
            close(theirs[i]);
    // As long as the parent held this write end, reading the child's stderr would never come to an
    // end.
    close(errp[1]);
    c.to0 = mine[0];
    c.from1 = mine[1];
    c.to6 = mine[2];
    c.from7 = mine[3];
    c.err = errp[0];
    return c;
}

// One deadline covers the whole string, not each write. False can mean that part of the bytes went
// out; the count is not reported.
bool send(int fd, const std::string& bytes, int deadline_ms)
{
    const auto end = clock::now() + std::chrono::milliseconds(deadline_ms);
    std::size_t done = 0;
    while (done < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, msleft(end)) <= 0)
            return false;
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n == -1) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Reads whatever is there within the deadline; returns the count, 0 at EOF,
// -1 on timeout or error.
ssize_t readsome(int fd, char* buf, std::size_t cap, clock::time_point end)
{
    // Each retry works out the remaining time anew, so interruptions cannot stretch the deadline.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, msleft(end));
        if (r == 0)
            return -1;
        if (r == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        const ssize_t n = read(fd, buf, cap);
        if (n == -1 && (errno == EAGAIN || errno == EINTR))
            continue;
        // A reset connection, or a terminal whose slave side has gone.
        if (n == -1 && (errno == ECONNRESET || errno == EIO))
            return 0;
        return n;
    }
}

} // namespace

// Returns what arrived even when time ran out. The flag behind eof, if given, tells the cases
// apart: true for end of file, false for timeout or error.
std::string readall(int fd, int deadline_ms, bool* eof)
{
    const auto end = clock::now() + std::chrono::milliseconds(deadline_ms);
    std::string got;
    char buf[65536];
    bool ended = false;
    for (;;) {
        const ssize_t n = readsome(fd, buf, sizeof buf, end);
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    if (eof != nullptr)
        *eof = ended;
    return got;
}

std::string readn(int fd, std::size_t n, int deadline_ms)
{
    const auto end = clock::now() + std::chrono::milliseconds(deadline_ms);
    std::string got;
    char buf[65536];
    while (got.size() < n) {
        // Never asks for more than is missing, so later bytes stay in the channel for the next
        // reader. For n = 100000 the first read asks for 65536 and, if that came in full, the next
        // for 34464.
        const std::size_t want = std::min(sizeof buf, n - got.size());
        const ssize_t r = readsome(fd, buf, want, end);
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

std::string readuntil(int fd, const std::string& needle, int deadline_ms)
{
    const auto end = clock::now() + std::chrono::milliseconds(deadline_ms);
    std::string got;
    char buf[4096];
    // The search covers everything gathered, so a needle split across two reads is found. Reads
    // take whole blocks, so the result may run on past the needle.
    while (got.find(needle) == std::string::npos) {
        const ssize_t r = readsome(fd, buf, sizeof buf, end);
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

// End of file or a hangup also wakes poll and gives false, so true means the channel stayed open
// and silent for the whole time.
bool quiet(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

// Ends the child's input while keeping the way back where there is one: a socket is only half
// closed and fd stays valid, anything else is closed and set to -1.
void endinput(child& c, int& fd)
{
    if (fd == -1)
        return;
    if (issocket(fd)) {
        shutdown(fd, SHUT_WR);
        return;
    }
    // fd usually refers to one of the fields cleared below, so its number has to be saved before
    // the loop.
    const int old = fd;
    close(old);
    for (int* p : {&c.to0, &c.from1, &c.to6, &c.from7})
        if (*p == old)
            *p = -1;
    fd = -1;
}

// Checks about every millisecond until the child ends or time is up. A child already reaped gives
// a default status, so a second call does no harm.
status wait(child& c, int deadline_ms)
{
    status st;
    if (c.pid == -1)
        return st;
    const auto end = clock::now() + std::chrono::milliseconds(deadline_ms);
    int ws = 0;
    for (;;) {
        const pid_t r = waitpid(c.pid, &ws, WNOHANG);
        if (r == c.pid)
            break;
        if (r == -1 && errno != EINTR)
            die("waitpid");
        if (clock::now() >= end) {
            // After SIGKILL the blocking waitpid returns soon. The status then normally shows
            // signal 9 along with timedout.
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &ws, 0);
            st.timedout = true;
            break;
        }
        usleep(1000);
    }
    // The pid may be reused once it is reaped; clearing it keeps release from killing a stranger.
    c.pid = -1;
    if (WIFEXITED(ws)) {
        st.exited = true;
        st.code = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
        st.signaled = true;
        st.sig = WTERMSIG(ws);
    }
    return st;
}

// Can be called repeatedly, as each pid and descriptor becomes -1 once dealt with.
void release(child& c)
{
    if (c.pid != -1) {
        kill(c.pid, SIGKILL);
        while (waitpid(c.pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        c.pid = -1;
    }
    int* ends[] = {&c.to0, &c.from1, &c.to6, &c.from7, &c.err, &c.copy0, &c.copy6, &c.copy1, &c.copy7};
    for (int* p : ends) {
        if (*p == -1)
            continue;
        const int old = *p;
        close(old);
        // Clears every field with this number, the current one included, so a shared socket is
        // closed just once.
        for (int* q : ends)
            if (*q == old)
                *q = -1;
    }
}

// Makes both directions irregular: input pieces of random size with random pauses, and a rest
// after each read of both outputs.
traffic uneven(unsigned seed, std::size_t maxpiece, int maxpause_us, std::size_t maxread, int readpause_us)
{
    traffic t;
    t.seed = seed;
    t.maxpiece = maxpiece;
    t.randompieces = true;
    t.maxpause_us = maxpause_us;
    t.slow1 = t.slow7 = true;
    t.maxread = maxread;
    t.pauseevery = 1;
    t.pause_us = readpause_us;
    return t;
}

// Slows only the outputs; the input settings keep their defaults.
traffic paced(const pace& p)
{
    traffic t;
    t.seed = p.seed;
    t.slow1 = p.slow1;
    t.slow7 = p.slow7;
    t.maxread = p.maxread;
    t.pauseevery = p.pauseevery;
    t.pause_us = p.pause_us;
    return t;
}

namespace {

// One input the engine feeds.
struct feeder {
    // Points at the child's own field, so that endinput, called through it, marks the end as
    // closed there too.
    int* fd;
    const std::string* data;
    std::size_t off = 0;
    clock::time_point next{};  // resting until then
    bool on = false;
};

// One output (or stderr) the engine drains.
struct drainer {
    int fd;
    std::string* into;
    bool slow = false;
    bool done = false;
    // Counts reads only to decide when a slow output rests.
    int reads = 0;
    clock::time_point next{};
};

} // namespace

// A single poll loop serves two inputs and three outputs. Each is dropped when it finishes, and
// one that rests is left out of the poll set until its time comes.
result collect(child& c, const std::string& in0, const std::string& in6, const traffic& t,
               const progressfn& progress, int deadline_ms)
{
    result r;
    // Feed and drain at once so that large inputs cannot deadlock against
    // full outputs.
    const auto end = clock::now() + std::chrono::milliseconds(deadline_ms);
    std::mt19937 gen(t.seed);
    // Both bounds are included, so callers write 1 + upto(n - 1) to draw from 1 to n; n must not
    // be 0 there, hence the minimum of 1 for maxread and maxpiece.
    auto upto = [&gen](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(gen); };
    feeder feeds[2] = {{&c.to0, &in0}, {&c.to6, &in6}};
    for (feeder& f : feeds) {
        if (*f.fd == -1)
            continue;
        if (f.data->empty()) {
            // With nothing to send, the input is ended at once so that the child sees its end.
            endinput(c, *f.fd);
            continue;
        }
        // On a blocking descriptor, a write larger than the free room would stall the loop while
        // the outputs fill up.
        fcntl(*f.fd, F_SETFL, fcntl(*f.fd, F_GETFL) | O_NONBLOCK);
        f.on = true;
    }
    // A twin of 1 on 7 (one socket) is read once, as 1.
    drainer drains[3] = {{c.from1, &r.out1, t.slow1}, {c.from7, &r.out7, t.slow7}, {c.err, &r.err}};
    for (drainer& d : drains)
        d.done = d.fd == -1;
    if (c.from7 == c.from1)
        drains[1].done = true;
    const std::size_t maxread = std::max<std::size_t>(t.maxread, 1);
    std::vector<char> buf(std::max<std::size_t>(maxread, 65536));
    const std::size_t maxpiece = std::max<std::size_t>(t.maxpiece, 1);

    auto busy = [&] {
        for (const feeder& f : feeds)
            if (f.on)
                return true;
        for (const drainer& d : drains)
            if (!d.done)
                return true;
        return false;
    };
    while (busy() && clock::now() < end) {
        pollfd p[5];
        feeder* pf[5] = {};
        drainer* pd[5] = {};
        nfds_t np = 0;
        const auto now = clock::now();
        int wait_ms = std::min(msleft(end), 1000);
        auto restuntil = [&](clock::time_point next) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
            // The cast cuts off fractions, so one is added: a rest of 250 µs waits 1 ms instead of
            // 0, which would make the loop spin.
            wait_ms = std::min(wait_ms, static_cast<int>(ms) + 1);
        };
        for (feeder& f : feeds) {
            if (!f.on)
                continue;
            if (f.next > now) {
                restuntil(f.next);
                continue;
            }
            // pf and pd run parallel to p: for each used slot exactly one of them is set and tells
            // whose descriptor it is.
            pf[np] = &f;
            p[np++] = {*f.fd, POLLOUT, 0};
        }
        for (drainer& d : drains) {
            if (d.done)
                continue;
            if (d.next > now) {
                restuntil(d.next);
                continue;
            }
            pd[np] = &d;
            p[np++] = {d.fd, POLLIN, 0};
        }
        // When everything rests, np is 0 and poll is a plain sleep.
        if (poll(p, np, wait_ms) <= 0)
            continue;
        for (nfds_t i = 0; i < np; ++i) {
            if (p[i].revents == 0)
                continue;
            if (feeder* f = pf[i]) {
                const std::size_t left = f->data->size() - f->off;
                // With maxpiece 10 and 4 bytes left, a draw of 7 is cut to 4.
                const std::size_t want = std::min(t.randompieces ? 1 + upto(maxpiece - 1) : maxpiece, left);
                const ssize_t n = write(*f->fd, f->data->data() + f->off, want);
                if (n > 0) {
                    f->off += static_cast<std::size_t>(n);
                    if (t.maxpause_us > 0)
                        f->next = clock::now() +
                                  std::chrono::microseconds(upto(static_cast<std::size_t>(t.maxpause_us)));
                } else if (n == -1 && errno != EAGAIN && errno != EINTR) {
                    // The child is gone or has shut its side: nothing more fits.
                    r.writeerr = errno;
                    // Skipping to the end lets a failed input finish through the same branch as
                    // one fully sent.
                    f->off = f->data->size();
                }
                if (f->off == f->data->size()) {
                    f->on = false;
                    endinput(c, *f->fd);
                }
                continue;
            }
            drainer& d = *pd[i];
            const std::size_t want = d.slow ? 1 + upto(maxread - 1) : buf.size();
            const ssize_t n = read(d.fd, buf.data(), want);
            if (n == -1 && (errno == EAGAIN || errno == EINTR))
                continue;
            // A read error ends the output just like end of file; a terminal reports EIO when its
            // other side has gone.
            if (n <= 0) {
                d.done = true;
                continue;
            }
            d.into->append(buf.data(), static_cast<std::size_t>(n));
            // With pauseevery 3 the output rests after reads 3, 6, 9 and so on.
            if (d.slow && t.pauseevery > 0 && ++d.reads % t.pauseevery == 0)
                d.next = clock::now() + std::chrono::microseconds(t.pause_us);
            // Called once the new bytes are in r, but before complete and st are set; stderr does
            // not trigger it.
            if (progress && d.into != &r.err)
                progress(r);
        }
    }
    // Inputs that ended in a write error count as finished, so complete has to be read together
    // with writeerr.
    r.complete = !busy();
    // The extra 100 ms gives a child that closed its outputs at the last moment time to exit
    // before it is killed.
    r.st = wait(c, msleft(end) + 100);
    return r;
}

result collect(child& c, const std::string& in0, const std::string& in6, int deadline_ms, const pace* slow)
{
    return collect(c, in0, in6, slow != nullptr ? paced(*slow) : traffic{}, {}, deadline_ms);
}

// The child is local, so its remaining descriptors are closed on return.
result run(const setup& s, const std::string& in0, const std::string& in6, int deadline_ms)
{
    child c = start(s);
    return collect(c, in0, in6, deadline_ms);
}

// For a socket, pass the end that wrote the bytes; -1 means the count could not be had.
int unread(int fd)
{
    // A pipe counts its unread bytes on either end; an AF_UNIX socket
    // charges what it sent to the sender until the reader has taken it.
    const unsigned long request = issocket(fd) ? TIOCOUTQ : FIONREAD;
    int pending = 0;
    if (ioctl(fd, request, &pending) == -1)
        return -1;
    return pending;
}

// The count is looked at before the clock, so even a deadline of 0 gets one check.
bool drained(int fd, int deadline_ms)
{
    const auto end = clock::now() + std::chrono::milliseconds(deadline_ms);
    for (;;) {
        const int pending = unread(fd);
        if (pending == -1)
            return false;
        if (pending == 0)
            return true;
        if (clock::now() >= end)
            return false;
        usleep(1000);
    }
}

namespace {

void forget(child& c, int old)
{
    for (int* p : {&c.to0, &c.from1, &c.to6, &c.from7})
        if (*p == old)
            *p = -1;
}

} // namespace

void reset(child& c, int& fd)
{
    if (fd == -1)
        return;
    // Lingering switched on with a time of 0 makes close drop unsent data and reset a TCP
    // connection instead of ending it normally.
    const linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    closeend(c, fd);
}

// Closes sockets in both directions, unlike endinput, so an output sharing the socket is lost as
// well.
void closeend(child& c, int& fd)
{
    if (fd == -1)
        return;
    const int old = fd;
    close(old);
    forget(c, old);
    fd = -1;
}

bool running(const child& c)
{
    if (c.pid == -1)
        return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended child unreaped, so a later wait still gets its status. With WNOHANG,
    // si_pid stays 0 while it runs.
    if (waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1)
        return false;
    return info.si_pid == 0;
}

// The flag belongs to the open file description, so a duplicate such as copy0 shows what the child
// set on its own descriptor.
bool nonblocking(int fd)
{
    const int fl = fcntl(fd, F_GETFL);
    return fl != -1 && (fl & O_NONBLOCK) != 0;
}

std::string randombytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& ch : s)
        ch = static_cast<char>(gen() & 0xff);
    return s;
}

std::string show(const std::string& bytes)
{
    std::string out;
    // The unsigned type keeps bytes from 128 up positive, so 0xff prints as \xff and not as a
    // sign-extended number.
    for (const unsigned char ch : bytes.substr(0, 400)) {
        if (ch == '\n') out += "\\n";
        else if (ch == '\t') out += "\\t";
        else if (ch < 32 || ch >= 127) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", ch);
            out += b;
        } else out += static_cast<char>(ch);
    }
    if (bytes.size() > 400)
        out += "...(" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

} // namespace harness
