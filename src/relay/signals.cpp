#include "relay/signals.h"

#include <cerrno>
#include <ctime>

namespace {

volatile std::sig_atomic_t caught = 0;
volatile std::sig_atomic_t cont = 0;
sigset_t startmask;
sigset_t guarded;
sigset_t working;   // startmask plus guarded: the mask while farvik works
sigset_t letin;     // startmask plus SIGCONT: the mask of a blocking write
bool guarding = false;

void note(int sig) { caught = sig; }
void notecont(int sig) { cont = sig; }

// Every signal whose default action ends the process, less the synchronous
// faults, which the kernel sends for farvik's own mistakes.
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

bool untouched(int sig)
{
    struct sigaction old{};
    return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && sigismember(&startmask, sig) == 0;
}

void guard(int sig)
{
    if (!untouched(sig))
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
    if (untouched(SIGCONT)) {
        // No SA_RESTART: the wait must come back at the CONT.
        struct sigaction sa{};
        sa.sa_handler = notecont;
        sigfillset(&sa.sa_mask);
        sigaction(SIGCONT, &sa, nullptr);
    }
    working = startmask;
    letin = startmask;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&guarded, sig) == 1)
            sigaddset(&working, sig);
    sigaddset(&working, SIGCONT);
    sigaddset(&letin, SIGCONT);
    sigprocmask(SIG_SETMASK, &working, nullptr);
    guarding = true;
}

const sigset_t* waitmask() { return guarding ? &startmask : nullptr; }

int endingsignal()
{
    if (caught != 0)
        return caught;
    if (!guarding)
        return 0;
    sigset_t pending;
    if (sigpending(&pending) == -1)
        return 0;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&guarded, sig) == 1 && sigismember(&pending, sig) == 1)
            return sig;
    return 0;
}

int caughtsignal() { return caught; }

bool continued()
{
    if (cont == 0)
        return false;
    cont = 0;
    return true;
}

void letsignalsin()
{
    if (guarding)
        sigprocmask(SIG_SETMASK, &letin, nullptr);
}

void keepsignalsout()
{
    if (guarding)
        sigprocmask(SIG_SETMASK, &working, nullptr);
}

namespace {

// The bits of ownmark.
constexpr int pipebit = 1;
constexpr int fsizebit = 2;

void takeback(int sig)
{
    if (!guarding || sigismember(&guarded, sig) != 1)
        return;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    const timespec zero{};
    sigtimedwait(&one, nullptr, &zero);
}

} // namespace

int ownmark()
{
    sigset_t pending;
    if (!guarding || sigpending(&pending) == -1)
        return 0;
    return (sigismember(&pending, SIGPIPE) == 1 ? pipebit : 0) | (sigismember(&pending, SIGXFSZ) == 1 ? fsizebit : 0);
}

void ownwrote(const result& r, int mark)
{
    if (r.code != RC_WRITE)
        return;
    // Standard signals do not queue: one sent from outside before the write
    // is the same pending signal as the write's, and must stay.
    if (r.err == EPIPE && (mark & pipebit) == 0)
        takeback(SIGPIPE);
    else if (r.err == EFBIG && (mark & fsizebit) == 0)
        takeback(SIGXFSZ);
}
