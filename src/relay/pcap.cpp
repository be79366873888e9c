#include "relay/pcap.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/settings.h"
#include "relay/fdpair.h"
#include "relay/output.h"
#include "relay/pcapfmt.h"
#include "relay/signals.h"

namespace {

// One end of the conversation and how far it has sent.
struct side {
    tcpend at;
    std::uint32_t next;  // the sequence number of its next byte
    std::uint16_t ipid;
    bool fin;            // its FIN has gone
};

int pcfd = -1;
bool stopcut = false;
bool over = false;  // a reset ended the conversation
output pcout{};
idleclock unbounded{0, 0};
idleclock* pcclock = &unbounded;
side local{};
side peer{};

// Two records of the largest payload: a write of a piece of 64 KiB, two
// segments, goes out in one write.
unsigned char buf[2 * pcaproom(pcapmaxpayload)];
std::size_t used = 0;
timespec now{};

// The file's descriptor stays clear of 0 to 7 and of the 8 and 9 that
// shells hand out.
int ownfd(int fd)
{
    constexpr int lowest = 10;
    if (fd == -1 || fd >= lowest)
        return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    const int err = errno;
    close(fd);
    errno = err;
    return high;
}

void closefile()
{
    close(pcfd);
    pcfd = -1;
    used = 0;
}

// A failed write to a broken pipe leaves SIGPIPE pending, one past the file
// size limit SIGXFSZ: for the capture neither may end farvik.
result putall(output& o, const void* p, std::size_t len, idleclock& c)
{
    std::uint64_t sent = 0;
    const result r = sendall(o, p, len, c, &sent);
    // Only a failed write raises either; a write that went is not held up
    // by looking.
    if (!succeeded(r)) {
        takeback(SIGPIPE);
        takeback(SIGXFSZ);
    }
    if (!succeeded(r) && o.fd == STDERR_FILENO && sent != 0)
        stopcut = true;
    return r;
}

void stop(const result& why)
{
    closefile();
    // An ending signal that came while the file waited ends the run at the
    // relay's next wait; the file, its record cut, takes no more.
    if (why.code == RC_SIGNAL)
        return;
    const int err = why.code == RC_TIMEOUT ? ETIMEDOUT : why.err;
    // The wait that ran out was the capture's: the relay's own limit starts
    // over.
    if (why.code == RC_TIMEOUT)
        moved(*pcclock);
    constexpr char lead[] = "farvik: pcap stopped: ";
    char line[256];
    const char* text = std::strerror(err);
    const std::size_t textlen = std::min(std::strlen(text), sizeof line - sizeof lead);
    std::memcpy(line, lead, sizeof lead - 1);
    std::copy_n(text, textlen, line + sizeof lead - 1);
    line[sizeof lead - 1 + textlen] = '\n';
    output errout = linesoutput(STDERR_FILENO);
    idleclock c = startclock(settings.idlems);
    putall(errout, line, sizeof lead + textlen, c);
}

bool flush()
{
    if (pcfd == -1)
        return false;
    const result r = putall(pcout, buf, used, *pcclock);
    used = 0;
    if (!succeeded(r))
        stop(r);
    return pcfd != -1;
}

bool active() { return pcfd != -1 && !over; }

// Adds the record of one segment from `s` to `to`, acknowledging all `to`
// has sent; a full buffer is written first.
bool segment(side& s, const side& to, std::uint8_t flags, const void* payload, std::size_t len)
{
    if (sizeof buf - used < pcaproom(len) && !flush())
        return false;
    const pcapseg seg{&s.at, &to.at, s.next, to.next, flags, s.ipid++, now, payload, len};
    used += pcaprecord(buf + used, seg);
    s.next += static_cast<std::uint32_t>(len) + ((flags & (tcpsyn | tcpfin)) != 0 ? 1 : 0);
    return true;
}

void data(side& s, const side& to, const void* bytes, std::size_t len)
{
    if (!active() || s.fin || len == 0)
        return;
    clock_gettime(CLOCK_REALTIME, &now);
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (len != 0) {
        const std::size_t take = std::min(len, pcapmaxpayload);
        if (!segment(s, to, tcppsh | tcpack, p, take))
            return;
        p += take;
        len -= take;
    }
    flush();
}

void fin(side& s, side& to)
{
    if (!active() || s.fin)
        return;
    s.fin = true;
    clock_gettime(CLOCK_REALTIME, &now);
    if (segment(s, to, tcpfin | tcpack, nullptr, 0) && segment(to, s, tcpack, nullptr, 0))
        flush();
}

// 6's own address and its peer's, when it is a connected TCP socket; an
// IPv4-mapped pair is taken as IPv4.
bool tcpends(tcpend& mine, tcpend& theirs)
{
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockopt(dstpair.in, SOL_SOCKET, SO_TYPE, &type, &tlen) == -1 || type != SOCK_STREAM)
        return false;
    sockaddr_storage a{};
    sockaddr_storage b{};
    socklen_t alen = sizeof a;
    socklen_t blen = sizeof b;
    if (getsockname(dstpair.in, reinterpret_cast<sockaddr*>(&a), &alen) == -1 ||
        getpeername(dstpair.in, reinterpret_cast<sockaddr*>(&b), &blen) == -1 || a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        for (auto [from, to] : {std::pair{&a, &mine}, std::pair{&b, &theirs}}) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(from);
            to->v6 = false;
            std::memcpy(to->addr, &in->sin_addr, 4);
            to->port = ntohs(in->sin_port);
        }
        return true;
    }
    if (a.ss_family != AF_INET6)
        return false;
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&a);
    const auto* b6 = reinterpret_cast<const sockaddr_in6*>(&b);
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr) && IN6_IS_ADDR_V4MAPPED(&b6->sin6_addr);
    for (auto [from, to] : {std::pair{a6, &mine}, std::pair{b6, &theirs}}) {
        to->v6 = !mapped;
        std::memcpy(to->addr, mapped ? from->sin6_addr.s6_addr + 12 : from->sin6_addr.s6_addr, mapped ? 4 : 16);
        to->port = ntohs(from->sin6_port);
    }
    return true;
}

} // namespace

rcode pcapopen(const char* path)
{
    stopcut = false;
    over = false;
    used = 0;
    if (path == nullptr)
        return RC_OK;
    const int fd = ownfd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd == -1)
        return RC_CAPTURE;
    // The open file is the capture's alone: its mode is nobody else's to
    // give back.
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK) == 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    pcfd = fd;
    pcout = examine(fd);
    return RC_OK;
}

bool pcapstopcut() { return stopcut; }

void pcapstart(idleclock& c)
{
    pcclock = &c;
    if (pcfd == -1)
        return;
    local = {{false, {127, 0, 0, 1}, 1}, 0, 0, false};
    peer = {{false, {127, 0, 0, 2}, 2}, 0, 0, false};
    tcpend mine{};
    tcpend theirs{};
    if (tcpends(mine, theirs)) {
        local.at = mine;
        peer.at = theirs;
    }
    clock_gettime(CLOCK_REALTIME, &now);
    // Initial sequence numbers that differ from run to run, as a kernel's do.
    const auto seed = static_cast<std::uint32_t>(now.tv_nsec) ^ static_cast<std::uint32_t>(now.tv_sec);
    local.next = seed * 2654435761U;
    peer.next = (seed ^ 0x5bd1e995U) * 2246822519U;
    local.ipid = static_cast<std::uint16_t>(seed);
    peer.ipid = static_cast<std::uint16_t>(seed >> 16);
    used = pcapfilehead(buf);
    // The end with the higher port is the one that connected.
    side& opener = local.at.port > peer.at.port ? local : peer;
    side& taker = &opener == &local ? peer : local;
    segment(opener, taker, tcpsyn, nullptr, 0);
    segment(taker, opener, tcpsyn | tcpack, nullptr, 0);
    segment(opener, taker, tcpack, nullptr, 0);
    flush();
}

void pcaplocal(const void* bytes, std::size_t len) { data(local, peer, bytes, len); }

void pcappeer(const void* bytes, std::size_t len) { data(peer, local, bytes, len); }

void pcappeerfin() { fin(peer, local); }

void pcaplocalfin() { fin(local, peer); }

void pcapreset()
{
    if (!active())
        return;
    clock_gettime(CLOCK_REALTIME, &now);
    if (segment(peer, local, tcprst | tcpack, nullptr, 0))
        flush();
    over = true;
}

void pcapend()
{
    pcaplocalfin();
    if (pcfd != -1)
        closefile();
}
