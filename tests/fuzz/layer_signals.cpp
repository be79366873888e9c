// The process's signals as the layer keeps them: the dispositions farvik
// sets, the mask, what is pending. A signal arrives only where the script
// says so; what it does then follows the kernel's rules.

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <ctime>

#include "layer.h"
#include "layer_calls.h"
#include "relay/signals.h"

extern "C" {
int __real_sigaction(int sig, const struct sigaction* act, struct sigaction* old);
int __real_sigprocmask(int how, const sigset_t* set, sigset_t* old);
int __real_sigpending(sigset_t* set);
int __real_sigtimedwait(const sigset_t* set, siginfo_t* info, const timespec* timeout);
int __real_raise(int sig);
[[noreturn]] void __real__exit(int status);
}

namespace layer {

namespace {

// The default action of `sig` ends the process: farvik must have given its
// modes back first, which it does only in main's ending.
[[noreturn]] void die(int sig)
{
    if (w.where != stage::ending || w.death == nullptr)
        fail("signal %d ends farvik by its default action before main's ending: no mode is given back", sig);
    w.died = sig;
    logcall("farvik dies by signal %d", sig);
    std::longjmp(*w.death, 1);
}

bool deliver(int sig)
{
    sigdelset(&w.sig.pending, sig);
    const struct sigaction& a = w.sig.act[sig];
    if (a.sa_handler == SIG_IGN)
        return false;
    if (a.sa_handler == SIG_DFL) {
        if (sig == SIGCONT)
            return false;
        // Before farvik guards its signals (an init phase that failed
        // first) one still ends it.
        sigaddset(w.where == stage::ending ? &w.sig.late : &w.sig.early, sig);
        die(sig);
    }
    if ((a.sa_flags & SA_SIGINFO) != 0)
        fail("a handler for signal %d that takes siginfo", sig);
    if (sig != SIGCONT)
        w.sig.caught = sig;
    logcall("the handler of signal %d runs", sig);
    a.sa_handler(sig);
    return true;
}

sigset_t without(const sigset_t& mask)
{
    sigset_t m = mask;
    sigdelset(&m, SIGKILL);
    sigdelset(&m, SIGSTOP);
    return m;
}

} // namespace

int arrivalsignal(int index)
{
    switch (index) {
    case 0: return SIGTERM;
    case 1: return SIGHUP;
    case 2: return SIGINT;
    case 3: return SIGPIPE;
    case 4: return SIGUSR1;
    case 5: return SIGRTMIN + 1;
    default: return SIGCONT;
    }
}

bool guarded(int sig)
{
    if (sig <= 0 || sig >= NSIG || sig == SIGCONT)
        return false;
    const auto h = w.sig.act[sig].sa_handler;
    return h != SIG_DFL && h != SIG_IGN;
}

bool arrive(int sig, const sigset_t& mask)
{
    // An ignored signal is dropped when it is sent, unless it is blocked.
    if (w.sig.act[sig].sa_handler == SIG_IGN && sigismember(&mask, sig) == 0)
        return false;
    if (guarded(sig))
        sigaddset(w.where == stage::ending ? &w.sig.late : &w.sig.early, sig);
    if (sigismember(&mask, sig) == 1) {
        sigaddset(&w.sig.pending, sig);
        return false;
    }
    return deliver(sig);
}

void generate(int sig) { arrive(sig, w.sig.mask); }

bool deliverable(const sigset_t& mask)
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&w.sig.pending, sig) == 1 && sigismember(&mask, sig) == 0 &&
            w.sig.act[sig].sa_handler != SIG_IGN && !(sig == SIGCONT && w.sig.act[sig].sa_handler == SIG_DFL))
            return true;
    return false;
}

bool deliverpending(const sigset_t& mask)
{
    bool ran = false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&w.sig.pending, sig) == 1 && sigismember(&mask, sig) == 0)
            ran = deliver(sig) || ran;
    return ran;
}

void freshsignals()
{
    // farvik's handler notes the signal it is given: given 0, it notes none.
    // An init phase that failed before it guarded the signals (the capture's
    // open) installed none this run: the last one seen still clears.
    static void (*handler)(int) = nullptr;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (guarded(sig)) {
            handler = w.sig.act[sig].sa_handler;
            break;
        }
    }
    if (handler != nullptr)
        handler(0);
    continued();
    if (caughtsignal() != 0 || continued())
        fail("a signal from the last run is still noted");
}

} // namespace layer

using namespace layer;

extern "C" {

int __wrap_sigaction(int sig, const struct sigaction* act, struct sigaction* old)
{
    if (!activenow())
        return __real_sigaction(sig, act, old);
    if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP) {
        errno = EINVAL;
        return -1;
    }
    if (old != nullptr)
        *old = w.sig.act[sig];
    if (act != nullptr) {
        const bool ignoredbefore = w.sig.act[sig].sa_handler == SIG_IGN;
        const bool handles = act->sa_handler != SIG_IGN && act->sa_handler != SIG_DFL;
        if (handles && ignoredbefore)
            fail("a handler for signal %d, which was ignored when farvik started", sig);
        if (handles && sigismember(&w.sig.startmask, sig) == 1)
            fail("a handler for signal %d, which was blocked when farvik started", sig);
        w.sig.act[sig] = *act;
    }
    return 0;
}

int __wrap_sigprocmask(int how, const sigset_t* set, sigset_t* old)
{
    if (!activenow())
        return __real_sigprocmask(how, set, old);
    if (old != nullptr)
        *old = w.sig.mask;
    if (set == nullptr)
        return 0;
    sigset_t m = w.sig.mask;
    switch (how) {
    case SIG_SETMASK: m = *set; break;
    case SIG_BLOCK:
        for (int sig = 1; sig < NSIG; ++sig)
            if (sigismember(set, sig) == 1)
                sigaddset(&m, sig);
        break;
    case SIG_UNBLOCK:
        for (int sig = 1; sig < NSIG; ++sig)
            if (sigismember(set, sig) == 1)
                sigdelset(&m, sig);
        break;
    default: errno = EINVAL; return -1;
    }
    w.sig.mask = without(m);
    // What the new mask lets in runs before the call returns.
    deliverpending(w.sig.mask);
    return 0;
}

int __wrap_sigpending(sigset_t* set)
{
    if (!activenow())
        return __real_sigpending(set);
    *set = w.sig.pending;
    return 0;
}

int __wrap_sigtimedwait(const sigset_t* set, siginfo_t* info, const timespec* timeout)
{
    if (!activenow())
        return __real_sigtimedwait(set, info, timeout);
    if (timeout == nullptr || timeout->tv_sec != 0 || timeout->tv_nsec != 0)
        fail("sigtimedwait that may wait");
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(set, sig) == 1 && sigismember(&w.sig.pending, sig) == 1) {
            sigdelset(&w.sig.pending, sig);
            capturetaken(sig);
            return sig;
        }
    }
    errno = EAGAIN;
    return -1;
}

int __wrap_raise(int sig)
{
    if (!activenow())
        return __real_raise(sig);
    if (w.where != stage::ending)
        fail("raise(%d) before main's ending", sig);
    arrive(sig, w.sig.mask);
    return 0;
}

void __wrap__exit(int status)
{
    if (activenow())
        fail("_exit(%d): the signal raised did not end farvik", status);
    __real__exit(status);
}

} // extern "C"
