// farvik-bench: pumps bytes through farvik and through the relays it is
// measured against, side by side in one run, and prints one table.
//
// Each relay runs as a child with descriptors 0, 1, 6 and 7 wired the way a
// launcher would wire them. For every wiring and relay it reports the
// throughput of each direction (every byte is checked), the relay's CPU time
// per GiB moved and its peak resident memory (both from wait4), and the
// round-trip time of one byte through the relay and back. The relays take
// turns within every round, so drift in the machine's load hits all of them
// alike; the table shows the median over the rounds and, per round, the
// ratio to the minimal relay, of which it again shows the median.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr std::uint64_t mib = std::uint64_t{1024} * 1024;
constexpr double gib = 1024.0 * 1024.0 * 1024.0;
constexpr std::size_t chunk = std::size_t{64} * 1024;
// Not a power of two, so that a piece delivered at the wrong offset does not
// happen to match the pattern.
constexpr std::size_t period = 65521;
constexpr int maxrelays = 4;
constexpr int maxargs = 12;

struct config {
    std::uint64_t bytes = 128 * mib;
    int rounds = 5;
    int trips = 5000;
    int starts = 1000;
    const char* farvik = FARVIK_BIN;
    const char* minrelay = MINRELAY_BIN;
    const char* socat = nullptr;
    bool nosocat = false;
    bool pin = true;
    unsigned wirings = 0; // bit per wiring; none given means all
};

struct relayspec {
    const char* label;
    const char* argv[maxargs];
};

enum wiringkind { socketpairs, pipes, oneway };

struct wiringspec {
    wiringkind kind;
    const char* label;
};

const wiringspec wirings[] = {
    {socketpairs, "socketpairs"},
    {pipes, "pipes"},
    {oneway, "one-way"},
};
constexpr int nwirings = 3;

// The driver's ends of one wiring. With socket pairs upw == downr and
// downw == upr, as the relay's 0 == 1 and 6 == 7.
struct ends {
    int upw;   // feeds the relay's descriptor 0
    int upr;   // drains its descriptor 7
    int downw; // feeds its descriptor 6
    int downr; // drains its descriptor 1
    bool sock;
    int relayfds[4]; // the relay's 0, 1, 6, 7
};

struct childresult {
    pid_t pid;
    int status;
    rusage ru;
};

struct pumpresult {
    bool ok;
    double upmbs;
    double downmbs;
    double mbs; // all bytes moved over the time until the last one arrived
    double cpupergib;
    long rsskib;
};

struct rttresult {
    bool ok;
    double medus;
    double p99us;
    long rsskib;
};

unsigned char pattern[2][period + chunk];
int spawnctl = -1;
bool failed = false;
// Each relay runs on a CPU of its own and each of the driver's four threads
// on another, when there are enough: migrations and shared cores otherwise
// swing the figures by several percent from one run to the next.
int relaycpu = -1;
int drivercpus[4] = {-1, -1, -1, -1};

void choosecpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 6)
        return;
    // The last ones: the first CPUs tend to carry the rest of the system.
    int cpus[5];
    int n = 0;
    for (int c = CPU_SETSIZE - 1; c >= 0 && n < 5; --c)
        if (CPU_ISSET(c, &set))
            cpus[n++] = c;
    relaycpu = cpus[0];
    for (int i = 0; i < 4; ++i)
        drivercpus[i] = cpus[4 - i];
}

void pinto(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void fillpatterns()
{
    std::uint32_t x = 2463534242u;
    for (auto& pat : pattern) {
        for (std::size_t i = 0; i < period; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            pat[i] = static_cast<unsigned char>(x >> 24);
        }
        // A read of up to one chunk at any offset below the period can then be
        // compared in one piece. The chunk is longer than the period, so the
        // copy overlaps itself and must go byte by byte.
        for (std::size_t i = period; i < period + chunk; ++i)
            pat[i] = pat[i - period];
    }
}

// --- The spawner -----------------------------------------------------------
//
// wait4 reports as a child's peak RSS the larger of its own and that of the
// process it was forked from, as it stood at the exec. The relays are
// therefore started by a small process forked before the driver grew its
// buffers and threads, so that the figure is the relay's.

constexpr std::size_t argbytes = 4096;

// Room for the four descriptors that travel with each request.
struct fdmessage {
    alignas(cmsghdr) char buf[CMSG_SPACE(4 * sizeof(int))];
};

msghdr fdmsg(iovec& iov, fdmessage& control)
{
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    return msg;
}

bool sendrequest(const char* const* argv, const int fds[4])
{
    char args[argbytes];
    std::size_t len = 0;
    for (const char* const* a = argv; *a != nullptr; ++a) {
        const std::size_t n = std::strlen(*a) + 1;
        if (len + n + 1 > sizeof args)
            return false;
        std::memcpy(args + len, *a, n);
        len += n;
    }
    args[len++] = '\0';

    iovec iov{args, len};
    fdmessage control;
    msghdr msg = fdmsg(iov, control);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(4 * sizeof(int));
    std::memcpy(CMSG_DATA(cm), fds, 4 * sizeof(int));
    return sendmsg(spawnctl, &msg, 0) == static_cast<ssize_t>(len);
}

[[noreturn]] void startchild(char* args, const int fds[4])
{
    const int targets[4] = {0, 1, 6, 7};
    int high[4];
    // The received descriptors may sit where others are to go.
    for (int i = 0; i < 4; ++i)
        high[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 64);
    for (int i = 0; i < 4; ++i)
        dup2(high[i], targets[i]);
    close_range(3, 5, 0);
    close_range(8, ~0U, 0);

    char* argv[maxargs + 1];
    int argc = 0;
    for (char* a = args; *a != '\0' && argc < maxargs; a += std::strlen(a) + 1)
        argv[argc++] = a;
    argv[argc] = nullptr;
    std::signal(SIGPIPE, SIG_DFL);
    execv(argv[0], argv);
    std::fprintf(stderr, "farvik-bench: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

[[noreturn]] void spawnerloop(int ctl)
{
    for (;;) {
        char args[argbytes];
        iovec iov{args, sizeof args};
        fdmessage control;
        msghdr msg = fdmsg(iov, control);
        const ssize_t n = recvmsg(ctl, &msg, 0);
        if (n <= 0)
            _exit(0);
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        if (cm == nullptr || cm->cmsg_type != SCM_RIGHTS)
            _exit(1);
        int fds[4];
        std::memcpy(fds, CMSG_DATA(cm), sizeof fds);

        childresult res{};
        res.pid = fork();
        if (res.pid == 0)
            startchild(args, fds);
        // Copies left here would keep the relay's inputs from ever ending.
        for (int fd : fds)
            close(fd);
        if (send(ctl, &res, sizeof res, 0) != sizeof res)
            _exit(1);
        if (res.pid > 0 && wait4(res.pid, &res.status, 0, &res.ru) == -1)
            res.pid = -1;
        if (send(ctl, &res, sizeof res, 0) != sizeof res)
            _exit(1);
    }
}

void startspawner()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == -1) {
        std::perror("farvik-bench: socketpair");
        std::exit(1);
    }
    const pid_t pid = fork();
    if (pid == -1) {
        std::perror("farvik-bench: fork");
        std::exit(1);
    }
    if (pid == 0) {
        close(sv[0]);
        pinto(relaycpu);
        spawnerloop(sv[1]);
    }
    close(sv[1]);
    spawnctl = sv[0];
}

// Starts argv with fds as its 0, 1, 6, 7; the driver's copies are closed.
bool startrelay(const char* const* argv, const int fds[4])
{
    const bool sent = sendrequest(argv, fds);
    for (int i = 0; i < 4; ++i)
        if (std::find(fds, fds + i, fds[i]) == fds + i)
            close(fds[i]);
    childresult res{};
    return sent && recv(spawnctl, &res, sizeof res, 0) == sizeof res && res.pid > 0;
}

bool waitrelay(childresult& res)
{
    return recv(spawnctl, &res, sizeof res, 0) == sizeof res && res.pid > 0;
}

// --- Wirings ---------------------------------------------------------------

bool makewiring(wiringkind kind, ends& e)
{
    e.sock = kind != pipes;
    if (e.sock) {
        int a[2];
        int b[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) == -1)
            return false;
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b) == -1) {
            close(a[0]);
            close(a[1]);
            return false;
        }
        e.upw = e.downr = a[0];
        e.downw = e.upr = b[0];
        const int fds[4] = {a[1], a[1], b[1], b[1]};
        std::memcpy(e.relayfds, fds, sizeof fds);
        return true;
    }
    int p[4][2];
    for (int i = 0; i < 4; ++i)
        if (pipe2(p[i], O_CLOEXEC) == -1)
            return false;
    e.upw = p[0][1];
    e.downr = p[1][0];
    e.downw = p[2][1];
    e.upr = p[3][0];
    const int fds[4] = {p[0][0], p[1][1], p[2][0], p[3][1]};
    std::memcpy(e.relayfds, fds, sizeof fds);
    return true;
}

void endwriting(const ends& e, int fd)
{
    if (e.sock)
        shutdown(fd, SHUT_WR);
    else
        close(fd);
}

void closeends(const ends& e)
{
    close(e.upr);
    close(e.downr);
}

// For a relay that never started: the writing ends are still open too.
void closeall(const ends& e)
{
    if (!e.sock) {
        close(e.upw);
        close(e.downw);
    }
    closeends(e);
}

// --- Throughput ------------------------------------------------------------

struct stream {
    int wfd;
    int rfd;
    int pat;
    std::uint64_t bytes;
    const char* name;
    int feedcpu;
    int checkcpu;
    bool wok;
    bool rok;
    double done; // seconds from the start until the last byte arrived
};

void feed(const ends& e, stream& s)
{
    pinto(s.feedcpu);
    std::uint64_t off = 0;
    s.wok = true;
    while (off < s.bytes) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, s.bytes - off));
        const ssize_t n = write(s.wfd, pattern[s.pat] + off % period, len);
        if (n <= 0) {
            std::fprintf(stderr, "farvik-bench: %s: write at %llu: %s\n", s.name,
                         static_cast<unsigned long long>(off), std::strerror(errno));
            s.wok = false;
            break;
        }
        off += static_cast<std::uint64_t>(n);
    }
    endwriting(e, s.wfd);
}

// Says where the first wrong bytes of a read came from, if from a pattern.
void misplaced(const stream& s, const unsigned char* buf, std::size_t len, std::uint64_t got)
{
    std::size_t i = 0;
    const unsigned char* want = pattern[s.pat] + got % period;
    while (i < len && buf[i] == want[i])
        ++i;
    std::fprintf(stderr, "farvik-bench: %s: wrong bytes at %llu (read of %zu at %llu)", s.name,
                 static_cast<unsigned long long>(got + i), len, static_cast<unsigned long long>(got));
    constexpr std::size_t probe = 32;
    if (i + probe <= len)
        for (int p = 0; p < 2; ++p)
            for (std::size_t o = 0; o < period; ++o)
                if (std::memcmp(buf + i, pattern[p] + o, probe) == 0) {
                    std::fprintf(stderr, "; they are the %s pattern's at %zu mod %zu, expected %llu mod %zu",
                                 p == s.pat ? "right" : "other", o, period,
                                 static_cast<unsigned long long>((got + i) % period), period);
                    p = 2;
                    break;
                }
    std::fprintf(stderr, "\n");
}

void check(stream& s, double t0)
{
    pinto(s.checkcpu);
    unsigned char buf[chunk];
    std::uint64_t got = 0;
    s.rok = true;
    s.done = now() - t0;
    for (;;) {
        const ssize_t n = read(s.rfd, buf, sizeof buf);
        if (n == -1) {
            std::fprintf(stderr, "farvik-bench: %s: read at %llu: %s\n", s.name,
                         static_cast<unsigned long long>(got), std::strerror(errno));
            s.rok = false;
            return;
        }
        if (n == 0)
            break;
        const auto len = static_cast<std::size_t>(n);
        // On a fault, keep draining so that the relay can finish and be reaped.
        if (s.rok && (got + len > s.bytes || std::memcmp(buf, pattern[s.pat] + got % period, len) != 0)) {
            misplaced(s, buf, len, got);
            s.rok = false;
        }
        got += len;
        if (got == s.bytes)
            s.done = now() - t0;
    }
    if (s.rok && got != s.bytes) {
        std::fprintf(stderr, "farvik-bench: %s: %llu of %llu bytes arrived\n", s.name,
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(s.bytes));
        s.rok = false;
    }
}

bool relayexited(const relayspec& r, const childresult& res)
{
    if (WIFEXITED(res.status) && WEXITSTATUS(res.status) == 0)
        return true;
    if (WIFEXITED(res.status))
        std::fprintf(stderr, "farvik-bench: %s exited with status %d\n", r.label, WEXITSTATUS(res.status));
    else
        std::fprintf(stderr, "farvik-bench: %s killed by signal %d\n", r.label, WTERMSIG(res.status));
    return false;
}

double cpuseconds(const rusage& ru)
{
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Wires the ends for one run and starts the relay on them.
bool launch(const relayspec& r, wiringkind kind, ends& e)
{
    if (!makewiring(kind, e)) {
        std::perror("farvik-bench: wiring");
        return false;
    }
    if (!startrelay(r.argv, e.relayfds)) {
        std::fprintf(stderr, "farvik-bench: cannot start %s\n", r.label);
        closeall(e);
        return false;
    }
    return true;
}

pumpresult pump(const relayspec& r, wiringkind kind, std::uint64_t bytes)
{
    pumpresult out{};
    ends e{};
    if (!launch(r, kind, e))
        return out;

    stream up{e.upw, e.upr, 0, bytes, "0 to 7", drivercpus[0], drivercpus[1], false, false, 0};
    stream down{e.downw, e.downr, 1, kind == oneway ? 0 : bytes, "6 to 1", drivercpus[2], drivercpus[3], false, false, 0};
    const double t0 = now();
    std::thread threads[4] = {
        std::thread(feed, std::cref(e), std::ref(up)),
        std::thread(check, std::ref(up), t0),
        std::thread(feed, std::cref(e), std::ref(down)),
        std::thread(check, std::ref(down), t0),
    };
    for (std::thread& t : threads)
        t.join();

    childresult res{};
    const bool reaped = waitrelay(res);
    closeends(e);
    out.ok = reaped && up.wok && up.rok && down.wok && down.rok && relayexited(r, res);
    const double moved = static_cast<double>(up.bytes + down.bytes);
    out.upmbs = static_cast<double>(up.bytes) / up.done / 1e6;
    out.downmbs = down.bytes != 0 ? static_cast<double>(down.bytes) / down.done / 1e6 : 0;
    out.mbs = moved / std::max(up.done, down.done) / 1e6;
    out.cpupergib = cpuseconds(res.ru) / (moved / gib);
    out.rsskib = res.ru.ru_maxrss;
    return out;
}

// --- Latency ---------------------------------------------------------------

bool readone(int fd, unsigned char want)
{
    unsigned char c = 0;
    return read(fd, &c, 1) == 1 && c == want;
}

rttresult pingpong(const relayspec& r, wiringkind kind, int trips)
{
    rttresult out{};
    ends e{};
    if (!launch(r, kind, e))
        return out;

    constexpr int warmup = 100;
    std::vector<double> rtts;
    rtts.reserve(static_cast<std::size_t>(trips));
    bool ok = true;
    for (int i = 0; ok && i < warmup + trips; ++i) {
        const auto ping = static_cast<unsigned char>(i);
        const auto pong = static_cast<unsigned char>(~i);
        const double t = now();
        ok = write(e.upw, &ping, 1) == 1 && readone(e.upr, ping) && write(e.downw, &pong, 1) == 1 &&
             readone(e.downr, pong);
        if (i >= warmup)
            rtts.push_back((now() - t) * 1e6);
    }
    if (!ok)
        std::fprintf(stderr, "farvik-bench: %s: ping-pong lost its byte\n", r.label);
    endwriting(e, e.upw);
    endwriting(e, e.downw);
    unsigned char c = 0;
    ok = read(e.upr, &c, 1) == 0 && read(e.downr, &c, 1) == 0 && ok;

    childresult res{};
    const bool reaped = waitrelay(res);
    closeends(e);
    out.ok = ok && reaped && relayexited(r, res);
    if (!rtts.empty()) {
        std::sort(rtts.begin(), rtts.end());
        out.medus = rtts[rtts.size() / 2];
        out.p99us = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
    }
    out.rsskib = res.ru.ru_maxrss;
    return out;
}

// --- Start-up --------------------------------------------------------------

double timedrun(const char* const* argv, const posix_spawn_file_actions_t& fa)
{
    const double t = now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return now() - t;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median start-up times of `farvik -V` and /bin/true, run in turn.
bool startup(const config& cfg, double& farvikus, double& trueus)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const char* const vargv[] = {cfg.farvik, "-V", nullptr};
    const char* const targv[] = {"/bin/true", nullptr};
    std::vector<double> fv;
    std::vector<double> tv;
    bool ok = true;
    for (int i = 0; ok && i < cfg.starts; ++i) {
        const double a = timedrun(vargv, fa);
        const double b = timedrun(targv, fa);
        ok = a >= 0 && b >= 0;
        fv.push_back(a * 1e6);
        tv.push_back(b * 1e6);
    }
    posix_spawn_file_actions_destroy(&fa);
    farvikus = median(fv);
    trueus = median(tv);
    return ok;
}

// Peak RSS of /bin/true started the way the relays are: the floor of that figure.
long rssfloor()
{
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int fds[4] = {fd, fd, fd, fd};
    const char* const argv[] = {"/bin/true", nullptr};
    childresult res{};
    if (fd == -1 || !startrelay(argv, fds) || !waitrelay(res))
        return -1;
    return res.ru.ru_maxrss;
}

// --- Run-time libraries ----------------------------------------------------

// Lists what ldd names besides libc and the loader; false if ldd cannot run.
bool extralibs(const char* path, char* extra, std::size_t size)
{
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, "ldd '%s' 2>&1", path);
    FILE* p = popen(cmd, "r");
    if (p == nullptr)
        return false;
    extra[0] = '\0';
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        char name[256];
        if (std::sscanf(line, " %255s", name) != 1)
            continue;
        const char* base = std::strrchr(name, '/');
        base = base != nullptr ? base + 1 : name;
        if (std::strncmp(base, "libc.so", 7) == 0 || std::strncmp(base, "ld-linux", 8) == 0 ||
            std::strncmp(base, "linux-vdso", 10) == 0 || std::strncmp(base, "linux-gate", 10) == 0)
            continue;
        const std::size_t used = std::strlen(extra);
        std::snprintf(extra + used, size - used, "%s%s", used != 0 ? " " : "", base);
    }
    return pclose(p) == 0;
}

// --- Report ----------------------------------------------------------------

void header(int argc, char** argv, const config& cfg)
{
    std::printf("command:");
    for (int i = 0; i < argc; ++i)
        std::printf(" %s", argv[i]);
    std::printf("\n");

    utsname u{};
    uname(&u);
    char model[256] = "";
    if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::strncmp(line, "model name", 10) == 0) {
                const char* v = std::strchr(line, ':');
                if (v != nullptr)
                    std::snprintf(model, sizeof model, ", %s", v + 2);
                model[std::strcspn(model, "\n")] = '\0';
                break;
            }
        std::fclose(f);
    }
    std::printf("machine: %ld cores%s, %s %s %s\n", sysconf(_SC_NPROCESSORS_ONLN), model, u.sysname,
                u.release, u.machine);
    if (relaycpu >= 0)
        std::printf("pinned: relay on CPU %d, driver on CPUs %d to %d\n", relaycpu, drivercpus[0], drivercpus[3]);
    else
        std::printf("not pinned to CPUs (%s)\n", cfg.pin ? "fewer than 6" : "-u");
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("load average at the start: %.2f %.2f %.2f (the figures need a quiet machine)\n", load[0], load[1],
                    load[2]);
    std::printf("%llu bytes each way, %d rounds, %d round trips per ping-pong, %d start-ups; "
                "medians over the rounds, ratios (x min) to the minimal relay in the same round\n\n",
                static_cast<unsigned long long>(cfg.bytes), cfg.rounds, cfg.trips, cfg.starts);
}

struct cell {
    std::vector<double> up, down, mbs, cpu, rss, rttmed, rttp99;
    std::vector<double> mbsratio, cpuratio;
};

const char* metnot(bool met) { return met ? "met" : "MISSED"; }

int usage()
{
    std::fprintf(stderr,
                 "usage: farvik-bench [-n bytes] [-r rounds] [-p round-trips] [-s start-ups]\n"
                 "                    [-f farvik] [-m minimal-relay] [-x socat | -X] [-u]\n"
                 "                    [-w socketpairs|pipes|one-way ...]\n"
                 "  -n  bytes sent each way per run (default 128 MiB; suffix k, m or g)\n"
                 "  -X  leave socat out\n"
                 "  -u  do not pin the relay and the driver to CPUs of their own\n"
                 "  -w  run only this wiring (repeatable)\n");
    return 2;
}

std::uint64_t parsebytes(const char* s)
{
    char* end = nullptr;
    std::uint64_t v = std::strtoull(s, &end, 10);
    switch (*end) {
    case 'k': case 'K': v *= 1024; break;
    case 'm': case 'M': v *= mib; break;
    case 'g': case 'G': v *= 1024 * mib; break;
    default: break;
    }
    return v;
}

const char* findsocat()
{
    static char path[1024];
    const char* env = std::getenv("PATH");
    if (env == nullptr)
        return nullptr;
    while (*env != '\0') {
        const std::size_t len = std::strcspn(env, ":");
        std::snprintf(path, sizeof path, "%.*s/socat", static_cast<int>(len), env);
        if (len != 0 && access(path, X_OK) == 0)
            return path;
        env += len;
        if (*env == ':')
            ++env;
    }
    return nullptr;
}

void onalarm(int)
{
    const char msg[] = "farvik-bench: a run hung; giving up\n";
    if (write(2, msg, sizeof msg - 1) < 0) {
    }
    _exit(1);
}

// The figures of all rounds, per wiring and relay.
struct tally {
    cell cells[nwirings][maxrelays];
    std::vector<double> vssocat[nwirings];
    long farvikrss = 0;
};

constexpr int farvikidx = 0;
constexpr int minidx = 1;
constexpr int socat512idx = 2;

bool chosen(const config& cfg, int w) { return (cfg.wirings & (1U << w)) != 0; }

long parsecount(const char* s)
{
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    return *end == '\0' ? v : -1;
}

bool parseargs(int argc, char** argv, config& cfg)
{
    int c = 0;
    while ((c = getopt(argc, argv, "n:r:p:s:f:m:x:Xuw:h")) != -1) {
        switch (c) {
        case 'n': cfg.bytes = parsebytes(optarg); break;
        case 'r': cfg.rounds = static_cast<int>(parsecount(optarg)); break;
        case 'p': cfg.trips = static_cast<int>(parsecount(optarg)); break;
        case 's': cfg.starts = static_cast<int>(parsecount(optarg)); break;
        case 'f': cfg.farvik = optarg; break;
        case 'm': cfg.minrelay = optarg; break;
        case 'x': cfg.socat = optarg; break;
        case 'X': cfg.nosocat = true; break;
        case 'u': cfg.pin = false; break;
        case 'w': {
            int w = 0;
            while (w < nwirings && std::strcmp(optarg, wirings[w].label) != 0)
                ++w;
            if (w == nwirings)
                return false;
            cfg.wirings |= 1U << w;
            break;
        }
        default: return false;
        }
    }
    if (cfg.wirings == 0)
        cfg.wirings = (1U << nwirings) - 1;
    if (cfg.nosocat)
        cfg.socat = nullptr;
    return cfg.bytes != 0 && cfg.rounds >= 1 && cfg.trips >= 1 && cfg.starts >= 1;
}

// One wiring in one round: every relay in turn.
void runwiring(const config& cfg, const relayspec* relays, int nrelays, int w, tally& t)
{
    const unsigned hang = 120 + static_cast<unsigned>(cfg.bytes / 1000000);
    pumpresult pr[maxrelays];
    rttresult rr[maxrelays];
    for (int i = 0; i < nrelays; ++i) {
        alarm(hang);
        pr[i] = pump(relays[i], wirings[w].kind, cfg.bytes);
        rr[i] = wirings[w].kind != oneway ? pingpong(relays[i], wirings[w].kind, cfg.trips) : rttresult{true, 0, 0, 0};
        alarm(0);
        if (!pr[i].ok || !rr[i].ok) {
            std::fprintf(stderr, "farvik-bench: %s, %s: run failed\n", wirings[w].label, relays[i].label);
            failed = true;
        }
    }
    for (int i = 0; i < nrelays; ++i) {
        cell& ce = t.cells[w][i];
        ce.up.push_back(pr[i].upmbs);
        ce.down.push_back(pr[i].downmbs);
        ce.mbs.push_back(pr[i].mbs);
        ce.cpu.push_back(pr[i].cpupergib);
        ce.rss.push_back(static_cast<double>(pr[i].rsskib));
        ce.rttmed.push_back(rr[i].medus);
        ce.rttp99.push_back(rr[i].p99us);
        ce.mbsratio.push_back(pr[i].mbs / pr[minidx].mbs);
        ce.cpuratio.push_back(pr[i].cpupergib / pr[minidx].cpupergib);
    }
    t.farvikrss = std::max({t.farvikrss, pr[farvikidx].rsskib, rr[farvikidx].rsskib});
    if (nrelays > socat512idx)
        t.vssocat[w].push_back(pr[farvikidx].mbs / pr[socat512idx].mbs);
}

void printtable(const config& cfg, const relayspec* relays, int nrelays, const tally& t)
{
    std::printf("%-11s  %-11s  %8s  %9s  %8s  %6s  %9s  %6s  %7s  %7s  %7s\n", "wiring", "relay", "up MB/s",
                "down MB/s", "MB/s", "x min", "CPU s/GiB", "x min", "RSS KiB", "rtt us", "p99 us");
    for (int w = 0; w < nwirings; ++w)
        for (int i = 0; i < nrelays && chosen(cfg, w); ++i) {
            const cell& ce = t.cells[w][i];
            char down[16] = "-";
            char rtt[16] = "-";
            char p99[16] = "-";
            if (wirings[w].kind != oneway) {
                std::snprintf(down, sizeof down, "%.1f", median(ce.down));
                std::snprintf(rtt, sizeof rtt, "%.1f", median(ce.rttmed));
                std::snprintf(p99, sizeof p99, "%.1f", median(ce.rttp99));
            }
            std::printf("%-11s  %-11s  %8.1f  %9s  %8.1f  %6.3f  %9.3f  %6.3f  %7.0f  %7s  %7s\n", wirings[w].label,
                        relays[i].label, median(ce.up), down, median(ce.mbs), median(ce.mbsratio), median(ce.cpu),
                        median(ce.cpuratio), median(ce.rss), rtt, p99);
        }
}

void printtargets(const config& cfg, const tally& t)
{
    std::printf("\ntargets:\n");
    for (int w = 0; w < nwirings; ++w) {
        if (!chosen(cfg, w))
            continue;
        const double tr = median(t.cells[w][farvikidx].mbsratio);
        const double cr = median(t.cells[w][farvikidx].cpuratio);
        std::printf("  %-11s  throughput %.3f x minimal (>= 0.95) %s;  CPU/GiB %.3f x minimal (<= 1.05) %s", wirings[w].label,
                    tr, metnot(tr >= 0.95), cr, metnot(cr <= 1.05));
        if (!t.vssocat[w].empty()) {
            const double sr = median(t.vssocat[w]);
            std::printf(";  %.2f x socat -b512 (>= 3) %s", sr, metnot(sr >= 3));
        }
        std::printf("\n");
    }
    const long floor = rssfloor();
    std::printf("  peak RSS of farvik, largest of all its runs: %ld KiB (<= 1536) %s;  /bin/true started alike: %ld KiB\n",
                t.farvikrss, metnot(t.farvikrss <= 1536), floor);

    char extra[512];
    if (extralibs(cfg.farvik, extra, sizeof extra))
        std::printf("  run-time libraries besides libc and the loader (ldd): %s %s\n", extra[0] != '\0' ? extra : "none",
                    metnot(extra[0] == '\0'));
    else
        std::printf("  run-time libraries: ldd could not run, not checked\n");

    double fus = 0;
    double tus = 0;
    if (startup(cfg, fus, tus))
        std::printf("  start-up: farvik -V %.0f us, /bin/true %.0f us, %.3f x (<= 1.2) %s\n", fus, tus, fus / tus,
                    metnot(fus / tus <= 1.2));
    else {
        std::printf("  start-up: a run failed\n");
        failed = true;
    }
    if (cfg.socat == nullptr)
        std::printf("  (socat not run: -X given, or not found)\n");
}

} // namespace

int main(int argc, char** argv)
{
    config cfg;
    if (!parseargs(argc, argv, cfg))
        return usage();
    if (cfg.pin)
        choosecpus();
    // Before anything grows the driver: see the spawner.
    startspawner();
    pinto(drivercpus[0]);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGALRM, onalarm);
    if (cfg.socat == nullptr && !cfg.nosocat)
        cfg.socat = findsocat();

    // Once one direction has ended, socat ends the other as soon as that one
    // has been quiet for -t seconds (half a second by default); the one-way
    // wiring ends a direction at once, and a loaded machine can stall the
    // other that long.
    const relayspec relays[maxrelays] = {
        {"farvik -qq", {cfg.farvik, "-qq", nullptr}},
        {"minimal", {cfg.minrelay, nullptr}},
        {"socat -b512", {cfg.socat, "-b512", "-t3600", "STDIO", "FD:6!!FD:7", nullptr}},
        {"socat", {cfg.socat, "-t3600", "STDIO", "FD:6!!FD:7", nullptr}},
    };
    const int nrelays = cfg.socat != nullptr ? 4 : 2;

    header(argc, argv, cfg);
    std::fflush(stdout);
    fillpatterns();

    static tally t;
    for (int round = 0; round < cfg.rounds; ++round)
        for (int w = 0; w < nwirings; ++w)
            if (chosen(cfg, w))
                runwiring(cfg, relays, nrelays, w, t);
    printtable(cfg, relays, nrelays, t);
    printtargets(cfg, t);
    return failed ? 1 : 0;
}
