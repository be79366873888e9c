#include "relay/signals.h"

#include <unistd.h>

#include "relay/modes.h"

namespace {

volatile std::sig_atomic_t caught = 0;
sigset_t startmask;
sigset_t guarded;
bool guarding = false;
void (*lastwords)() = nullptr;

void note(int sig) { caught = sig; }

// Every signal whose default action ends the process, less the synchronous
// faults, which the kernel raises for farvik's own mistakes.
constexpr int endingsignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2,
    SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#ifdef __linux__
    // Linux ends a process on these; the BSDs ignore SIGIO and lack the rest.
    SIGIO, SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#endif
};

void guard(int sig)
{
    struct sigaction old{};
    if (sigaction(sig, nullptr, &old) == -1 || old.sa_handler == SIG_IGN ||
        sigismember(&startmask, sig) == 1)
        return;
    struct sigaction sa{};
    sa.sa_handler = note;
    sigfillset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) == 0)
        sigaddset(&guarded, sig);
}

} // namespace

void guardsignals()
{
    sigprocmask(SIG_SETMASK, nullptr, &startmask);
    sigemptyset(&guarded);
    for (const int sig : endingsignals)
        guard(sig);
#ifdef SIGRTMIN
    // Real-time signals end a process too; some may be the C library's own,
    // which refuses a handler for them.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        guard(sig);
#endif
    sigprocmask(SIG_BLOCK, &guarded, nullptr);
    guarding = true;
}

const sigset_t* waitmask() { return guarding ? &startmask : nullptr; }

void endifsignalled()
{
    if (!guarding)
        return;
    endifcaught();
    sigset_t pending;
    if (sigpending(&pending) == -1)
        return;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&guarded, sig) == 1 && sigismember(&pending, sig) == 1)
            endbysignal(sig);
}

void endifcaught()
{
    if (caught != 0)
        endbysignal(caught);
}

void atending(void (*fn)()) { lastwords = fn; }

void endbysignal(int sig)
{
    if (lastwords != nullptr) {
        void (*fn)() = lastwords;
        lastwords = nullptr;
        fn();
    }
    restoreall();
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // Still blocked: raised, it waits until the mask lets it through.
    raise(sig);
    // cppcheck-suppress unreachableCode
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, sig);
    sigprocmask(SIG_UNBLOCK, &self, nullptr);
    _exit(128 + sig);
}

ssize_t blockingwrite(int fd, const void* buf, std::size_t len)
{
    if (!guarding)
        return write(fd, buf, len);
    sigset_t held;
    sigprocmask(SIG_SETMASK, &startmask, &held);
    const ssize_t n = write(fd, buf, len);
    sigprocmask(SIG_SETMASK, &held, nullptr);
    endifcaught();
    return n;
}
