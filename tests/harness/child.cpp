/*
 * Launches the program under test and looks after its process until it is reaped. start makes the
 * channels and prepares the inputs, then startwith forks and hands the parent's ends to a child
 * object. That object is the sole owner: moving it empties the source, and its destructor kills a
 * process that still runs. Both wait and release set the pid to -1 after reaping, which is how
 * later calls know there is nothing left to do.
 */
#include "harness/child.h"

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/internal.h"
#include "placefds.h"

extern char** environ;

namespace harness {

using internal::clock;
using internal::die;

namespace {

// Broken pipes in the test process must show up as EPIPE, never kill it.
const bool sigpipeignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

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
        // An empty PATH entry stands for the current directory, so "/a::/b" is tried as "/a", "."
        // and "/b".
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

// Takes every process and end of `from` into `to`, leaving `from` empty.
void takeover(child& to, child& from)
{
    to.pid = from.pid;
    from.pid = -1;
    // This list and the one in release must name the same fields; one missing here would not
    // survive a move.
    int child::*const ends[] = {&child::to0,  &child::from1, &child::to6,   &child::from7, &child::err,
                                &child::copy0, &child::copy6, &child::copy1, &child::copy7};
    for (int child::*e : ends) {
        to.*e = from.*e;
        from.*e = -1;
    }
}

// Inputs that start with bytes waiting or at their end are prepared before
// the child exists, so its first select sees them.
void preload(int& mine, const std::string& bytes, bool ended)
{
    if (mine == -1)
        return;
    std::size_t done = 0;
    // The write blocks and no reader exists yet, so the bytes have to fit into the channel's
    // buffer.
    while (done < bytes.size()) {
        const ssize_t n = write(mine, bytes.data() + done, bytes.size() - done);
        if (n == -1)
            die("preload");
        done += static_cast<std::size_t>(n);
    }
    if (!ended)
        return;
    if (internal::issocket(mine)) {
        // Half closing keeps the socket readable, as output may come back over it.
        shutdown(mine, SHUT_WR);
    } else {
        close(mine);
        mine = -1;
    }
}

// execve wants arrays of char*: they point into `store`, which must outlive
// them.
std::vector<char*> pointers(std::vector<std::string>& store)
{
    std::vector<char*> p;
    for (std::string& s : store)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

} // namespace

const char* farvikpath() { return FARVIK_BINARY; }

// Words are split at blanks without any quoting. They are read from the environment once, on the
// first call.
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
            if (q != p)
                w.emplace_back(p, q);
            p = q;
        }
        return w;
    }();
    return words;
}

child::child(child&& other) noexcept { takeover(*this, other); }

child& child::operator=(child&& other) noexcept
{
    if (this != &other) {
        // Kills and closes what this object still holds before its fields are overwritten.
        release(*this);
        takeover(*this, other);
    }
    return *this;
}

child::~child() { release(*this); }

child start(const setup& s)
{
    (void)sigpipeignored;
    const int* const targets = launch::targets;
    const wire wires[4] = {s.fd0, s.fd1, s.fd6, s.fd7};
    int mine[4];
    int theirs[4];
    for (int i = 0; i < 4; ++i) {
        const bool reads = targets[i] == 0 || targets[i] == 6;
        internal::channel(wires[i], reads, s.sockbuf, mine[i], theirs[i]);
    }
    // A shared output uses both descriptors of the input just before it, so it gets the same
    // numbers, not duplicates.
    for (const int i : {1, 3}) {
        if (wires[i] == wire::shared) {
            mine[i] = mine[i - 1];
            theirs[i] = theirs[i - 1];
        }
    }
    preload(mine[0], s.preload0, s.ended0);
    preload(mine[2], s.preload6, s.ended6);
    return startwith(s, theirs, mine);
}

// Takes over both arrays: the child's ends are closed here after the fork, and the parent's go
// into the returned object. Entries may be -1 or repeat an earlier number.
child startwith(const setup& s, const int theirs[4], const int mine[4])
{
    int errp[2];
    if (pipe(errp) == -1)
        die("pipe");
    fcntl(errp[0], F_SETFD, FD_CLOEXEC);

    std::vector<std::string> argstore;
    if (s.program.empty() && !wrapper().empty()) {
        argstore = wrapper();
        // execve takes a file and does not search PATH, so the wrapper's first word is resolved
        // beforehand.
        argstore[0] = lookup(argstore[0]);
    }
    argstore.push_back(s.program.empty() ? farvikpath() : s.program);
    argstore.insert(argstore.end(), s.args.begin(), s.args.end());
    // From here on argstore must stay unchanged, and likewise envstore below, until execve has
    // used the pointers.
    std::vector<char*> argv = pointers(argstore);
    std::vector<std::string> envstore;
    for (char** e = environ; *e != nullptr; ++e)
        envstore.emplace_back(*e);
    envstore.insert(envstore.end(), s.env.begin(), s.env.end());
    std::vector<char*> envp = pointers(envstore);

    child c;
    if (s.keepinputs) {
        // The duplicates outlive the originals closed after the fork, and close-on-exec keeps them
        // out of the started program.
        c.copy0 = theirs[0] == -1 ? -1 : fcntl(theirs[0], F_DUPFD_CLOEXEC, 3);
        c.copy6 = theirs[2] == -1 ? -1 : fcntl(theirs[2], F_DUPFD_CLOEXEC, 3);
    }
    if (s.keepoutputs) {
        c.copy1 = theirs[1] == -1 ? -1 : fcntl(theirs[1], F_DUPFD_CLOEXEC, 3);
        c.copy7 = theirs[3] == -1 ? -1 : fcntl(theirs[3], F_DUPFD_CLOEXEC, 3);
    }

    const pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        launch::placefds(theirs, errp[1]);
        // Ignored signals stay ignored through execve, so the setting inherited from the test
        // process must be replaced either way.
        std::signal(SIGPIPE, s.ignoresigpipe ? SIG_IGN : SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        // Runs only if execve failed, and shows up in the test as exit code 127.
        _exit(127);
    }
    c.pid = pid;
    for (int i = 0; i < 4; ++i) {
        bool seen = false;
        // Looks for the number among all earlier entries, so each descriptor is closed once
        // however the ends are shared.
        for (int k = 0; k < i; ++k)
            seen = seen || theirs[k] == theirs[i];
        if (theirs[i] != -1 && !seen)
            close(theirs[i]);
    }
    // Stderr can reach end of file only after the parent has given up its own write end.
    close(errp[1]);
    c.to0 = mine[0];
    c.from1 = mine[1];
    c.to6 = mine[2];
    c.from7 = mine[3];
    c.err = errp[0];
    return c;
}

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
        // The child is polled first, so one that has already ended is not reported as timed out,
        // even with a deadline of 0.
        if (clock::now() >= end) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &ws, 0);
            st.timedout = true;
            break;
        }
        usleep(1000);
    }
    // Once reaped, the number may go to another process, which release must not kill.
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

void release(child& c)
{
    if (c.pid != -1) {
        kill(c.pid, SIGKILL);
        // The wait is repeated when a signal interrupts it, so that no zombie is left behind.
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
        // Fields sharing this number are cleared together, or a later pass would close it again.
        for (int* q : ends)
            if (*q == old)
                *q = -1;
    }
}

bool running(const child& c)
{
    if (c.pid == -1)
        return false;
    siginfo_t info{};
    // WNOWAIT only looks: an ended child stays reapable for wait, while si_pid 0 means it has not
    // ended yet.
    if (waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1)
        return false;
    return info.si_pid == 0;
}

} // namespace harness
