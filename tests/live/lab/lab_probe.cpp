/*
 * lab_probe: the lab's small UDP tools.
 *
 *   lab_probe echo PORT SECONDS
 *       answers every datagram to PORT with itself, for SECONDS
 *   lab_probe game ADDR PORT SECONDS [LPORT]
 *       a game's traffic: a 52-byte datagram every 20 ms that carries the
 *       classifier's signature of a game, each answered by the echo; prints
 *       "sent N answered N rtt_ms p50 X p99 Y max Z"
 *   lab_probe flood ADDR PORT SECONDS SIZE PORTS SRC...
 *       UDP datagrams of SIZE bytes at the IP layer, as fast as the box
 *       sends them, from each SRC address and each of PORTS local ports
 *       (one connection each) to ADDR:PORT, taking the connections in
 *       turn a burst each; prints "sent N". The local ports are 20000 and
 *       up, or from P up for a SRC written ADDR:P (several floods from one
 *       address).
 *   lab_probe frames IFACE MAC ADDR PORT SECONDS SIZE PORTS SRC...
 *       the same datagrams as flood, written whole to IFACE as Ethernet
 *       frames for MAC (the router's port) through a packet socket that
 *       skips the qdisc: the box pays for the frames and nothing of its
 *       own UDP and IP output, so a sender CPU's time goes to the router's
 *       work on them; prints "sent N"
 *   lab_probe spray6 ADDR PORT SECONDS PREFIX COUNT RATE
 *       a host inventing IPv6 addresses: RATE datagrams a second to
 *       [ADDR]:PORT, each from the next of COUNT addresses PREFIX::1, ::2
 *       and on (sent with IPV6_FREEBIND: none is configured), in turn
 *       for SECONDS; prints "sent N from M addresses"
 */
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

// Measures UDP round trips from one of two ends, which main picks by argument count and first
// word. The game end writes a sequence number into each datagram and keeps its send time in a
// vector at that index; the echo end returns the bytes unchanged, so the number alone finds the
// send time again. Both ends are single-threaded, and their polls are short so that a silent
// socket can't keep them past their end time. The echo must be bound before the game starts, or
// the first datagrams count as sent and stay unanswered.
double now_ms()
{
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int echo(int port, int seconds)
{
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
                perror("lab_probe echo");
                return 1;
        }
        double end = now_ms() + seconds * 1e3;
        char buf[2048];
        while (now_ms() < end) {
                struct pollfd p = {fd, POLLIN, 0};
                // The 200 ms limit brings the loop back to the clock when nothing arrives.
                if (poll(&p, 1, 200) <= 0)
                        continue;
                struct sockaddr_in from;
                socklen_t fl = sizeof(from);
                ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl);
                if (n > 0)
                        sendto(fd, buf, (size_t)n, 0, (struct sockaddr *)&from, fl);
        }
        return 0;
}

int game(const char *addr, int port, int seconds, int lport)
{
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in local = {}, to = {};
        local.sin_family = AF_INET;
        local.sin_port = htons((uint16_t)lport);
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)port);
        if (fd < 0 || inet_pton(AF_INET, addr, &to.sin_addr) != 1 ||
            bind(fd, (struct sockaddr *)&local, sizeof(local)) < 0) {
                perror("lab_probe game");
                return 1;
        }
        /* The signature: 52 bytes, bytes 43..47 = 02 00 00 00 02; a sequence number up front. */
        unsigned char pkt[52] = {};
        pkt[43] = 0x02;
        pkt[47] = 0x02;
        std::vector<double> sent_at, rtt;
        double start = now_ms(), next = start;
        unsigned seq = 0;
        while (now_ms() < start + seconds * 1e3 + 500) {
                double t = now_ms();
                // The schedule moves on from its own last slot and not from the actual send time,
                // so a late wake-up is made good by quicker sends: 10 seconds give slots 0, 20 ...
                // 9980 ms, 500 datagrams.
                if (t >= next && t < start + seconds * 1e3) {
                        memcpy(pkt, &seq, sizeof(seq));
                        sendto(fd, pkt, sizeof(pkt), 0, (struct sockaddr *)&to, sizeof(to));
                        sent_at.push_back(t);
                        seq++;
                        next += 20;
                }
                struct pollfd p = {fd, POLLIN, 0};
                // At least 1 ms, because a negative timeout would make poll wait forever once the
                // last slot is past.
                int wait = (int)std::max(1.0, next - now_ms());
                if (poll(&p, 1, std::min(wait, 20)) <= 0)
                        continue;
                unsigned char buf[2048];
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                unsigned got;
                if (n < (ssize_t)sizeof(got))
                        continue;
                memcpy(&got, buf, sizeof(got));
                // Guards the index: a stray datagram whose number has not been sent yet is
                // ignored.
                if (got < sent_at.size())
                        rtt.push_back(now_ms() - sent_at[got]);
        }
        std::sort(rtt.begin(), rtt.end());
        auto pct = [&](double q) {
                // With 150 answers p50 reads index 75 and p99 index 148; the clamp keeps the index
                // inside the vector, and -1 marks a run without answers.
                return rtt.empty() ? -1.0 : rtt[std::min(rtt.size() - 1, (size_t)(q * rtt.size()))];
        };
        printf("sent %zu answered %zu rtt_ms p50 %.2f p99 %.2f max %.2f\n", sent_at.size(),
               rtt.size(), pct(0.5), pct(0.99), rtt.empty() ? -1.0 : rtt.back());
        return 0;
}

/*
 * One sendmmsg per connection and turn: a burst of a few datagrams, so
 * the router sees the hosts interleaved as it would at a busy LAN port,
 * and the sender pays one system call per burst rather than per packet.
 */
int flood(const char *addr, int port, int seconds, int size, int ports, char **srcs, int nsrc)
{
        constexpr unsigned burst = 8;
        if (size < 28 || size > 1500 || ports < 1) {
                fprintf(stderr, "lab_probe flood: SIZE 28..1500, PORTS at least 1\n");
                return 2;
        }
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)port);
        if (inet_pton(AF_INET, addr, &to.sin_addr) != 1) {
                fprintf(stderr, "lab_probe flood: bad address %s\n", addr);
                return 2;
        }
        std::vector<int> fds;
        for (int i = 0; i < nsrc; i++)
                for (int p = 0; p < ports; p++) {
                        int fd = socket(AF_INET, SOCK_DGRAM, 0);
                        std::string src = srcs[i];
                        int first = 20000;
                        size_t colon = src.find(':');
                        if (colon != std::string::npos) {
                                first = atoi(src.c_str() + colon + 1);
                                src.resize(colon);
                        }
                        struct sockaddr_in local = {};
                        local.sin_family = AF_INET;
                        local.sin_port = htons((uint16_t)(first + p));
                        if (fd < 0 || inet_pton(AF_INET, src.c_str(), &local.sin_addr) != 1 ||
                            bind(fd, (struct sockaddr *)&local, sizeof(local)) < 0 ||
                            connect(fd, (struct sockaddr *)&to, sizeof(to)) < 0) {
                                perror("lab_probe flood");
                                return 1;
                        }
                        fds.push_back(fd);
                }
        std::vector<unsigned char> payload((size_t)size - 28, 0x5a);
        struct iovec iov = {payload.data(), payload.size()};
        struct mmsghdr msgs[burst] = {};
        for (auto &m : msgs) {
                m.msg_hdr.msg_iov = &iov;
                m.msg_hdr.msg_iovlen = 1;
        }
        unsigned long long sent = 0;
        double end = now_ms() + seconds * 1e3;
        while (now_ms() < end)
                for (int fd : fds) {
                        int n = sendmmsg(fd, msgs, burst, 0);
                        if (n > 0)
                                sent += (unsigned)n;
                }
        printf("sent %llu\n", sent);
        return 0;
}

/* The Internet checksum of a header. */
uint16_t ip_checksum(const unsigned char *p, size_t len)
{
        uint32_t sum = 0;
        for (size_t i = 0; i + 1 < len; i += 2)
                sum += (uint32_t)(p[i] << 8 | p[i + 1]);
        while (sum >> 16)
                sum = (sum & 0xffff) + (sum >> 16);
        return (uint16_t)~sum;
}

/* flood's datagrams as whole frames on IFACE: one frame a connection, a burst of each in turn. */
int frames(const char *ifname, const char *mac, const char *addr, int port, int seconds, int size,
           int ports, char **srcs, int nsrc)
{
        constexpr unsigned burst = 8;
        unsigned char dst[6];
        struct in_addr to;
        if (size < 28 || size > 1500 || ports < 1 ||
            sscanf(mac, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &dst[0], &dst[1], &dst[2], &dst[3],
                   &dst[4], &dst[5]) != 6 ||
            inet_pton(AF_INET, addr, &to) != 1) {
                fprintf(stderr, "lab_probe frames: MAC, ADDR, SIZE 28..1500, PORTS at least 1\n");
                return 2;
        }
        int fd = socket(AF_PACKET, SOCK_RAW, 0);
        struct ifreq ifr = {};
        snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
        int one = 1;
        if (fd < 0 || ioctl(fd, SIOCGIFHWADDR, &ifr) < 0 ||
            setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof(one)) < 0) {
                perror("lab_probe frames");
                return 1;
        }
        struct sockaddr_ll ll = {};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_IP);
        ll.sll_ifindex = (int)if_nametoindex(ifname);
        ll.sll_halen = 6;
        memcpy(ll.sll_addr, dst, 6);
        std::vector<std::vector<unsigned char>> made;
        for (int i = 0; i < nsrc; i++)
                for (int p = 0; p < ports; p++) {
                        struct in_addr from;
                        if (inet_pton(AF_INET, srcs[i], &from) != 1) {
                                fprintf(stderr, "lab_probe frames: bad address %s\n", srcs[i]);
                                return 2;
                        }
                        std::vector<unsigned char> f(14 + (size_t)size, 0x5a);
                        memcpy(&f[0], dst, 6);
                        memcpy(&f[6], ifr.ifr_hwaddr.sa_data, 6);
                        f[12] = 0x08, f[13] = 0x00;
                        unsigned char *ip = &f[14];
                        memset(ip, 0, 28);
                        ip[0] = 0x45, ip[2] = (unsigned char)(size >> 8),
                        ip[3] = (unsigned char)size;
                        ip[8] = 64, ip[9] = IPPROTO_UDP;
                        memcpy(ip + 12, &from, 4);
                        memcpy(ip + 16, &to, 4);
                        uint16_t c = ip_checksum(ip, 20);
                        ip[10] = (unsigned char)(c >> 8), ip[11] = (unsigned char)c;
                        unsigned char *udp = ip + 20;
                        int sport = 20000 + p, ulen = size - 20;
                        udp[0] = (unsigned char)(sport >> 8), udp[1] = (unsigned char)sport;
                        udp[2] = (unsigned char)(port >> 8), udp[3] = (unsigned char)port;
                        udp[4] = (unsigned char)(ulen >> 8), udp[5] = (unsigned char)ulen;
                        made.push_back(std::move(f)); /* UDP checksum 0: none, as IPv4 allows */
                }
        std::vector<struct iovec> iov(made.size());
        std::vector<struct mmsghdr> msgs(made.size() * burst);
        for (size_t f = 0; f < made.size(); f++) {
                iov[f] = {made[f].data(), made[f].size()};
                for (unsigned b = 0; b < burst; b++) {
                        struct msghdr &h = msgs[f * burst + b].msg_hdr;
                        h.msg_name = &ll;
                        h.msg_namelen = sizeof(ll);
                        h.msg_iov = &iov[f];
                        h.msg_iovlen = 1;
                }
        }
        unsigned long long sent = 0;
        double end = now_ms() + seconds * 1e3;
        while (now_ms() < end)
                for (size_t f = 0; f < made.size(); f++) {
                        int n = sendmmsg(fd, &msgs[f * burst], burst, 0);
                        if (n > 0)
                                sent += (unsigned)n;
                }
        printf("sent %llu\n", sent);
        return 0;
}

#ifndef IPV6_FREEBIND
#define IPV6_FREEBIND 78
#endif

int spray6(const char *addr, int port, int seconds, const char *prefix, int count, int rate)
{
        struct sockaddr_in6 to = {}, base = {};
        to.sin6_family = base.sin6_family = AF_INET6;
        to.sin6_port = htons((uint16_t)port);
        if (count < 1 || count > 1 << 24 || rate < 1 ||
            inet_pton(AF_INET6, addr, &to.sin6_addr) != 1 ||
            inet_pton(AF_INET6, prefix, &base.sin6_addr) != 1) {
                fprintf(stderr, "lab_probe spray6: bad address, COUNT 1..2^24 or RATE\n");
                return 2;
        }
        unsigned long long sent = 0;
        int made = 0;
        unsigned char payload[32] = {0x5a};
        double start = now_ms(), end = start + seconds * 1e3;
        for (unsigned long long k = 0; now_ms() < end; k++) {
                double due = start + k * 1e3 / rate;
                while (now_ms() < due)
                        ;
                int n = (int)(k % (unsigned)count) + 1;
                struct sockaddr_in6 local = base;
                local.sin6_addr.s6_addr[13] = (unsigned char)(n >> 16);
                local.sin6_addr.s6_addr[14] = (unsigned char)(n >> 8);
                local.sin6_addr.s6_addr[15] = (unsigned char)n;
                int fd = socket(AF_INET6, SOCK_DGRAM, 0);
                int one = 1;
                if (fd < 0 || setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof(one)) < 0 ||
                    bind(fd, (struct sockaddr *)&local, sizeof(local)) < 0) {
                        perror("lab_probe spray6");
                        if (fd >= 0)
                                close(fd);
                        return 1;
                }
                if (sendto(fd, payload, sizeof(payload), 0, (struct sockaddr *)&to, sizeof(to)) > 0)
                        sent++;
                close(fd);
                made = std::max(made, n);
        }
        printf("sent %llu from %d addresses\n", sent, made);
        return 0;
}

} // namespace

int main(int argc, char **argv)
{
        if (argc == 4 && !strcmp(argv[1], "echo"))
                return echo(atoi(argv[2]), atoi(argv[3]));
        if ((argc == 5 || argc == 6) && !strcmp(argv[1], "game"))
                return game(argv[2], atoi(argv[3]), atoi(argv[4]), argc == 6 ? atoi(argv[5]) : 0);
        if (argc >= 8 && !strcmp(argv[1], "flood"))
                return flood(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]),
                             argv + 7, argc - 7);
        if (argc >= 10 && !strcmp(argv[1], "frames"))
                return frames(argv[2], argv[3], argv[4], atoi(argv[5]), atoi(argv[6]),
                              atoi(argv[7]), atoi(argv[8]), argv + 9, argc - 9);
        if (argc == 8 && !strcmp(argv[1], "spray6"))
                return spray6(argv[2], atoi(argv[3]), atoi(argv[4]), argv[5], atoi(argv[6]),
                              atoi(argv[7]));
        fprintf(stderr, "usage: lab_probe echo PORT SECONDS | game ADDR PORT SECONDS [LPORT] | "
                        "flood ADDR PORT SECONDS SIZE PORTS SRC... | "
                        "frames IFACE MAC ADDR PORT SECONDS SIZE PORTS SRC... | "
                        "spray6 ADDR PORT SECONDS PREFIX COUNT RATE\n");
        return 2;
}
