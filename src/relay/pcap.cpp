#include "relay/pcap.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/settings.h"
#include "relay/fdpair.h"
#include "relay/output.h"
#include "relay/ownfd.h"
#include "relay/pcapfmt.h"
#include "relay/stopline.h"

namespace {

// One end of the conversation and how far it has sent.
struct side {
    tcpend at;
    std::uint32_t next;  // the sequence number of its next byte
    std::uint16_t ipid;
    bool fin;            // its FIN has gone
};

int pcfd = -1;
bool stopcut = false;  // the stop line went out cut on 2
bool over = false;     // a reset ended the conversation
output pcout{};
idleclock unbounded{0, 0, false};
idleclock* pcclock = &unbounded;
side local{};
side peer{};
timespec now{};

// The records waiting for the next write: heads formatted here, payloads
// where the caller holds them. A piece of 1 MiB is 17 segments: one write.
constexpr int maxheads = 32;
unsigned char filehead[pcapfileheadlen];
unsigned char heads[maxheads][pcapheadroom];
iovec iov[2 * maxheads + 1];
int nheads = 0;
int niov = 0;

void closefile()
{
    close(pcfd);
    pcfd = -1;
    nheads = 0;
    niov = 0;
}

// Stops the capture for good after `why`, with its line on 2: ok, or the
// ending signal that came while the file or the line waited for room.
result stop(const result& why)
{
    closefile();
    // The file, its record cut, takes no more; the run ends by the signal.
    if (why.code == RC_SIGNAL)
        return why;
    // The wait that ran out was the capture's: the relay's own limit starts
    // over.
    if (why.code == RC_TIMEOUT)
        moved(*pcclock);
    return stopline("pcap", why, stopcut);
}

// Writes the records that wait.
result flush()
{
    if (pcfd == -1 || niov == 0)
        return ok;
    const result r = sendownv(pcout, iov, niov, *pcclock);
    nheads = 0;
    niov = 0;
    return succeeded(r) ? ok : stop(r);
}

bool active() { return pcfd != -1 && !over; }

// Adds the record of one segment from `s` to `to`, acknowledging all `to`
// has sent; when all the heads are taken, what waits is written first.
result segment(side& s, const side& to, std::uint8_t flags, const void* payload, std::size_t len)
{
    if (nheads == maxheads) {
        const result r = flush();
        if (!succeeded(r))
            return r;
    }
    if (pcfd == -1)
        return ok;
    const pcapseg seg{&s.at, &to.at, s.next, to.next, flags, s.ipid++, now, payload, len};
    unsigned char* head = heads[nheads++];
    iov[niov++] = {head, pcaphead(head, seg)};
    if (len != 0)
        iov[niov++] = {const_cast<void*>(payload), len};
    s.next += static_cast<std::uint32_t>(len) + ((flags & (tcpsyn | tcpfin)) != 0 ? 1 : 0);
    return ok;
}

result data(side& s, const side& to, const void* bytes, std::size_t len)
{
    if (!active() || s.fin || len == 0)
        return ok;
    clock_gettime(CLOCK_REALTIME, &now);
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (len != 0) {
        const std::size_t take = std::min(len, pcapmaxpayload);
        const result r = segment(s, to, tcppsh | tcpack, p, take);
        if (!succeeded(r))
            return r;
        p += take;
        len -= take;
    }
    return flush();
}

result fin(side& s, side& to)
{
    if (!active() || s.fin)
        return ok;
    s.fin = true;
    clock_gettime(CLOCK_REALTIME, &now);
    result r = segment(s, to, tcpfin | tcpack, nullptr, 0);
    if (succeeded(r))
        r = segment(to, s, tcpack, nullptr, 0);
    return succeeded(r) ? flush() : r;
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

result pcapopen(const char* path)
{
    stopcut = false;
    over = false;
    nheads = 0;
    niov = 0;
    if (path == nullptr)
        return ok;
    int err = 0;
    const int fd = openown(path, O_TRUNC, err);
    if (fd == -1)
        return failwith(RC_CAPTURE, err);
    pcfd = fd;
    pcout = examine(fd);
    return ok;
}

bool pcapstopcut() { return stopcut; }

result pcapstart(idleclock& c)
{
    pcclock = &c;
    if (pcfd == -1)
        return ok;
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
    iov[niov++] = {filehead, pcapfilehead(filehead)};
    // The end with the higher port is the one that connected.
    side& opener = local.at.port > peer.at.port ? local : peer;
    side& taker = &opener == &local ? peer : local;
    segment(opener, taker, tcpsyn, nullptr, 0);
    segment(taker, opener, tcpsyn | tcpack, nullptr, 0);
    segment(opener, taker, tcpack, nullptr, 0);
    return flush();
}

result pcaplocal(const void* bytes, std::size_t len) { return data(local, peer, bytes, len); }

result pcappeer(const void* bytes, std::size_t len) { return data(peer, local, bytes, len); }

result pcappeerfin() { return fin(peer, local); }

result pcaplocalfin() { return fin(local, peer); }

result pcapreset()
{
    if (!active())
        return ok;
    clock_gettime(CLOCK_REALTIME, &now);
    over = true;
    const result r = segment(peer, local, tcprst | tcpack, nullptr, 0);
    return succeeded(r) ? flush() : r;
}

result pcapend()
{
    const result r = pcaplocalfin();
    if (pcfd != -1)
        closefile();
    return r;
}
