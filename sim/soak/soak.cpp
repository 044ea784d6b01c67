/*
 * The chaos soak: a seeded run of the router under hostile traffic,
 * careless administrators, base-module frees at any moment and memory that
 * runs out, with the engine's invariants and the packet ledger checked
 * after every jiffy.
 *
 * Everything random comes from one generator seeded by --seed, and time is
 * virtual, so a run is the same every time up to any jiffy: a finding
 * prints the seed and the jiffy, and the same command replays it. A crash
 * (an internal error of the engine, a sanitizer report) prints them too.
 *
 * Each jiffy runs one event that checks the state the previous jiffy left,
 * then sends traffic, maybe frees base-module records, maybe changes the
 * allocation-failure regime and maybe runs one control action. The clock
 * starts so that jiffies wraps halfway through the run (five minutes in
 * for runs of ten minutes or more, as Linux starts it), so every run meets
 * the wrap; traffic also arrives while a stop request waits for its grace
 * periods, where it meets an engine that is stopping. A control
 * action may wait (a stop request lets time run until the engine drains):
 * the jiffies that pass inside it run the same event, with traffic, frees
 * and checks but no second control action, since one process at a time
 * holds the control plane here.
 */
#include "sim/soak/soak.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "kernel/bh.h"
#include "kernel/misc.h"
#include "kernel/netfilter.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/skbuff.h"
#include "kernel/slab.h"
#include "kernel/time.h"
#include "kernel/vfs.h"
#include "kmbase/conntrack.h"
#include "kmbase/kmbase.h"
#include "sim/soak/ledger.h"
#include "sim/soak/walker.h"
#include "sim/world/sim.h"
#include "sim/world/world.h"
#include "zet/tbq.h"

/* A sanitizer report ends the run through abort, so the soak's own line follows it. */
extern "C" const char *__asan_default_options()
{
        return "abort_on_error=1";
}
extern "C" const char *__ubsan_default_options()
{
        return "abort_on_error=1:print_stacktrace=1";
}

namespace sim
{

namespace
{

/* ---- Randomness: splitmix64, one stream for the whole run. ---- */

struct rng {
        // Each draw moves this one state on, so adding, removing or reordering a draw anywhere
        // changes the rest of the run for a given seed.
        u64 state;

        u64 next()
        {
                u64 z = (state += 0x9e3779b97f4a7c15ull);
                z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
                z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
                return z ^ (z >> 31);
        }
        /* 0 .. n-1 */
        u32 below(u32 n)
        {
                // For n == 0 the answer is 0 and no draw is taken.
                return n ? (u32)(next() % n) : 0;
        }
        /* lo .. hi */
        u32 range(u32 lo, u32 hi)
        {
                // lo must not be above hi, because the unsigned difference would wrap. range(1, 4)
                // is 1 + below(4), so both ends can come up.
                return lo + below(hi - lo + 1);
        }
        bool permille(u32 p)
        {
                // Takes a draw whatever p is: 0 is false for all draws, 1000 true for all.
                return below(1000) < p;
        }
        template <typename T>
        const T &pick(const std::vector<T> &v)
        {
                // v must not be empty, since index 0 is read even then. The result refers into v,
                // so when v is a temporary the value has to be used or copied within the same
                // statement.
                return v[below((u32)v.size())];
        }
};

/* ---- What a crash prints: kept current every jiffy. ---- */

char crash_line[160];

// Uses write() on a line that was formatted beforehand, because stdio and allocation are not
// allowed in a signal handler. The default action is then restored and the signal raised again, so
// the process still ends with the status of the original signal.
void on_fatal_signal(int sig)
{
        ssize_t n = write(2, crash_line, strlen(crash_line));
        (void)n;
        signal(sig, SIG_DFL);
        raise(sig);
}

/* ---- The run. ---- */

struct soak_options {
        u64 seed = 1;
        u32 seconds = 60; /* virtual seconds */
        double wall = 0;  /* stop earlier after this many wall seconds; 0 none */
        u32 hosts = 300;
        u32 conns = 3000;
        u32 actions = 15; /* per-mille chance of a control action each jiffy */
        bool quiet = false;
};

/* How a connection's payloads look: chosen once per connection. */
enum payload_kind {
        // PAY_KINDS has to stay last: the kinds are drawn with below(PAY_KINDS), and a kind placed
        // after it would not come up.
        PAY_ZERO,
        PAY_RANDOM,
        PAY_HTTP_RESPONSE,
        PAY_HTTP_GET,
        PAY_TLS,
        PAY_UDP_GAME,
        PAY_UDP_VIDEO,
        PAY_UDP_CHAT,
        PAY_KINDS,
};

struct conn_info {
        world_conn *c;
        // 500 means a burst in about half of the jiffies, 5 one in about two hundred. 0 leaves the
        // connection idle.
        u32 activity; /* per-mille chance per jiffy of a burst */
        u32 burst;    /* largest burst */
        payload_kind pay;
        // An index into hosts_, as the entries of host_info::conns are indexes into conns_. Both
        // vectors are filled once by build_world() and not reordered afterwards.
        u32 host;
};

struct host_info {
        u32 ip; /* network order */
        u8 mac[6];
        std::vector<u32> conns;
};

/* Counters for the report. */
struct soak_counts {
        // Also the run's own clock, through elapsed(). tick() raises it once for each jiffy until
        // the run is done.
        u64 jiffies = 0;
        u64 packets = 0;   /* handed to the router */
        u64 malformed = 0; /* of those, built broken */
        std::map<std::string, u64> actions;
        u64 conn_frees = 0, user_frees = 0, flushes = 0;
        u64 failure_windows = 0, exact_failures = 0;
        u64 fragmented = 0;     /* datagrams sent in fragments */
        u64 while_stopping = 0; /* packets that arrived while a stop request waited */
        u64 wrapped_at = 0;     /* the jiffy of the run at which jiffies wrapped; 0 not yet */
        u64 swaps_full_drained = 0, swaps_full_kept = 0;
        u64 stops = 0, stops_failed = 0;
        u64 loads = 0, load_failures = 0, unloads = 0;
        u64 walks = 0;
};

// run() boots the simulated kernel, installs the ledger, builds the world, loads the engine and
// schedules tick(). From then on step() advances time until tick() sets done_. tick() first checks
// what was left behind, then calls traffic(), base_frees() and allocation_chaos(), and perhaps
// load() or control_action(). A finding ends the process in report_findings(), so the code after a
// check may rely on it having passed. The closing part of run() unloads the engine and compares
// the live counts with those taken at the start.
class soak
{
      public:
        // Multiplying by an odd number loses nothing modulo 2^64, so different seeds give
        // different states. Seed 0 starts at state 1.
        explicit soak(const soak_options &o) : opt_(o), rnd_{o.seed * 0x2545f4914f6cdd1dull + 1} {}
        int run();

      private:
        /* Per jiffy. */
        void tick();
        void check_now(const char *when);
        [[noreturn]] void report_findings(const std::vector<std::string> &f, const char *when);

        /* Traffic. */
        void build_world();
        void traffic();
        std::vector<u8> payload_for(const conn_info &ci, u32 dir, u32 max);
        void send_malformed();
        void send_fragmented();
        void forward_built(struct sk_buff *skb, const world_conn &c, bool up);
        static void during_grace_period(void *ctx);

        /* Chaos. */
        void base_frees();
        void allocation_chaos();
        void control_action();
        void act(const std::string &kind, const std::function<void()> &fn);
        long write(const std::string &path, const std::string &text);
        void load();
        void unload();

        /* Documents. */
        std::string rate_text();
        std::string ip_text(u32 host_order);
        std::string range_text();
        std::string rule_doc(u32 n);
        std::string group_doc(bool with_rules);
        std::string bad_group_doc();
        std::string single_doc();
        std::string mac_text(const u8 *mac);

        u32 elapsed() const
        {
                // Counts from 0 at the start of the run, unlike the kernel's jiffies, which start
                // shortly before their wrap. Compare it with end_jiffy_, not with reload_at_ or
                // failure_until_.
                return (u32)counts_.jiffies;
        }

        soak_options opt_;
        rng rnd_;
        std::unique_ptr<ledger> books_;
        std::vector<host_info> hosts_;
        std::vector<conn_info> conns_;
        soak_counts counts_;
        u32 end_jiffy_ = 0;
        bool done_ = false;
        bool in_control_ = false;
        // In kernel jiffies, so it must be compared with time_after_eq(), which still works when
        // the wrap lies between the two values. The same goes for failure_until_.
        u32 reload_at_ = 0;
        bool reload_pending_ = false;
        u32 failure_until_ = 0;
        bool failing_ = false;
        // Set once, since the device is not registered again and a second removal must not happen.
        bool wan_gone_ = false;
        bool bulk_phase_ = false;
        u64 malformed_serial_ = 0;
        // Live allocations and live packets before the ledger, the world and the engine exist. The
        // end of the run must come back to both numbers.
        long alloc_base_ = 0, skb_base_ = 0;
        u64 load_allocs_ = 12; /* allocations a load asks for, measured at the first */
        u32 last_jiffies_ = 0;
        std::chrono::steady_clock::time_point wall_start_;
};

/* ---- The world: hosts on the LAN, connections to the internet. ---- */

void soak::build_world()
{
        // Puts 250 hosts in each /24: host 0 has last octet 2 and host 249 has 251, both with
        // third octet 1, and host 250 starts again at 2 with third octet 2.
        for (u32 i = 0; i < opt_.hosts; i++) {
                host_info h;
                u32 ip = (192u << 24) | (168u << 16) | ((1 + i / 250) << 8) | (2 + i % 250);
                h.ip = htonl(ip);
                // The index fills the last three bytes, so the addresses differ between hosts. The
                // first byte, 0x02, marks a locally administered unicast address.
                u8 mac[6] = {0x02, 0x00, 0x00, (u8)(i >> 16), (u8)(i >> 8), (u8)i};
                memcpy(h.mac, mac, 6);
                std::string err = world_add_host("h" + std::to_string(i), h.ip, h.mac);
                if (!err.empty()) {
                        std::cerr << "soak: " << err << "\n";
                        // Status 2 stands for a run that could not be set up; a finding ends with
                        // 1.
                        std::exit(2);
                }
                hosts_.push_back(h);
        }
        static const u16 tcp_ports[] = {80, 443, 4443, 14000, 20256, 8080, 22, 25};
        static const u8 other_protos[] = {41, 50, 132, 255, 0};
        for (u32 i = 0; i < opt_.conns; i++) {
                conn_info ci{};
                ci.host = rnd_.below((u32)hosts_.size());
                u32 p = rnd_.below(100);
                // Of a hundred connections about 50 are TCP, 35 UDP, 7 ICMP, 5 GRE and 3 one of
                // the rarer protocols.
                u8 proto = p < 50   ? IPPROTO_TCP
                           : p < 85 ? IPPROTO_UDP
                           : p < 92 ? IPPROTO_ICMP
                           : p < 97 ? IPPROTO_GRE
                                    : other_protos[rnd_.below(sizeof(other_protos))];
                u16 lport = (u16)rnd_.range(1024, 65535), rport = (u16)rnd_.range(1, 65535);
                if (proto == IPPROTO_TCP && rnd_.permille(700))
                        rport = tcp_ports[rnd_.below(ARRAY_SIZE(tcp_ports))];
                if (proto == IPPROTO_UDP && rnd_.permille(150)) {
                        /* P2P clients: a few shared local ports with many connections. */
                        static const u16 p2p_ports[] = {12345, 15000, 6881};
                        lport = p2p_ports[rnd_.below(3)];
                }
                // Protocols without ports carry 0, which send_malformed() later takes as the sign
                // not to write any.
                if (proto != IPPROTO_TCP && proto != IPPROTO_UDP)
                        lport = rport = 0;
                // The second octet of the base is 0, so the XOR sets it to a random 0 to 63. Both
                // operands are in network order, which keeps the octets lined up.
                u32 raddr = htonl((203u << 24) | (0u << 16) | (113u << 8) | rnd_.range(1, 254)) ^
                            htonl(rnd_.below(64) << 16);
                u32 m = rnd_.below(100);
                // The values 1, 2, 3 and 4 get about 60, 25, 10 and 5 connections in a hundred. 4
                // is the one control_action() may take away.
                u32 wan = m < 60 ? 1 : m < 85 ? 2 : m < 95 ? 3 : 4;
                std::string name = "c" + std::to_string(i);
                std::string err = world_add_conn(name, "h" + std::to_string(ci.host), proto, lport,
                                                 raddr, rport, wan);
                if (!err.empty()) {
                        std::cerr << "soak: " << err << "\n";
                        std::exit(2);
                }
                ci.c = world_find_conn(name);
                u32 a = rnd_.below(100);
                // Five in a hundred are busy, twenty moderate and the rest nearly silent. This
                // holds until jiffy 1000, when traffic() draws new values.
                ci.activity = a < 5 ? 500 : a < 25 ? 50 : 5;
                ci.burst = a < 5 ? 8 : 3;
                ci.pay = (payload_kind)rnd_.below(PAY_KINDS);
                hosts_[ci.host].conns.push_back(i);
                conns_.push_back(ci);
        }
}

// Returns the first payload bytes, cut to max; a max of 0 gives an empty vector. The draws for the
// kind and its contents are taken even when everything is cut away, so the length asked for does
// not shift the draws that follow, except for random payloads, whose size is itself drawn from
// max.
std::vector<u8> soak::payload_for(const conn_info &ci, u32 dir, u32 max)
{
        std::vector<u8> p;
        auto text = [&](const std::string &s) { p.assign(s.begin(), s.end()); };
        // One payload in ten ignores the connection's own kind, so a connection can look like
        // something else in the middle of its life.
        payload_kind kind = rnd_.permille(100) ? (payload_kind)rnd_.below(PAY_KINDS) : ci.pay;
        /* Downloads in a bulk phase carry nothing a matcher would class. */
        if (bulk_phase_ && ci.c->proto == IPPROTO_TCP)
                kind = rnd_.below(2) ? PAY_RANDOM : PAY_ZERO;
        else if (bulk_phase_ && kind == PAY_UDP_VIDEO && ci.activity != 300)
                kind = PAY_ZERO;
        switch (kind) {
        case PAY_ZERO:
                break;
        case PAY_RANDOM: {
                // With max 10 this is below(11), so 0 to 10 bytes; from 64 upwards it is
                // below(65), so at most 64.
                u32 n = rnd_.below(max < 64 ? max + 1 : 65);
                for (u32 i = 0; i < n; i++)
                        p.push_back((u8)rnd_.next());
                break;
        }
        case PAY_HTTP_RESPONSE: {
                static const std::vector<std::string> types = {"video/mp4",
                                                               "text/html",
                                                               "application/octet-stream",
                                                               "image/png",
                                                               "application/javascript",
                                                               "audio/x"};
                static const std::vector<std::string> lens = {"12", "1234567", "123456789", "",
                                                              "99999"};
                text("HTTP/1.1 200 OK\r\nContent-Type: " + rnd_.pick(types) +
                     "\r\nContent-Length: " + rnd_.pick(lens) + "\r\n\r\n");
                break;
        }
        case PAY_HTTP_GET: {
                static const std::vector<std::string> paths = {"/a.mp4", "/index.html", "/x.flv",
                                                               "/b.f4v?x=1", "/"};
                text("GET " + rnd_.pick(paths) + " HTTP/1.1\r\nHost: example.com\r\n\r\n");
                break;
        }
        case PAY_TLS: {
                static const std::vector<std::string> names = {"v.video.qq.com", "example.com",
                                                               "a.akamaihd.net", ""};
                std::string n = rnd_.pick(names);
                p = {0x16, 0x03, 0x01, 0x00, 0x40, 0x01, 0x00, 0x00, 0x3c, 0x03, 0x03};
                for (int i = 0; i < 8; i++)
                        p.push_back((u8)(0x41 + i));
                // Three nested lengths. For a name of 11 bytes they are 16, 14 and 11: the outer
                // one covers two bytes of list length, one of type and two of name length besides
                // the name, the middle one drops the list length. They are written as single
                // bytes, so a name in the table must stay within 250 bytes.
                u8 ext[] = {0x00, 0x00, 0x00,        (u8)(n.size() + 5), 0x00, (u8)(n.size() + 3),
                            0x00, 0x00, (u8)n.size()};
                p.insert(p.end(), ext, ext + sizeof(ext));
                p.insert(p.end(), n.begin(), n.end());
                p.insert(p.end(), {0x00, 0x17, 0x00, 0x00});
                break;
        }
        case PAY_UDP_GAME: {
                static const std::vector<std::vector<u8>> games = {
                    {0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, /* 18 bytes */
                    {0x01},
                    {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                };
                p = rnd_.pick(games);
                // About 30 in a hundred take the first form, 21 the second, which is three tenths
                // of the remaining 70, and 49 keep the bytes picked from the table.
                if (rnd_.permille(300)) {
                        p.assign(52, 0);
                        p[43] = 0x02;
                        p[47] = 0x02;
                } else if (rnd_.permille(300)) {
                        p.assign(70, 0);
                        p[0] = 0x43, p[1] = 0x01, p[2] = 0x80, p[3] = 0x14;
                }
                break;
        }
        case PAY_UDP_VIDEO:
                p = {0x00, 0x01, 0x42};
                break;
        case PAY_UDP_CHAT:
                p.assign(20, 0x11);
                p[0] = 0x02;
                p[19] = 0x03;
                if (dir == 0 && rnd_.permille(300)) {
                        p.assign(24, 0);
                        memcpy(&p[6], "mmtls", 5);
                }
                break;
        default:
                break;
        }
        // The caller has already drawn the packet length, so the payload has to fit the space
        // behind the headers.
        if (p.size() > max)
                p.resize(max);
        return p;
}

// Sends one jiffy's packets. Each connection that is not idle draws against its activity and, if
// it wins, sends a burst; malformed packets and a fragmented datagram may follow. At jiffies
// divisible by 1000 the activities are drawn anew first.
void soak::traffic()
{
        /*
         * Every ten seconds another set of connections gets busy, so records
         * idle out too. Some phases are web downloads beside a few video
         * streams, where the drop policy holds the downloads back.
         */
        if (elapsed() % 1000 == 0) {
                bulk_phase_ = rnd_.permille(400);
                u32 videos = 0;
                for (auto &ci : conns_) {
                        u32 a = rnd_.below(100);
                        // 5, 20 and 35 connections in a hundred get 500, 50 and 5; the remaining
                        // 40 are silent until the next draw. In a bulk phase the code below
                        // replaces this value, reusing the same draw a.
                        ci.activity = a < 5 ? 500 : a < 25 ? 50 : a < 60 ? 5 : 0;
                        ci.burst = a < 5 ? 8 : 3;
                        if (!bulk_phase_)
                                continue;
                        const world_conn &c = *ci.c;
                        bool web = c.proto == IPPROTO_TCP && (c.rport == 80 || c.rport == 443);
                        // Six in ten web connections get the highest activity and the rest a
                        // moderate one; none is silent, so the downloads can fill the queues.
                        if (web) {
                                ci.activity = a < 60 ? 500 : 50;
                        } else if (c.proto == IPPROTO_UDP && ci.pay == PAY_UDP_VIDEO &&
                                   (c.wan_mask & wanid_bit) && videos < 3) {
                                // The number is also a mark: in a bulk phase payload_for() empties
                                // video payloads unless the activity is exactly 300. Change both
                                // places together.
                                ci.activity = 300;
                                videos++;
                        } else {
                                ci.activity = a < 10 ? 5 : 0;
                        }
                }
        }
        for (auto &ci : conns_) {
                if (!ci.activity || !rnd_.permille(ci.activity))
                        continue;
                u32 n = rnd_.range(1, ci.burst);
                for (u32 k = 0; k < n; k++) {
                        // below(3) is nonzero two times in three, so downloads outnumber uploads
                        // two to one.
                        world_dir dir = rnd_.below(3) ? WORLD_DOWN : WORLD_UP;
                        // The smallest length that holds this connection's headers. It is the
                        // lower bound of the draws below, which keeps len - hdr from wrapping.
                        u32 hdr = world_min_len(*ci.c, 0);
                        u32 len;
                        u32 r = rnd_.below(100);
                        // Two packets in a hundred may be as long as 65535 bytes, 38 lie within
                        // 200 bytes of the minimum, and 60 go up to 1500.
                        if (r < 2)
                                len = rnd_.range(hdr, 65535);
                        else if (r < 40)
                                len = rnd_.range(hdr, hdr + 200);
                        else
                                len = rnd_.range(hdr, 1500);
                        std::vector<u8> pay = payload_for(ci, dir, len - hdr);
                        counts_.packets++;
                        world_send(*ci.c, dir, len, 1, pay);
                }
        }
        if (rnd_.permille(300))
                for (u32 i = rnd_.range(1, 4); i; i--)
                        send_malformed();
        if (rnd_.permille(100))
                send_fragmented();
}

/*
 * One UDP datagram of a real connection, larger than the link's 1500
 * bytes, sent as IP fragments of 1480 bytes of data each: the first with
 * the UDP header, the later ones without ports. Now and then one is lost,
 * two change places or one comes twice, as on a real path.
 */
void soak::send_fragmented()
{
        std::vector<const conn_info *> udp;
        // Draws at most eight connections in search of a UDP one and sends nothing if none turns
        // up, rather than looping without end when the world has no UDP connection.
        for (u32 tries = 0; tries < 8 && udp.empty(); tries++) {
                const conn_info &ci = conns_[rnd_.below((u32)conns_.size())];
                if (ci.c->proto == IPPROTO_UDP)
                        udp.push_back(&ci);
        }
        if (udp.empty())
                return;
        const world_conn &c = *udp[0]->c;
        bool up = rnd_.below(3) == 0;
        // More than 1480 bytes, so there are at least two fragments. The swap below depends on
        // that: with one fragment it would index past the end.
        u32 data = rnd_.range(1500, 9000); /* UDP header and payload */
        std::vector<u8> dgram(data);
        u16 sport = up ? c.lport : c.rport, dport = up ? c.rport : c.lport;
        dgram[0] = (u8)(sport >> 8), dgram[1] = (u8)sport;
        dgram[2] = (u8)(dport >> 8), dgram[3] = (u8)dport;
        dgram[4] = (u8)(data >> 8), dgram[5] = (u8)data;
        // Starts behind the eight header bytes. Bytes 6 and 7 stay zero, which in UDP over IPv4
        // means that no checksum was computed.
        for (u32 i = 8; i < data; i++)
                dgram[i] = (u8)rnd_.next();
        // Shared by all fragments of the datagram, since reassembly matches them by this id.
        u16 id = (u16)rnd_.next();

        std::vector<std::vector<u8>> frags;
        // The step must be a multiple of 8, because the header counts offsets in units of 8 bytes.
        for (u32 off = 0; off < data; off += 1480) {
                u32 n = std::min(1480u, data - off);
                std::vector<u8> f(20 + n);
                f[0] = 0x45;
                f[2] = (u8)((20 + n) >> 8), f[3] = (u8)(20 + n);
                f[4] = (u8)(id >> 8), f[5] = (u8)id;
                // For 3000 bytes the fragments hold 1480, 1480 and 40, the offset fields are 0,
                // 185 and 370, and the first two carry IP_MF. Its absence marks the last one.
                u16 fo = (u16)(off / 8) | (off + n < data ? IP_MF : 0);
                f[6] = (u8)(fo >> 8), f[7] = (u8)fo;
                f[8] = 64;
                f[9] = IPPROTO_UDP;
                memcpy(&f[12], up ? &c.host->ip : &c.raddr, 4);
                memcpy(&f[16], up ? &c.raddr : &c.host->ip, 4);
                struct iphdr h;
                memcpy(&h, f.data(), sizeof(h));
                // The checksum field is still zero here, as the calculation requires; it is filled
                // in afterwards.
                u16 sum = world_ip_checksum(h);
                memcpy(&f[10], &sum, 2);
                memcpy(&f[20], &dgram[off], n);
                frags.push_back(std::move(f));
        }
        // Five datagrams in a hundred lose a fragment, five have the first one change places with
        // a later one, three get a duplicate, and 87 arrive in order.
        u32 r = rnd_.below(100);
        if (r < 5)
                frags.erase(frags.begin() + rnd_.below((u32)frags.size()));
        else if (r < 10)
                std::swap(frags[0], frags[1 + rnd_.below((u32)frags.size() - 1)]);
        else if (r < 13)
                frags.push_back(frags[rnd_.below((u32)frags.size())]);
        counts_.fragmented++;
        for (const auto &f : frags) {
                // Injected allocation failures reach this call too. The fragment is then missing,
                // as if lost on the way, and the rest are still sent.
                struct sk_buff *skb = alloc_skb((u32)f.size(), GFP_ATOMIC);
                if (!skb)
                        continue;
                memcpy(skb->data, f.data(), f.size());
                forward_built(skb, c, up);
        }
}

/* A packet built here, handed to the router from the side of its direction. */
void soak::forward_built(struct sk_buff *skb, const world_conn &c, bool up)
{
        memcpy(skb->km_src_mac, up ? c.host->mac : hosts_[0].mac, 6);
        counts_.packets++;
        // The same two devices serve both directions; upward the LAN is the input, downward the
        // WAN.
        struct net_device *lan = world_lan(), *wan = world_wan(c.wan_mask);
        if (up)
                kmbase_forward(skb, lan, wan);
        else
                kmbase_forward(skb, wan, lan);
}

/*
 * Process context waits for a grace period: softirq work goes on, and the
 * packets that arrive then meet the status the stop request just wrote.
 */
void soak::during_grace_period(void *ctx)
{
        // ctx is the soak itself, registered by run() through kernel_set_grace_work() and taken
        // back before the final unload.
        auto *s = static_cast<soak *>(ctx);
        // Leaves at once unless the engine is between running and stopped. No draw is taken in
        // that case, and the status repeats on a replay, so the random stream stays the same.
        if (!zet_loaded() || tbq.status == STATUS_RUNNING || tbq.status == STATUS_STOPPED)
                return;
        for (u32 i = s->rnd_.range(1, 6); i; i--) {
                conn_info &ci = s->conns_[s->rnd_.below((u32)s->conns_.size())];
                world_dir dir = s->rnd_.below(2) ? WORLD_DOWN : WORLD_UP;
                u32 hdr = world_min_len(*ci.c, 0);
                // A max of 0 leaves the payload empty; what counts here is that the packet
                // arrives, not how it is classified.
                world_send(*ci.c, dir, s->rnd_.range(hdr, 1500), 1, s->payload_for(ci, dir, 0));
                s->counts_.packets++;
                s->counts_.while_stopping++;
        }
}

/*
 * A packet built broken, on the tuple of a real connection so that the
 * ones the base module can still read reach the engine as packets of a
 * tracked connection: bad header lengths, total lengths that disagree
 * with the packet, cut transport headers, no payload, fragments, options.
 */
void soak::send_malformed()
{
        // Fills the packet with noise, lays a correct IPv4 header over it if 20 bytes fit, and
        // then breaks one thing chosen by kind. Fields that are not assigned, such as the header
        // checksum, keep the noise.
        const conn_info &ci = conns_[rnd_.below((u32)conns_.size())];
        const world_conn &c = *ci.c;
        bool up = rnd_.below(2);
        u32 kind = rnd_.below(14);
        u32 len = rnd_.range(0, 120);
        // Kind 12 is shorter than an IPv4 header, so the block below is skipped and the packet is
        // pure noise. Other kinds can draw fewer than 20 bytes too.
        if (kind == 12)
                len = rnd_.below(20);
        struct sk_buff *skb = alloc_skb(len, GFP_ATOMIC);
        if (!skb)
                return;
        u8 *p = skb->data;
        for (u32 i = 0; i < len; i++)
                p[i] = (u8)rnd_.next();
        // Three times in four the connection's own protocol; otherwise one of four, which may not
        // match the tuple.
        u8 proto = rnd_.below(4) ? c.proto : (u8)rnd_.pick(std::vector<u32>{6, 17, 1, 47});
        u32 ihl = 5;
        if (len >= 20) {
                auto *iph = reinterpret_cast<struct iphdr *>(p);
                iph->version = 4;
                iph->ihl = 5;
                iph->protocol = proto;
                iph->frag_off = 0;
                iph->tot_len = htons((u16)len);
                iph->saddr = up ? c.host->ip : c.raddr;
                iph->daddr = up ? c.raddr : c.host->ip;
                switch (kind) {
                case 0:
                        // 0 to 4 words, less than the 5 that a header without options takes.
                        iph->ihl = rnd_.below(5);
                        break;
                case 1:
                        // Claims a header of 60 bytes, which may reach past the end of the packet.
                        iph->ihl = 15;
                        break;
                case 2:
                        // The header promises more bytes than the packet has.
                        iph->tot_len = htons((u16)(len + rnd_.range(1, 1000)));
                        break;
                case 3:
                        // The total stays between a bare header and the real length, so bytes are
                        // left over behind the datagram, as with link padding.
                        iph->tot_len = htons((u16)rnd_.range(20, len));
                        break;
                case 4:
                        iph->tot_len = htons((u16)rnd_.below(20));
                        break;
                case 5:
                case 7:
                        iph->protocol = kind == 5 ? IPPROTO_TCP : IPPROTO_UDP;
                        // Leaves 0 to 19 bytes for a TCP header of 20, or 0 to 7 for a UDP header
                        // of 8. The check below brings the total back to the packet's length, so
                        // this kind stays a cut header and not an overlong claim.
                        iph->tot_len = htons((u16)(20 + rnd_.below(kind == 5 ? 20 : 8)));
                        if (ntohs(iph->tot_len) > len)
                                iph->tot_len = htons((u16)len);
                        break;
                case 6:
                        iph->protocol = IPPROTO_TCP;
                        // Byte 12 of a TCP header that starts at 20. Its upper four bits give the
                        // header length in words, here 0 to 15, both too short and too long.
                        if (len >= 40)
                                p[32] = (u8)(rnd_.below(16) << 4);
                        break;
                case 8:
                        iph->protocol = IPPROTO_UDP;
                        break;
                case 9: {
                        /* Headers and nothing else. */
                        u32 th = proto == IPPROTO_TCP ? 20 : proto == IPPROTO_UDP ? 8 : 0;
                        u32 tot = 20 + th;
                        if (tot <= len)
                                iph->tot_len = htons((u16)tot);
                        // Header length 5 words, so TCP ends exactly where the total length ends
                        // and no payload remains.
                        if (proto == IPPROTO_TCP && tot <= len)
                                p[32] = 0x50;
                        if (proto == IPPROTO_UDP && tot <= len) {
                                // The UDP length field, set to 8 for the header alone.
                                p[24] = 0;
                                p[25] = 8;
                        }
                        break;
                }
                case 10:
                        iph->version = rnd_.below(16);
                        break;
                case 11:
                        // The offset is at least 1, so this is a later fragment, without a
                        // transport header; half the time more are announced to follow.
                        iph->frag_off =
                            htons((u16)rnd_.range(1, 0x1fff) | (rnd_.below(2) ? IP_MF : 0));
                        break;
                case 13:
                        // 6 to 15 words, so 4 to 40 bytes of options, filled with noise.
                        ihl = rnd_.range(6, 15);
                        iph->ihl = ihl;
                        break;
                default:
                        break;
                }
                /* Ports of the connection where a readable transport header would have them. */
                u32 th = iph->ihl * 4u;
                // The position follows the header length just written: for kind 13 with 8 words
                // the ports start at byte 32, and the packet needs 36 bytes. The kinds left out
                // have no header at a place that can be relied on, or are meant to keep noise
                // there.
                if ((kind == 3 || kind == 8 || kind == 9 || kind == 13 || kind == 6) &&
                    th + 4 <= len && c.lport) {
                        u16 sport = up ? c.lport : c.rport, dport = up ? c.rport : c.lport;
                        p[th] = (u8)(sport >> 8), p[th + 1] = (u8)sport;
                        p[th + 2] = (u8)(dport >> 8), p[th + 3] = (u8)dport;
                        // Kind 6 is excepted because its header length was drawn at random on
                        // purpose.
                        if (iph->protocol == IPPROTO_TCP && kind != 6 && th + 13 <= len)
                                p[th + 12] = 0x50;
                }
        }
        // Half of the short packets also get a network header offset of 0xffff or one more than
        // the length.
        if (kind == 12 && rnd_.below(2))
                skb->network_header = rnd_.below(2) ? 0xffff : (u16)(len + 1);
        // Bit 63 is set here while the ledger numbers from 1 << 62, so the two kinds of id cannot
        // meet. The serial makes a finding point to one malformed packet.
        skb->host_id = (1ull << 63) | ++malformed_serial_;
        counts_.malformed++;
        forward_built(skb, c, up);
}

/* ---- Base-module frees at random moments. ---- */

void soak::base_frees()
{
        // In ten thousand jiffies about 300 unlink one connection, 100 remove a user and 2 flush
        // everything.
        u32 r = rnd_.below(10000);
        if (r < 300) {
                /* One connection's record leaves the table; it goes with its last packet. */
                const world_conn &c = *conns_[rnd_.below((u32)conns_.size())].c;
                struct nf_conn *ct = km_conn_lookup(c.proto, c.host->ip, c.lport, c.raddr, c.rport);
                if (ct) {
                        // Half of the unlinks run with bottom halves disabled and inside
                        // km_own_enter(), the other half in plain process context. The pair is
                        // undone in reverse order.
                        bool in_bh = rnd_.below(2);
                        if (in_bh) {
                                local_bh_disable();
                                km_own_enter();
                        }
                        km_conn_unlink(km_ct_ext_of(ct));
                        if (in_bh) {
                                km_own_exit();
                                local_bh_enable();
                        }
                        counts_.conn_frees++;
                }
        } else if (r < 400) {
                /* A user goes: its connections first, then the user once none names it. */
                host_info &h = hosts_[rnd_.below((u32)hosts_.size())];
                for (u32 i : h.conns) {
                        const world_conn &c = *conns_[i].c;
                        struct nf_conn *ct =
                            km_conn_lookup(c.proto, c.host->ip, c.lport, c.raddr, c.rport);
                        if (ct) {
                                km_conn_unlink(km_ct_ext_of(ct));
                                counts_.conn_frees++;
                        }
                }
                struct km_user *u = km_user_lookup(h.ip);
                // A user that connections still refer to is left alone, because freeing it would
                // leave them with a dangling owner.
                if (u && !u->conns) {
                        km_user_free(u);
                        counts_.user_frees++;
                }
        } else if (r < 402) {
                kmbase_flush();
                counts_.flushes++;
        }
}

/* ---- Memory that runs out. ---- */

void soak::allocation_chaos()
{
        // Ends a failure window once its time has come. time_after_eq() is needed because a window
        // may span the wrap of jiffies.
        if (failing_ && time_after_eq(jiffies, failure_until_)) {
                kernel_alloc_fail_random(0, 0);
                failing_ = false;
        }
        // While a window is open the first test fails without a draw, and the single failure below
        // can still be armed inside it.
        if (!failing_ && rnd_.permille(3)) {
                failing_ = true;
                failure_until_ = jiffies + rnd_.range(1, 300);
                // Both numbers come from the run's generator, so a replay gives the window the
                // same settings.
                kernel_alloc_fail_random(rnd_.range(1, 400), rnd_.next());
                counts_.failure_windows++;
        } else if (rnd_.permille(5)) {
                /* Exactly one allocation fails, somewhere in the next jiffies' work. */
                kernel_alloc_fail_nth(rnd_.range(1, 64));
                counts_.exact_failures++;
        }
}

/* ---- Documents. ---- */

std::string soak::rate_text()
{
        static const std::vector<std::string> units = {"K", "M", "G"};
        // 5 in a hundred are zero, 55 in K, 35 in M, and 5 are a small number with a random unit,
        // which is the one way to get G.
        u32 r = rnd_.below(100);
        if (r < 5)
                return "0K";
        if (r < 60)
                return std::to_string(rnd_.range(1, 999)) + "K";
        if (r < 95)
                return std::to_string(rnd_.range(1, 50)) + "M";
        return std::to_string(rnd_.range(1, 3)) + rnd_.pick(units);
}

// Takes the address in host order; range_text() converts with ntohl() before it calls this.
std::string soak::ip_text(u32 a)
{
        return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
               std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

std::string soak::range_text()
{
        u32 a = ntohl(hosts_[rnd_.below((u32)hosts_.size())].ip);
        // Drawn independently of the first address, so the range can run backwards or cover a
        // single host.
        u32 b = ntohl(hosts_[rnd_.below((u32)hosts_.size())].ip);
        std::string t = ip_text(a);
        if (rnd_.permille(800))
                t += "-" + ip_text(b);
        if (rnd_.permille(700))
                t += ":" + std::to_string(rnd_.range(1, 255));
        return "\"" + t + "\"";
}

std::string soak::rule_doc(u32 n)
{
        std::string d = "{\"Name\":\"rule" + std::to_string(n) + "\"";
        if (rnd_.permille(800))
                d += ",\"WANID\":" + std::to_string(rnd_.range(1, 7));
        // Appends a list of 0 to most elements, so an empty list is possible as well as a member
        // that is left out altogether. The element text must be complete JSON, quotes included.
        auto list = [&](const char *name, u32 most, const std::function<std::string()> &elem) {
                u32 k = rnd_.below(most + 1);
                d += std::string(",\"") + name + "\":[";
                for (u32 i = 0; i < k; i++)
                        d += (i ? "," : "") + elem();
                d += "]";
        };
        if (rnd_.permille(700))
                list("IpIncluded", 3, [&] { return range_text(); });
        if (rnd_.permille(150))
                list("IpExcluded", 2, [&] { return range_text(); });
        if (rnd_.permille(50))
                list("UserIncluded", 2,
                     [&] { return "\"alice:" + std::to_string(rnd_.range(1, 9)) + "\""; });
        if (rnd_.permille(200))
                list("AppIncluded", 3, [&] {
                        return std::to_string(rnd_.pick(std::vector<u32>{1, 6, 17, 47, 0, 255}));
                });
        auto limit = [&](const char *name) {
                // 15 limits in a hundred are an explicit null rather than an object, a third form
                // beside zero and nonzero rates.
                if (rnd_.permille(150)) {
                        d += std::string(",\"") + name + "\":null";
                        return;
                }
                d += std::string(",\"") + name + "\":{\"Shared\":\"" + rate_text() +
                     "\",\"PerIp\":\"" + rate_text() + "\"}";
        };
        limit("UploadLimit");
        limit("DownloadLimit");
        return d + "}";
}

std::string soak::group_doc(bool with_rules)
{
        std::string d = "{";
        bool first = true;
        // Puts the comma before each member but the first, so any subset of members, even none,
        // gives valid JSON.
        auto member = [&](const std::string &m) {
                d += (first ? "" : ",") + m;
                first = false;
        };
        if (with_rules) {
                // Mostly 0 to 6 rules. One document in twenty has 9 to 32, just below the 33 that
                // bad_group_doc() uses as too many.
                u32 n = rnd_.permille(50) ? rnd_.range(9, 32) : rnd_.range(0, 6);
                std::string rules = "\"Rules\":[";
                for (u32 i = 0; i < n; i++)
                        rules += (i ? "," : "") + rule_doc(i);
                member(rules + "]");
        }
        static const std::vector<u32> backlogs = {0, 10, 100, 500, 2000, 10000, 50000};
        if (rnd_.permille(600))
                member("\"MaxBacklogPackets\":" + std::to_string(rnd_.pick(backlogs)));
        if (rnd_.permille(500))
                member("\"LatencyShift\":" + std::to_string(rnd_.range(0, 10)));
        if (rnd_.permille(500))
                member("\"DisableTimeout\":" + std::to_string(rnd_.range(0, 4)));
        return d + "}";
}

/* A document the reader or the validation must refuse, built by breaking a good one. */
std::string soak::bad_group_doc()
{
        // Built before the case is chosen, so it takes its draws even when the case does not use
        // it.
        std::string good = group_doc(true);
        switch (rnd_.below(12)) {
        case 0:
                // The length is below the full size, so at least the closing brace is missing; 0
                // gives an empty document.
                return good.substr(0, rnd_.below((u32)good.size()));
        case 1: {
                std::string g;
                // Byte values start at 1, so the text holds no terminating zero.
                for (u32 i = rnd_.range(1, 64); i; i--)
                        g += (char)rnd_.range(1, 255);
                return g;
        }
        case 2:
                return "{\"Rules\":" + std::to_string(rnd_.next() % 100) + "}";
        case 3:
                return "{\"Rules\":[{\"Name\":12}]}";
        case 4:
                return "{\"Rules\":[{\"Name\":\"a\",\"IpIncluded\":[\"300.1.1.1\"]}]}";
        case 5:
                return "{\"Rules\":[{\"Name\":\"a\",\"IpIncluded\":[\"192.168.1.1:" +
                       std::string(rnd_.below(2) ? "0" : "256") + "\"]}]}";
        case 6:
                return "{\"Rules\":[{\"Name\":\"a\",\"UploadLimit\":{\"Shared\":\"10X\",\"PerIp\":"
                       "\"1K\"}}]}";
        case 7:
                return "{\"MaxBacklogPackets\":" + std::string(rnd_.below(2) ? "-1" : "1000001") +
                       "}";
        case 8:
                return "{\"LatencyShift\":11,\"DisableTimeout\":61}";
        case 9: {
                std::string d = "{\"Rules\":[";
                // 33 well-formed rules, one more than group_doc() writes at most, so that the
                // count is the thing to refuse.
                for (u32 i = 0; i < 33; i++)
                        d +=
                            std::string(i ? "," : "") + "{\"Name\":\"r" + std::to_string(i) + "\"}";
                return d + "]}";
        }
        case 10:
                return "{\"Rules\":[{\"Name\":\"" + std::string(40, 'n') + "\"}]}";
        default:
                // 300 does not fit in a byte; the values rule_doc() picks end at 255.
                return "{\"Rules\":[{\"Name\":\"a\",\"AppIncluded\":[300]}]}";
        }
}

std::string soak::mac_text(const u8 *m)
{
        char buf[32];
        snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                 m[5]);
        return buf;
}

std::string soak::single_doc()
{
        static const std::vector<std::string> ops = {"AddSingleRule", "UpdSingleRule",
                                                     "DelSingleRule", "FlushSingleRule"};
        std::string d = "{\"Operation\":\"" + rnd_.pick(ops) + "\",\"Rules\":[";
        // One document in fifty has 33 entries, the rest 0 to 3.
        u32 n = rnd_.permille(20) ? 33 : rnd_.range(0, 3);
        for (u32 i = 0; i < n; i++) {
                u8 mac[6];
                memcpy(mac, hosts_[rnd_.below((u32)hosts_.size())].mac, 6);
                // Changes the host index by 128. With 300 hosts, host 5 becomes 133, which exists,
                // and host 260 becomes 388, which does not, so rules for unknown stations occur
                // too.
                if (rnd_.permille(100))
                        mac[5] ^= 0x80;
                // The explicit return type is needed because the two returns have different types,
                // a literal and a string.
                auto rate = [&]() -> std::string {
                        if (rnd_.permille(100))
                                return "\"bad\"";
                        return "\"" + rate_text() + "\"";
                };
                d += std::string(i ? "," : "") + "{\"Mac\":\"" + mac_text(mac) + "\"";
                if (rnd_.permille(900))
                        d += ",\"UploadLimit\":" + rate();
                if (rnd_.permille(900))
                        d += ",\"DownloadLimit\":" + rate();
                d += "}";
        }
        return d + "]}";
}

/* ---- Control actions. ---- */

long soak::write(const std::string &path, const std::string &text)
{
        // Within the class this name hides the system call write(), which on_fatal_signal() uses
        // from outside it.
        return vfs_write_file(path, text);
}

void soak::act(const std::string &kind, const std::function<void()> &fn)
{
        counts_.actions[kind]++;
        in_control_ = true;
        fn();
        in_control_ = false;
        // A signal armed by the action may not have fired by the time it returns. Clearing it
        // keeps it from interrupting a later, unrelated action.
        kernel_signal_clear();
}

void soak::load()
{
        // The chances follow one another: about 10 loads in a hundred have a named call fail, 9 a
        // single allocation, 4 all allocations from some point on, and 77 get no failure armed
        // here.
        if (rnd_.permille(100)) {
                static const std::vector<std::string> points = {
                    "alloc_chrdev_region", "cdev_add",          "class_create",
                    "device_create",       "sysfs_create_file", "proc_mkdir"};
                kernel_fail_call(rnd_.pick(points).c_str());
        } else if (rnd_.permille(100)) {
                /* Memory runs out at one allocation of the load: it must unwind and leave nothing.
                 */
                kernel_alloc_fail_nth(rnd_.range(1, (u32)load_allocs_));
        } else if (rnd_.permille(50)) {
                /* ... or from one allocation on. */
                kernel_alloc_fail_next(rnd_.range(1, (u32)load_allocs_));
        }
        int err = insmod();
        // Disarms whatever the load did not use up, so that it does not strike later work. This
        // runs before the error check, so that it covers both outcomes.
        kernel_fail_reset();
        kernel_alloc_fail_next(0);
        kernel_alloc_fail_nth(0);
        if (err) {
                counts_.load_failures++;
                reload_pending_ = true;
                // A failed load is tried again after 1 to 50 jiffies, with its failures drawn
                // anew.
                reload_at_ = jiffies + rnd_.range(1, 50);
                return;
        }
        counts_.loads++;
        // A fresh load brings its own hook, so the ledger has to wrap it again; without this the
        // packets would pass unseen.
        books_->attach();
        reload_pending_ = false;
}

void soak::unload()
{
        rmmod();
        counts_.unloads++;
        /* Nothing may be held by an engine that is gone. */
        std::vector<std::string> f = books_->check(false);
        if (!f.empty())
                report_findings(f, "after unload");
        reload_pending_ = true;
        // Up to 500 jiffies without an engine, during which traffic goes on through the base
        // module alone.
        reload_at_ = jiffies + rnd_.range(0, 500);
}

void soak::control_action()
{
        static const char *const params[] = {"tbq_max_backlog_packets", "tbq_latency_shift",
                                             "tbq_disable_timeout"};
        // One draw against cumulative bounds. With fewer than 100 queued packets, new rules take
        // 200 in a thousand, the switch 150, and the 127 from 873 up do nothing. With 100 or more,
        // new rules take everything below 400: the bad and the settings documents drop out and the
        // switch keeps 70. This makes swaps under load frequent.
        u32 r = rnd_.below(1000);
        if (r < 200 || (r < 400 && tbq.backlog_packets >= 100)) {
                /* New group rules; under full backlogs the stop must drain or keep the old rules.
                 */
                bool full = tbq.backlog_packets >= 100;
                act(full ? "swap under full backlogs" : "group configuration", [&] {
                        // Kept to tell afterwards which rules are in force. Pointer and count are
                        // compared, not the contents; the old array may be gone by then, so
                        // old_rules must not be dereferenced.
                        const struct tbq_rule *old_rules = tbq.rules;
                        u32 old_count = tbq.rule_count;
                        bool was_running = tbq.status == STATUS_RUNNING;
                        u64 released = books_->figures().freed[TBQ_DROP_RELEASE];
                        std::string doc = group_doc(true);
                        // In one case of ten a signal may interrupt the write while it waits for
                        // the engine to stop.
                        if (rnd_.permille(100))
                                kernel_signal_after(rnd_.below(50));
                        write("/dev/tbq", doc);
                        // The checks below suppose a running engine with full queues; otherwise
                        // nothing had to drain and they say nothing.
                        if (!full || !was_running)
                                return;
                        /* Drained or refused, a swap itself gives up no queued packet. */
                        if (books_->figures().freed[TBQ_DROP_RELEASE] != released)
                                report_findings({"a swap under full backlogs released queued "
                                                 "packets"},
                                                "after a swap");
                        if (tbq.rules != old_rules || tbq.rule_count != old_count) {
                                counts_.swaps_full_drained++;
                        } else {
                                counts_.swaps_full_kept++;
                                // When the old rules stay, the refusal must also have put the
                                // engine back to running, not left it halfway through the stop.
                                if (tbq.status != STATUS_RUNNING)
                                        report_findings({"a swap that could not stop the engine "
                                                         "left it not running"},
                                                        "after a swap");
                        }
                });
        } else if (r < 280) {
                // The result of the write is not looked at. What matters is the state a refusal
                // leaves behind, which the next check_now() walks.
                act("invalid group configuration", [&] { write("/dev/tbq", bad_group_doc()); });
        } else if (r < 320) {
                act("settings document", [&] { write("/dev/tbq", group_doc(false)); });
        } else if (r < 470) {
                act("switch", [&] {
                        bool stop = rnd_.below(2);
                        // Read before the write, because a stop counts as a stop only if the
                        // engine was running. If it still runs afterwards, the request timed out
                        // or was interrupted.
                        bool running = tbq.status == STATUS_RUNNING;
                        if (stop && rnd_.permille(300))
                                kernel_signal_after(rnd_.below(20));
                        static const std::vector<std::string> off = {"0", "0\n", "false"},
                                                              on = {"1", "1\n", "true", "7"};
                        write("/sys/module/zet/tbq", rnd_.pick(stop ? off : on));
                        if (stop && running) {
                                counts_.stops++;
                                if (tbq.status == STATUS_RUNNING)
                                        counts_.stops_failed++;
                        }
                });
        } else if (r < 570) {
                act("parameter write", [&] {
                        // A mix for whichever parameter is drawn: ordinary numbers, pairs of
                        // neighbours such as 10 and 11 or 60 and 61, one too long for 32 bits, and
                        // text that is not a plain number.
                        static const std::vector<std::string> values = {
                            "0",           "1",   "2",   "7",    "10",      "11",
                            "60",          "61",  "100", "500",  "1000000", "1000001",
                            "99999999999", "abc", "-1",  " 5\n", ""};
                        write(std::string("/sys/module/zet/parameters/") + params[rnd_.below(3)],
                              rnd_.pick(values));
                });
        } else if (r < 720) {
                act("single rule", [&] { write("/dev/tbq", single_doc()); });
        } else if (r < 750) {
                act("valid WANs", [&] {
                        write("/dev/tbq", "{\"Operation\":\"SetValidWans\",\"WANID\":" +
                                              std::to_string(rnd_.range(0, 7)) + "}");
                });
        } else if (r < 760) {
                act("debug dump", [&] { write("/dev/tbq", "{\"Operation\":\"ShowDebugInfo\"}"); });
        } else if (r < 840) {
                act("page read", [&] {
                        // The text read is thrown away; the reads are there to run the code that
                        // formats these pages in whatever state the engine is in.
                        static const std::vector<std::string> pages = {
                            "/proc/zet/version",
                            "/proc/zet/user_tbq",
                            "/proc/zet/status",
                            "/proc/zet/single_rule",
                            "/proc/zet/wanid",
                            "/proc/zet/group_rule",
                            "/sys/module/zet/tbq",
                            "/sys/module/zet/parameters/backlog_packets",
                            "/dev/tbq"};
                        std::string out;
                        vfs_read_file(rnd_.pick(pages), out);
                });
        } else if (r < 860) {
                act("split device write", [&] {
                        std::string doc = rnd_.below(2) ? group_doc(true) : single_doc();
                        struct vfs_handle *h;
                        if (vfs_open("/dev/tbq", 1, &h) < 0)
                                return;
                        for (size_t at = 0; at < doc.size();) {
                                size_t n = rnd_.range(1, 64);
                                // The last piece is cut to what is left. For 100 bytes with draws
                                // of 64 and 50, the second write carries 36, and at ends at 114,
                                // which stops the loop.
                                vfs_write(h, doc.data() + at, std::min(n, doc.size() - at));
                                at += n;
                        }
                        vfs_close(h);
                });
        } else if (r < 872) {
                act("unload", [&] { unload(); });
        } else if (r < 873 && !wan_gone_ && elapsed() > 1000) {
                /* One WAN goes away for good; its waiting packets are freed. */
                act("WAN removed", [&] {
                        unregister_netdev(world_wan(4));
                        wan_gone_ = true;
                });
        }
}

/* ---- Each jiffy. ---- */

[[noreturn]] void soak::report_findings(const std::vector<std::string> &f, const char *when)
{
        for (const std::string &e : f)
                std::cerr << "soak: FINDING at seed " << opt_.seed << " jiffy " << elapsed() << " ("
                          << when << "): " << e << "\n";
        std::cerr << "soak: replay with: zetsim soak --seed " << opt_.seed << " --seconds "
                  << opt_.seconds << " (the finding is at jiffy " << elapsed() << ")\n";
        // Ends the process without destructors or exit handlers, so no teardown runs on a state
        // just found to be wrong, and the ledger does not have to be consistent.
        std::_Exit(1);
}

// Joins two views of the same moment: the ledger's books, gathered from outside, and the walker's
// look at the engine's own structures, which is given the ledger's held ids to compare. The walk
// needs a loaded engine; the books are checked either way.
void soak::check_now(const char *when)
{
        /*
         * Between jiffies every live packet is one the engine holds, or a
         * fragment: the world frees the rest.
         */
        std::vector<std::string> f = books_->check(zet_loaded(), skb_base_);
        if (zet_loaded()) {
                std::vector<std::string> w = walker::engine_errors(&books_->held());
                f.insert(f.end(), w.begin(), w.end());
                counts_.walks++;
        }
        if (!f.empty())
                report_findings(f, when);
}

void soak::tick()
{
        // Written before the check, so a crash in the check or in anything after it in this jiffy
        // prints the right number.
        snprintf(crash_line, sizeof(crash_line),
                 "soak: the run stopped at seed %llu jiffy %llu (replay: zetsim soak --seed %llu "
                 "--seconds %u)\n",
                 (unsigned long long)opt_.seed, (unsigned long long)counts_.jiffies,
                 (unsigned long long)opt_.seed, opt_.seconds);
        check_now("after the jiffy");
        // Jiffies grow from tick to tick, so a smaller value than last time means they passed
        // zero. The first wrap is kept.
        if (jiffies < last_jiffies_ && !counts_.wrapped_at)
                counts_.wrapped_at = counts_.jiffies;
        last_jiffies_ = jiffies;
        if (done_) {
                /* The run is over; what is left (the last unload) drains in quiet. */
                schedule(jiffies + 1, [this] { tick(); });
                return;
        }
        if (elapsed() % 100 == 0)
                kernel_log_clear(); /* the log would grow for the whole run */
        // Raised before the traffic, so the first jiffy that sends anything is number 1 and the
        // first redraw of activities comes at 1000, not at the start.
        counts_.jiffies++;

        traffic();
        base_frees();
        allocation_chaos();
        if (!in_control_) {
                // A reload that is due goes before other actions, and while the engine is away and
                // not yet due nothing is drawn for control.
                if (reload_pending_ && time_after_eq(jiffies, reload_at_))
                        act("load", [&] { load(); });
                else if (zet_loaded() && rnd_.permille(opt_.actions))
                        control_action();
        }

        if (elapsed() >= end_jiffy_)
                done_ = true;
        // Real time is looked at every 64 jiffies. It can end the run earlier but feeds nothing
        // else, so the jiffies that do run are the same as without it.
        if (opt_.wall > 0 && elapsed() % 64 == 0) {
                std::chrono::duration<double> d = std::chrono::steady_clock::now() - wall_start_;
                if (d.count() >= opt_.wall)
                        done_ = true;
        }
        if (!opt_.quiet && elapsed() % 500 == 0) {
                ledger_figures lf = books_->figures();
                std::cerr << "soak: jiffy " << elapsed() << ", " << counts_.packets << " packets, "
                          << lf.held << " held, classes";
                for (u32 c : tbq_prio_count)
                        std::cerr << " " << c;
                std::cerr << "\n";
        }
        schedule(jiffies + 1, [this] { tick(); });
}

int soak::run()
{
        wall_start_ = std::chrono::steady_clock::now();
        signal(SIGABRT, on_fatal_signal);
        signal(SIGSEGV, on_fatal_signal);
        signal(SIGBUS, on_fatal_signal);
        signal(SIGFPE, on_fatal_signal);

        /* The wrap halfway through the run, or five minutes in, whichever comes first. */
        kernel_clock_reset((u32)0 - std::min(opt_.seconds * HZ / 2, 300u * HZ));
        // The clock was just set back from zero: by 30 * HZ for a run of 60 seconds, by 300 * HZ
        // for one of 900. Starting from that value keeps the first tick from taking the reset for
        // a wrap.
        last_jiffies_ = jiffies;
        boot();
        kernel_random_seed(opt_.seed);
        // Taken after boot(), so what the boot itself keeps is part of the base and is not
        // reported as a leak.
        alloc_base_ = kernel_alloc_live();
        skb_base_ = kernel_skb_live();
        // Exists before the first load, so the transmit and free hooks are in place; attach() adds
        // the packet hook once the engine has one.
        books_ = std::make_unique<ledger>();
        build_world();
        u64 asked = kernel_alloc_attempts();
        if (insmod() == 0) {
                // Measures how many allocations a clean load asks for. load() draws its failure
                // point from 1 to this number, so the failure falls within the load; the lower
                // bound of 1 keeps that range valid.
                load_allocs_ = std::max<u64>(1, kernel_alloc_attempts() - asked);
                counts_.loads++;
                books_->attach();
        }
        if (!zet_loaded()) {
                std::cerr << "soak: the engine does not load\n";
                return 2;
        }
        /* Start shaped: all WAN ids valid and a first set of rules. */
        write("/dev/tbq", "{\"Operation\":\"SetValidWans\",\"WANID\":7}");
        write("/dev/tbq", group_doc(true));

        // Compared with elapsed(), so it counts jiffies of the run, not the kernel's clock.
        end_jiffy_ = opt_.seconds * HZ;
        kernel_set_grace_work(during_grace_period, this);
        schedule(jiffies + 1, [this] { tick(); });
        while (!done_)
                step();

        /* The end: no more failures, the engine unloaded, every record freed. */
        kernel_set_grace_work(nullptr, nullptr);
        // Injected failures and armed signals are switched off first, so that the unload and the
        // checks after it see a quiet system and a leftover is a real one.
        kernel_alloc_fail_random(0, 0);
        kernel_alloc_fail_nth(0);
        kernel_signal_clear();
        check_now("at the end");
        // The run may end while a reload is still waiting, in which case there is nothing to
        // unload.
        if (zet_loaded()) {
                rmmod();
                counts_.unloads++;
        }
        // From here on findings are collected rather than reported at once, so one report shows
        // the ledger's, the leak counts and the queue counters together.
        std::vector<std::string> f = books_->check(false);
        kmbase_flush();
        kmbase_reap();
        // Means something only after the flush and the reap, since connection and user records
        // still alive would count as leaks.
        if (kernel_alloc_live() != alloc_base_)
                f.push_back(std::to_string(kernel_alloc_live() - alloc_base_) +
                            " allocations left after unload");
        for (const auto &c : world_conns())
                for (const auto &st : c->stats)
                        if (st.queued.packets)
                                f.push_back("connection " + c->name + " still has " +
                                            std::to_string(st.queued.packets) + " packets queued");
        // Copied out before the ledger is destroyed, because the report below still prints the
        // figures.
        ledger_figures lf = books_->figures();
        // Before shutdown(): the destructor puts the previous host back, so the shutdown works
        // with the host that boot() left.
        books_.reset();
        shutdown();
        if (kernel_skb_live() != skb_base_)
                f.push_back(std::to_string(kernel_skb_live() - skb_base_) +
                            " packets left after unload");
        if (!f.empty())
                report_findings(f, "at the end");

        // Reached only without findings, so the summary goes to standard output and the status is
        // 0.
        std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start_;
        u64 actions = 0;
        for (const auto &a : counts_.actions)
                actions += a.second;
        printf("soak: seed %llu, %llu jiffies (%.1f s virtual) in %.1f s wall\n",
               (unsigned long long)opt_.seed, (unsigned long long)counts_.jiffies,
               counts_.jiffies / (double)HZ, wall.count());
        printf("  hosts %u, connections %u\n", opt_.hosts, opt_.conns);
        printf("  packets sent to the router %llu (%llu malformed)\n",
               (unsigned long long)counts_.packets, (unsigned long long)counts_.malformed);
        printf("  handed to the engine %llu: passed %llu, sent later %llu, freed %llu\n",
               (unsigned long long)lf.handed, (unsigned long long)lf.passed,
               (unsigned long long)lf.sent_later, (unsigned long long)lf.freed_total());
        for (u32 c = 0; c < TBQ_DROP_CAUSES; c++)
                printf("    freed, %s: %llu\n", ledger_cause_name(c),
                       (unsigned long long)lf.freed[c]);
        printf("  control actions %llu\n", (unsigned long long)actions);
        for (const auto &a : counts_.actions)
                printf("    %s: %llu\n", a.first.c_str(), (unsigned long long)a.second);
        printf("  stops %llu (%llu timed out or interrupted); swaps under full backlogs: %llu "
               "drained, %llu kept the old rules\n",
               (unsigned long long)counts_.stops, (unsigned long long)counts_.stops_failed,
               (unsigned long long)counts_.swaps_full_drained,
               (unsigned long long)counts_.swaps_full_kept);
        printf("  loads %llu (%llu failed), unloads %llu\n", (unsigned long long)counts_.loads,
               (unsigned long long)counts_.load_failures, (unsigned long long)counts_.unloads);
        printf("  base-module frees: %llu connections, %llu users, %llu flushes\n",
               (unsigned long long)counts_.conn_frees, (unsigned long long)counts_.user_frees,
               (unsigned long long)counts_.flushes);
        printf("  injected allocation failures %llu (in %llu windows, %llu single ones)\n",
               (unsigned long long)kernel_alloc_failures(),
               (unsigned long long)counts_.failure_windows,
               (unsigned long long)counts_.exact_failures);
        printf("  datagrams sent in fragments %llu; packets that met a stopping engine %llu\n",
               (unsigned long long)counts_.fragmented, (unsigned long long)counts_.while_stopping);
        if (counts_.wrapped_at)
                printf("  jiffies wrapped at jiffy %llu of the run\n",
                       (unsigned long long)counts_.wrapped_at);
        else
                printf("  jiffies did not wrap\n");
        // The 0 is fixed text: any finding has already ended the process in report_findings().
        printf("  invariant walks %llu, findings 0\n", (unsigned long long)counts_.walks);
        return 0;
}

/* The options; on standard output with status 0 when asked for, else a mistake's. */
int usage(bool asked = false)
{
        (asked ? std::cout : std::cerr)
            << "usage: zetsim soak [--seed N] [--seconds S] [--wall S] [--hosts N] "
               "[--conns N] [--actions P] [--quiet]\n"
               "  --seconds S  virtual seconds to run (default 60)\n"
               "  --wall S     stop earlier once S seconds of wall time have passed\n"
               "  --actions P  chance of a control action each jiffy, per mille (default 15)\n";
        return asked ? 0 : 2;
}

} // namespace

int soak_main(int argc, char **argv)
{
        soak_options o;
        for (int i = 1; i < argc; i++) {
                std::string a = argv[i];
                // Takes the next argument as a number and moves i onto it. False when the argument
                // is missing, has text behind the number or is negative.
                auto value = [&](double &out) {
                        if (i + 1 >= argc)
                                return false;
                        char *end;
                        out = strtod(argv[++i], &end);
                        return *end == '\0' && out >= 0;
                };
                double v;
                // Options without a value must be handled before value() runs, because it would
                // swallow the argument after them.
                if (a == "--quiet") {
                        o.quiet = true;
                        continue;
                }
                if (a == "--help" || a == "-h")
                        return usage(true);
                if (!value(v))
                        return usage();
                // i now stands on the number's text. The seed is read from it again as an integer,
                // since a double holds whole numbers exactly only up to 2^53 and a seed has 64
                // bits.
                if (a == "--seed")
                        o.seed = strtoull(argv[i], nullptr, 10);
                else if (a == "--seconds")
                        o.seconds = (u32)v;
                else if (a == "--wall")
                        o.wall = v;
                else if (a == "--hosts" && v >= 1)
                        o.hosts = (u32)v;
                else if (a == "--conns" && v >= 1)
                        o.conns = (u32)v;
                else if (a == "--actions" && v <= 1000)
                        o.actions = (u32)v;
                else
                        return usage();
        }
        // With 250 * 250 hosts the last index is 62499 and its third octet 1 + 249 = 250, which
        // still fits the scheme in build_world().
        if (o.hosts > 250 * 250)
                return usage();
        soak s(o);
        return s.run();
}

} // namespace sim
