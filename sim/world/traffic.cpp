/*
 * The traffic models: the ends of every connection (a sender's window,
 * pacing and retransmission timer; a receiver's acks) and the applications
 * that open connections (games, chat, web pages, video chunks, bulk
 * transfers, P2P swarms). Each application draws from its own seeded
 * random stream, so a run is the same whatever else the scenario holds.
 */
#include "sim/world/traffic.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernel/netfilter.h"
#include "kernel/skbuff.h"
#include "sim/world/link.h"

namespace sim
{

namespace
{

// Simulates both ends of each connection on one shared flow record, driven by a heap of timers and
// by arriving packets. build_apps queues the start and stop timers, and run_timer dispatches them
// to the applications, which open flows and send requests. Data reaching receiver_data produces
// acks, which move the sender's window in ack_window and let try_send go on. When check_done finds
// a transfer complete, transfer_done records it and queues the application's next step. Sequence
// numbers count packets, not bytes, and a lost packet is made good by sending a new one with a
// fresh number.
constexpr double MAX_CWND = 4096;
constexpr u64 RTO_MIN = 200 * MS, RTO_MAX = 60 * SEC, CTL_RETRY = 1 * SEC;

// A SplitMix64 step: the caller's state moves only by a fixed addition and the mixing works on a
// copy. Each call advances the stream by one, so adding, removing or reordering draws changes all
// later values of that application.
u64 rng_next(u64 &s)
{
        s += 0x9e3779b97f4a7c15ull;
        u64 z = s;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
}

double rng_unit(u64 &s)
{
        // The top 53 bits fill a double's precision exactly, so the result lies in [0, 1) and
        // never reaches 1. The logarithm in transfer_done depends on that.
        return (double)(rng_next(s) >> 11) / 9007199254740992.0;
}

u32 ip4(u8 a, u8 b, u8 c, u8 d)
{
        return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
}

// Stores v high byte first over two bytes that must already exist; the vector is not grown.
void put16(std::vector<u8> &b, size_t at, size_t v)
{
        b[at] = (u8)(v >> 8);
        b[at + 1] = (u8)v;
}

/* A TLS 1.2 ClientHello in a record of version 3.1 with a server_name extension. */
std::vector<u8> client_hello(const std::string &name)
{
        // The zeros are places for three nested lengths, each counting what follows it. For a name
        // of 11 bytes they become 16 (extension), 14 (name list) and 11 (the name itself).
        std::vector<u8> ext = {0x00, 0x00, 0, 0, 0, 0, 0x00, 0, 0};
        put16(ext, 2, name.size() + 5);
        put16(ext, 4, name.size() + 3);
        put16(ext, 7, name.size());
        for (char c : name)
                ext.push_back((u8)c);
        /* supported_groups (x25519), then supported_versions (TLS 1.3, 1.2) */
        ext.insert(ext.end(), {0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x1d});
        ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x05, 0x04, 0x03, 0x04, 0x03, 0x03});

        std::vector<u8> body = {0x03, 0x03};
        // The bytes depend on the index alone, so building a hello takes nothing from an
        // application's random stream.
        for (u8 i = 0; i < 32; i++)
                body.push_back((u8)(0x5a ^ (i * 37 + 11)) | 1); /* random, no zero bytes */
        body.push_back(0x00);                                   /* no session id */
        body.insert(body.end(), {0x00, 0x04, 0x13, 0x01, 0x13, 0x02, 0x01, 0x00});
        body.push_back(0);
        body.push_back(0);
        // The two zero bytes just pushed are the length of the extensions. It has to be filled in
        // before ext is appended, while those bytes are still the last two of body.
        put16(body, body.size() - 2, ext.size());
        body.insert(body.end(), ext.begin(), ext.end());

        std::vector<u8> hs = {0x01, 0, 0, 0};
        // The handshake length has three bytes; the highest stays 0, which holds while the body is
        // shorter than 65536 bytes.
        hs[2] = (u8)(body.size() >> 8);
        hs[3] = (u8)body.size();
        hs.insert(hs.end(), body.begin(), body.end());
        std::vector<u8> rec = {0x16, 0x03, 0x01, 0, 0};
        // The record length covers the four-byte handshake header as well as the body, so it is
        // taken from hs once that is complete.
        put16(rec, 3, hs.size());
        rec.insert(rec.end(), hs.begin(), hs.end());
        return rec;
}

std::vector<u8> text_bytes(const std::string &s)
{
        return std::vector<u8>(s.begin(), s.end());
}

/* Packets of IP length `mss` that carry `bytes`: TCP over IPv6 carries 20 bytes fewer each. */
u64 packets_for(u64 bytes, u32 mss, bool v6 = false)
{
        u64 per = mss - 40 - (v6 ? IP6_EXTRA : 0);
        // Rounds up: with an mss of 1500 a packet carries 1460 bytes, so 3000 bytes need 3
        // packets. Even 0 bytes give one packet, because a flow with nothing to send would never
        // have an ack to complete it.
        return std::max<u64>(1, (bytes + per - 1) / per);
}

} // namespace

// std::greater makes this a heap with the earliest timer in front. first_t mirrors the front's
// time and must be refreshed after every push and pop.
void traffic::timer_add(u64 t, u8 kind, u32 id)
{
        heap.push_back(timer{t, timer_serial++, id, kind});
        std::push_heap(heap.begin(), heap.end(), std::greater<timer>());
        first_t = heap.front().t;
}

/* ---- the ends of a connection ---- */

void traffic::send_data_packet(flow &f)
{
        const app &a = apps[f.app];
        u32 seq = f.next_seq++;
        const std::vector<u8> *first = nullptr;
        // Only packet 0 carries real bytes, the opening of the response or of the upload; the
        // others have just a length. Since next_seq never goes back, those bytes are sent once per
        // flow.
        if (seq == 0)
                first = f.data_dir == WORLD_DOWN ? &a.resp : &a.req;
        const u8 *pl = first && !first->empty() ? first->data() : nullptr;
        u32 plen = pl ? (u32)first->size() : 0;
        if (f.data_dir == WORLD_DOWN)
                net.remote_send(f, P_DATA, f.mss, seq, pl, plen);
        else
                net.host_send(f, P_DATA, f.mss, seq, pl, plen);
}

// Keeps at most one heap entry per flow. While one is queued only the deadline changes, and
// rto_fired puts the entry back if it comes up too early, so an ack does not cost a heap
// operation.
void traffic::arm_rto(flow &f)
{
        f.rto_deadline = net.now + f.rto;
        f.rto_armed = true;
        if (!f.rto_queued) {
                f.rto_queued = true;
                timer_add(f.rto_deadline, T_RTO, f.index);
        }
}

/*
 * Sends what the window allows, paced as current senders pace: at
 * twice the window per round trip in slow start, 1.2 times after,
 * in bursts of a millisecond or two packets. A sender idle for longer than
 * its retransmission timeout starts again from the initial window.
 */
void traffic::try_send(flow &f)
{
        if (!f.open || !f.to_send)
                return;
        // Nothing in flight and a last send longer ago than the timeout marks the idle sender;
        // last_send of 0 means it has not sent yet.
        if (f.next_seq == f.resolved && f.last_send && net.now - f.last_send > f.rto && f.cwnd > 10)
                f.cwnd = 10;
        bool sent = false;
        double ns_per_packet = 0;
        // With a smoothed round trip of 30 ms and a window of 10 in slow start, packets are 30 /
        // 10 / 2 = 1.5 ms apart. Before the first sample the spacing stays 0 and only the window
        // limits sending.
        if (f.srtt)
                ns_per_packet = (double)f.srtt / f.cwnd / (f.cwnd < f.ssthresh ? 2.0 : 1.2);
        while (f.to_send > 0 && (double)(f.next_seq - f.resolved) < f.cwnd) {
                // The sender may run ahead of its pace by two packet times, or 1 ms if that is
                // more. At 1.5 ms spacing a fresh burst sends three packets, which puts pace_next
                // 4.5 ms ahead of now and past the 3 ms allowed; the timer then resumes it at 3.5
                // ms.
                if (ns_per_packet > 0 &&
                    f.pace_next > net.now + std::max<u64>(1 * MS, 2 * (u64)ns_per_packet)) {
                        if (!f.pace_queued) {
                                f.pace_queued = true;
                                timer_add(f.pace_next - 1 * MS, T_PACE, f.index);
                        }
                        break;
                }
                send_data_packet(f);
                if (f.to_send != UNLIMITED)
                        f.to_send--;
                sent = true;
                // Starting from now when pace_next has passed means that quiet time earns no
                // credit for a larger burst later.
                f.pace_next = std::max(f.pace_next, net.now) + (u64)ns_per_packet;
        }
        if (sent) {
                f.last_send = net.now;
                // A running timer is left alone: further sends must not push the deadline out,
                // only acks that make progress do.
                if (!f.rto_armed)
                        arm_rto(f);
        }
}

void traffic::rto_fired(flow &f, u64 t)
{
        f.rto_queued = false;
        if (!f.rto_armed)
                return;
        // The deadline moved while the entry sat in the heap. Armed for 200 ms and moved to 350 ms
        // by an ack, the flow's entry comes up at 200 and is queued again for 350.
        if (f.rto_deadline > t) {
                f.rto_queued = true;
                timer_add(f.rto_deadline, T_RTO, f.index);
                return;
        }
        f.rto_armed = false;
        u32 inflight = f.next_seq - f.resolved;
        if (!inflight)
                return;
        /* Everything in flight counts as lost; start over from one packet. */
        f.ssthresh = std::max(f.cwnd / 2, 2.0);
        f.cwnd = 1;
        // Lost packets return to the amount still to send; an unlimited flow needs no such count,
        // and adding to it would destroy the marker.
        if (f.to_send != UNLIMITED)
                f.to_send += inflight;
        // Moving resolved to next_seq empties the window so that try_send can start at once. With
        // packets 40 to 49 in flight all three marks become 50, and a late ack reporting a gap at
        // 42 to 44 then neither adds those packets a second time nor halves the window again.
        f.resolved = f.rto_floor = f.recover = f.next_seq;
        // Repeated timeouts back off up to RTO_MAX; the next round trip sample computes the
        // timeout afresh.
        f.rto = std::min(f.rto * 2, RTO_MAX);
        try_send(f);
        check_done(f);
}

void traffic::sender_ack(flow &f, const pkt &p)
{
        // An ack echoes the send time of the data packet that caused it; 0 means there is no time
        // to measure from.
        if (p.t_sent)
                rtt_sample(f, net.now - p.t_sent);
        ack_window(f, p);
}

void traffic::rtt_sample(flow &f, u64 sample)
{
        {
                if (!f.srtt) {
                        f.srtt = sample;
                        f.rttvar = sample / 2;
                } else {
                        // The deviation is taken against the old average, so it has to be computed
                        // before srtt is updated. The values are unsigned, hence the choice of
                        // which to subtract.
                        u64 diff = f.srtt > sample ? f.srtt - sample : sample - f.srtt;
                        f.rttvar = (3 * f.rttvar + diff) / 4;
                        f.srtt = (7 * f.srtt + sample) / 8;
                }
                // With srtt 40 ms, rttvar 20 ms and a sample of 60 ms, the new values are 42.5 and
                // 20 ms; their sum of 122.5 ms is raised to RTO_MIN.
                f.rto = std::clamp(f.srtt + 4 * f.rttvar, RTO_MIN, RTO_MAX);
                /*
                 * Leave slow start once the round trip grows (a queue is
                 * building), as HyStart does, rather than overshoot into
                 * the buffers.
                 */
                f.min_rtt = std::min(f.min_rtt, sample);
                // For a smallest round trip of 40 ms the slack is 5 ms, so a sample above 45 ms
                // ends slow start, provided the window has reached 16 packets. Setting ssthresh to
                // the current window ends it without shrinking the window.
                u64 slack = std::clamp<u64>(f.min_rtt / 8, 4 * MS, 16 * MS);
                if (f.cwnd < f.ssthresh && f.cwnd >= 16 && sample > f.min_rtt + slack)
                        f.ssthresh = f.cwnd;
        }
}

// Applies one ack. Packets below resolved are no longer in flight, whether they arrived or were
// reported lost, so next_seq - resolved is what the window counts. Sequence numbers are compared
// through signed differences, which keeps the order right when 32 bits wrap.
void traffic::ack_window(flow &f, const pkt &p)
{
        u32 newly = 0;
        if ((s32)(p.seq - f.resolved) > 0) {
                newly = p.seq - f.resolved;
                f.resolved = p.seq;
        }
        if (p.lost) {
                // The receiver reports a gap as its first packet and its length: expecting 7 and
                // getting 10 gives gap_lo 7 and lost 3, so hi is 10. Raising lo to rto_floor
                // leaves out packets that a timeout has already returned to to_send.
                u32 hi = p.gap_lo + p.lost;
                u32 lo = (s32)(p.gap_lo - f.rto_floor) > 0 ? p.gap_lo : f.rto_floor;
                if ((s32)(hi - lo) > 0 && f.to_send != UNLIMITED)
                        f.to_send += hi - lo;
                if ((s32)(hi - f.recover) > 0) {
                        /* One halving per window of losses. */
                        f.ssthresh = std::max(f.cwnd / 2, 2.0);
                        f.cwnd = f.ssthresh;
                        // Packets below this mark were sent before the cut. Further losses among
                        // them do not halve the window again, and it does not grow until resolved
                        // has reached the mark.
                        f.recover = f.next_seq;
                }
        } else if (newly && (s32)(f.resolved - f.recover) >= 0) {
                // Slow start adds one packet per packet acknowledged, doubling the window each
                // round trip. Afterwards the gain is about one packet per round trip: an ack for 2
                // packets at a window of 20 adds 0.1.
                if (f.cwnd < f.ssthresh)
                        f.cwnd += newly;
                else
                        f.cwnd += newly / f.cwnd;
                if (f.cwnd > MAX_CWND)
                        f.cwnd = MAX_CWND;
        }
        // The timer runs only while something is in flight, and restarts only on progress, so acks
        // that resolve nothing new cannot hold off a timeout.
        if (f.resolved == f.next_seq)
                f.rto_armed = false;
        else if (newly)
                arm_rto(f);
        try_send(f);
        check_done(f);
}

void traffic::receiver_data(flow &f, const pkt &p)
{
        // A packet older than rcv_next does not move it back, but still counts towards the next
        // ack.
        if ((s32)(p.seq - f.rcv_next) >= 0) {
                if (p.seq != f.rcv_next) {
                        if (!f.lost_pending)
                                f.gap_lo = f.rcv_next;
                        f.lost_pending += p.seq - f.rcv_next;
                }
                // The gap is passed over at once, not waited for, because replacements arrive
                // under new numbers.
                f.rcv_next = p.seq + 1;
        }
        f.unacked++;
        f.echo = p.t_sent;
        // Any data shows that the request arrived, which stops ctl_fired from repeating it.
        f.rx_since_req++;
        // A gap is reported at once, otherwise every second packet is acknowledged. A single
        // packet waits on the delack list for flush_delacks.
        if (f.lost_pending || f.unacked >= 2) {
                send_ack(f);
        } else if (!f.delack_listed) {
                f.delack_listed = true;
                delack.push_back(f.index);
        }
}

void traffic::send_ack(flow &f)
{
        u8 dir = f.data_dir == WORLD_DOWN ? WORLD_UP : WORLD_DOWN;
        u32 i = net.new_packet(f, dir, P_ACK, f.ack_len, f.rcv_next, nullptr, 0);
        pkt &p = net.pkts[i];
        // The gap and the echoed time must be in the packet before it is handed to the network
        // below. Clearing lost_pending afterwards makes each gap be reported in one ack only.
        p.lost = f.lost_pending;
        p.gap_lo = f.gap_lo;
        p.t_sent = f.echo;
        f.unacked = 0;
        f.lost_pending = 0;
        if (dir == WORLD_UP)
                net.from_host(f, i);
        else
                net.from_remote(f, i);
}

void traffic::check_done(flow &f)
{
        // Complete means nothing left to send and nothing in flight. An unlimited flow cannot get
        // there until app_stop sets its to_send to 0. The done flag keeps transfer_done to one
        // call per transfer or video chunk.
        if (f.done || !f.open || f.to_send != 0 || f.resolved != f.next_seq)
                return;
        f.done = true;
        transfer_done(f);
}

// Asks the remote end for the chunk numbered chunk_req. The number travels as the sequence number,
// so a repeated request is recognised in remote_receive and is not served twice.
void traffic::send_request(flow &f)
{
        app &a = apps[f.app];
        f.rx_since_req = 0;
        u32 min = world_min_len(f.conn, 0);
        const std::vector<u8> &req = a.req;
        // Only the first request carries the prepared bytes, such as the ClientHello. Later ones
        // on the same connection are 160 bytes of length without given content.
        bool first = f.chunk_req <= 1;
        u32 plen = first ? (u32)req.size() : 0;
        u32 len = min + (first ? plen : 160);
        net.host_send(f, P_REQ, len, f.chunk_req, plen ? req.data() : nullptr, plen);
        // One control timer per flow serves the handshake and the requests; the flag prevents a
        // second entry while one is queued.
        if (!f.ctl_queued) {
                f.ctl_queued = true;
                timer_add(net.now + CTL_RETRY, T_CTL, f.index);
        }
}

void traffic::ctl_fired(flow &f)
{
        f.ctl_queued = false;
        // A video flow is reused, and its done flag from the previous chunk stays set until the
        // server sees the next request. Stopping here for video would leave a lost request without
        // a retry.
        if (f.done && apps[f.app].spec.kind != app_kind::video)
                return;
        if (f.kind == K_TCP && !f.syn_acked) {
                net.host_send(f, P_SYN, f.ack_len, 0);
                f.ctl_queued = true;
                timer_add(net.now + CTL_RETRY, T_CTL, f.index);
        } else if (f.data_dir == WORLD_DOWN && !f.rx_since_req && f.chunk_req) {
                // Repeats the request only while no data has come since it was sent. Once data
                // flows, the timer is not queued again and the sender's own timeout takes over.
                send_request(f);
        }
}

/* Data and acks are handled alike at both ends. */
bool traffic::stream_receive(flow &f, const pkt &p)
{
        if (p.type == P_DATA)
                receiver_data(f, p);
        else if (p.type == P_ACK)
                sender_ack(f, p);
        else
                return false;
        return true;
}

// Takes over packet i and must release it exactly once on each path. Types without a case, such as
// the pings, are just released.
void traffic::host_receive(flow &f, u32 i)
{
        pkt &p = net.pkts[i];
        if (stream_receive(f, p)) {
                net.pkts.release(i);
                return;
        }
        switch (p.type) {
        case P_SYNACK:
                // A repeated SYN can bring a second answer, which must not send the request again.
                if (f.syn_acked)
                        break;
                f.syn_acked = true;
                if (!f.srtt && f.handshake_at)
                        rtt_sample(f, net.now - f.handshake_at);
                if (f.data_dir == WORLD_DOWN) {
                        if (!f.chunk_req)
                                f.chunk_req = 1;
                        send_request(f);
                } else {
                        // An upload sends no request: the handshake opens the flow, and its first
                        // data packet carries the request bytes.
                        f.open = true;
                        try_send(f);
                }
                break;
        default:
                break;
        }
        net.pkts.release(i);
}

void traffic::remote_receive(flow &f, u32 i)
{
        pkt &p = net.pkts[i];
        if (stream_receive(f, p)) {
                net.pkts.release(i);
                return;
        }
        switch (p.type) {
        case P_SYN:
                f.handshake_at = net.now;
                net.remote_send(f, P_SYNACK, f.ack_len, 0);
                break;
        case P_REQ:
                /* The handshake gave the server its first round trip: it paces from it. */
                if (!f.srtt && f.handshake_at)
                        rtt_sample(f, net.now - f.handshake_at);
                // Only a number newer than the last one served adds a chunk, so retries that cross
                // the first data on the way are ignored.
                if ((s32)(p.seq - f.chunk_seen) > 0) {
                        f.chunk_seen = p.seq;
                        // For a greedy download to_send is 0 at this point, so adding
                        // chunk_packets of UNLIMITED yields the marker itself. The test keeps a
                        // later request from changing it.
                        if (f.to_send != UNLIMITED)
                                f.to_send += f.chunk_packets;
                        f.open = true;
                        // Without this reset, check_done would take the new chunk for one already
                        // reported.
                        f.done = false;
                        try_send(f);
                }
                break;
        default:
                break;
        }
        net.pkts.release(i);
}

/* ---- applications ---- */

flow &traffic::new_flow(app &a, u8 kind, u8 proto, u32 raddr, u16 rport, u16 lport)
{
        flow &f = flows.add();
        f.index = (u32)flows.size() - 1;
        f.app = a.id;
        f.host = a.host;
        f.serial = a.started++;
        f.kind = kind;
        f.game = a.spec.kind == app_kind::game || a.spec.kind == app_kind::call;
        // The line is chosen by one-way delay, half the round trip: 30 ms gives 15 ms each way. An
        // application without its own value takes the link's.
        f.line = net.line_for((a.spec.rtt_us ? a.spec.rtt_us : sc.link.rtt_us) * US / 2);
        if (kind == K_UTP) {
                /* P2P transports start gently: two packets, as LEDBAT's do. */
                f.mss = UTP_PACKET;
                f.ack_len = UTP_ACK;
                f.cwnd = 2;
        }
        const world_host *h = world_find_host(sc.hosts[a.host].name);
        if (a.spec.v6) {
                /*
                 * The host's addresses in turn, as hosts use several at once; the
                 * remote end the IPv4 one's bytes in 2001:db8:ffff::/96.
                 */
                u8 r6[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff};
                // raddr is in network byte order, so its bytes can be copied as they stand.
                memcpy(r6 + 12, &raddr, 4);
                // The flow's serial number picks the address: with two addresses, flows 0, 1 and 2
                // use the first, the second and the first again. The host needs at least one IPv6
                // address here, or the remainder would divide by zero.
                world_conn_setup6(f.conn, h, proto, lport, h->ip6[f.serial % h->ip6.size()].data(),
                                  r6, rport);
                f.ack_len = (u16)(f.ack_len + IP6_EXTRA);
        } else {
                world_conn_setup(f.conn, h, proto, lport, raddr, rport);
        }
        // The connection keeps a pointer to its flow, so flows must stay at the same address as
        // more are added.
        f.conn.owner = &f;
        if (classes_from) {
                auto it = classes_from->find(flow_key(f));
                if (it != classes_from->end())
                        f.changes = it->second;
        }
        a.flows.push_back(f.index);
        return f;
}

u16 traffic::port_for(u32 h)
{
        // Hands out local ports per host up to 64999 and then starts again at 40000.
        u16 p = next_port[h]++;
        if (next_port[h] >= 65000)
                next_port[h] = 40000;
        return p;
}

/* A TCP transfer: handshake, request, then `packets` of data (UNLIMITED: greedy). */
flow &traffic::open_tcp(app &a, u32 raddr, u16 rport, u8 data_dir, u64 packets)
{
        flow &f = new_flow(a, K_TCP, IPPROTO_TCP, raddr, rport, port_for(a.host));
        f.data_dir = data_dir;
        f.chunk_packets = packets;
        // An upload's amount is set now but waits for open, which the handshake's answer sets. A
        // download's amount is added when its request reaches the remote end.
        if (data_dir == WORLD_UP)
                f.to_send = packets;
        f.handshake_at = net.now;
        net.host_send(f, P_SYN, f.ack_len, 0);
        f.ctl_queued = true;
        timer_add(net.now + CTL_RETRY, T_CTL, f.index);
        return f;
}

void traffic::web_page(app &a)
{
        // Set before any connection opens, because transfer_done counts it down to find the last
        // one of the page.
        a.active = a.spec.connections;
        a.page_start = net.now;
        net.m.page_started(a.id);
        for (u32 k = 0; k < a.spec.connections; k++) {
                // Each connection gets between half and one and a half times an even share:
                // 3,000,000 bytes over 6 connections gives 250,000 to 750,000 each. The size is
                // drawn before the address, and swapping the two draws would change the run.
                u64 bytes =
                    (u64)((double)a.spec.page / a.spec.connections * (0.5 + rng_unit(a.rng)));
                u32 raddr = ip4(203, 0, 113, (u8)(1 + rng_next(a.rng) % 199));
                open_tcp(a, raddr, 443, WORLD_DOWN, packets_for(bytes, TCP_MSS_PACKET, a.spec.v6));
        }
}

void traffic::app_start(app &a)
{
        const app_spec &s = a.spec;
        switch (s.kind) {
        case app_kind::game: {
                flow &f = new_flow(a, K_PING, IPPROTO_UDP, ip4(198, 51, 100, (u8)(1 + a.id % 250)),
                                   27015, 3074);
                // app_tick finds the flow through a.ping, so it must be set before the first tick;
                // chat and call rely on the same order.
                a.ping = f.index;
                app_tick(a);
                break;
        }
        case app_kind::chat: {
                flow &f = new_flow(a, K_PING, IPPROTO_TCP, ip4(203, 0, 113, 200), 14000,
                                   port_for(a.host));
                a.ping = f.index;
                app_tick(a);
                break;
        }
        case app_kind::call: {
                /* Media both ways over UDP, to a relay's port as calls through NAT use. */
                flow &f = new_flow(a, K_PING, IPPROTO_UDP, ip4(203, 0, 113, (u8)(201 + a.id % 50)),
                                   3478, port_for(a.host));
                a.ping = f.index;
                app_tick(a);
                break;
        }
        case app_kind::web:
                web_page(a);
                break;
        case app_kind::video: {
                // 5 Mbit/s with chunks of 4 s gives 625,000 x 4 = 2,500,000 bytes a chunk.
                u64 bytes = s.bitrate / 8 * s.chunk_us / 1000000;
                flow &f = open_tcp(a, ip4(192, 0, 2, (u8)(1 + a.id % 250)), s.http ? 80 : 443,
                                   WORLD_DOWN, packets_for(bytes, TCP_MSS_PACKET, a.spec.v6));
                a.video = f.index;
                a.next_at = net.now + s.chunk_us * US;
                break;
        }
        case app_kind::bulk:
                for (u32 k = 0; k < s.streams; k++) {
                        // The total is split evenly by whole division, so 100 MB over 4 streams is
                        // 25 MB each. A total of 0 makes each stream greedy.
                        u64 packets =
                            s.total ? packets_for(s.total / s.streams, TCP_MSS_PACKET, a.spec.v6)
                                    : UNLIMITED;
                        open_tcp(a, ip4(198, 18, (u8)(a.id % 250), (u8)(1 + k)), 80,
                                 s.dir == app_dir::up ? WORLD_UP : WORLD_DOWN, packets);
                }
                break;
        case app_kind::p2p:
                for (int d = 0; d < 2; d++) {
                        u8 dir = d ? WORLD_UP : WORLD_DOWN;
                        if ((s.dir == app_dir::down && dir == WORLD_UP) ||
                            (s.dir == app_dir::up && dir == WORLD_DOWN))
                                continue;
                        for (u32 k = 0; k < s.peers; k++) {
                                // Application, direction and peer number occupy separate bits, so
                                // remote addresses differ as long as there are at most 2048 peers
                                // per direction and 1024 applications. Application 3, upload, peer
                                // 5 gives 12288 + 2048 + 5 = 14341.
                                u32 peer = (a.id & 0x3ff) << 12 | (u32)(d << 11) | k;
                                u32 raddr = htonl(0x64400000u + peer + 1);
                                u16 rport = (u16)(10000 + rng_next(a.rng) % 50000);
                                flow &f = new_flow(a, K_UTP, IPPROTO_UDP, raddr, rport, s.port);
                                f.data_dir = dir;
                                f.chunk_packets = UNLIMITED;
                                // These flows have no handshake, so they count as answered from
                                // the start.
                                f.syn_acked = true;
                                if (dir == WORLD_UP) {
                                        f.to_send = UNLIMITED;
                                        f.open = true;
                                        try_send(f);
                                } else {
                                        // The remote peer is the sender here and stays closed
                                        // until the request arrives, which then makes to_send
                                        // unlimited.
                                        f.to_send = 0;
                                        f.chunk_req = 1;
                                        send_request(f);
                                }
                        }
                }
                break;
        }
}

void traffic::app_tick(app &a)
{
        // Each tick queues its successor, directly or through the transfer it starts, so returning
        // here ends the chain.
        if (a.stopped)
                return;
        const app_spec &s = a.spec;
        if (s.kind == app_kind::game || s.kind == app_kind::chat || s.kind == app_kind::call) {
                /* The game's packets are known by their first two bytes. */
                static const u8 game_payload[2] = {0x01, 0x02};
                flow &f = flows[a.ping];
                const u8 *pl = s.kind == app_kind::game ? game_payload : nullptr;
                u32 plen = pl ? 2 : 0;
                net.host_send(f, P_PING, s.size, 0, pl, plen);
                // Both ends send on the same tick; neither waits for the other's packet, so a loss
                // does not disturb the rhythm.
                net.remote_send(f, P_PING, s.size, 0, pl, plen);
                timer_add(net.now + s.interval_us * US, T_APP_TICK, a.id);
        } else if (s.kind == app_kind::web) {
                web_page(a);
        } else if (s.kind == app_kind::video) {
                flow &f = flows[a.video];
                // The number must rise before the request is sent, or the remote end would take it
                // for a repeat.
                f.chunk_req++;
                send_request(f);
                a.next_at = net.now + s.chunk_us * US;
        }
}

void traffic::app_stop(app &a)
{
        a.stopped = true;
        for (u32 fi : a.flows) {
                flow &f = flows[fi];
                // Greedy flows stop taking new data but still finish what is in flight. Transfers
                // of a fixed size are left to run to their end.
                if (f.to_send == UNLIMITED)
                        f.to_send = 0;
        }
}

void traffic::transfer_done(flow &f)
{
        app &a = apps[f.app];
        // A video connection stays open, since its next chunk is requested on the same flow.
        if (f.kind == K_TCP && a.spec.kind != app_kind::video)
                net.host_send(f, P_FIN, f.ack_len, 0);
        // The countdown is a side effect of this condition and happens only for web flows, once
        // per finished connection. Only the one that brings it to 0 completes the page.
        bool page_done = a.spec.kind == app_kind::web && a.active && --a.active == 0;
        if (page_done)
                net.m.page_loaded(a.id, net.now - a.page_start);
        else if (a.spec.kind == app_kind::video)
                net.m.chunk_done(a.id, net.now);
        // Placed after the measurements, so a page or chunk that finishes after the stop is still
        // recorded but starts nothing new.
        if (a.stopped)
                return;
        if (page_done) {
                // Turns a uniform draw into an exponentially distributed pause with mean think_us:
                // a draw of 0.5 and a mean of 10 s give about 6.9 s. Using 1 - draw keeps the
                // logarithm away from 0.
                double think = -std::log(1 - rng_unit(a.rng)) * (double)a.spec.think_us;
                timer_add(net.now + (u64)think * US, T_APP_TICK, a.id);
        } else if (a.spec.kind == app_kind::video) {
                /* The next chunk when the player wants it, or now if it is late. */
                timer_add(std::max(net.now, a.next_at), T_APP_TICK, a.id);
        }
}

void traffic::build_apps()
{
        for (u32 h = 0; h < sc.hosts.size(); h++) {
                for (const app_spec &s : sc.hosts[h].apps) {
                        apps.emplace_back();
                        app &a = apps.back();
                        a.spec = s;
                        a.host = h;
                        // The id is the position in apps, and timers and flows refer to the
                        // application by it, so entries must not be removed or reordered.
                        a.id = (u32)apps.size() - 1;
                        net.m.add_app(h, (u8)s.kind, s.start_us, s.stop_us,
                                      s.kind == app_kind::video ? s.chunk_us : 0);
                        // The id enters the seed, so two applications with equal settings still
                        // draw different values, while the same scenario and seed repeat exactly.
                        a.rng = sc.seed * 0x2545f4914f6cdd1dull + a.id * 0x9e3779b97f4a7c15ull;
                        std::string host = s.server;
                        switch (s.kind) {
                        case app_kind::web:
                                a.req = client_hello(host);
                                break;
                        case app_kind::video:
                                if (s.http) {
                                        a.req = text_bytes(
                                            "GET /video/seg-1.mp4 HTTP/1.1\r\nHost: " + host +
                                            "\r\n\r\n");
                                        a.resp = text_bytes("HTTP/1.1 200 OK\r\nContent-Type: "
                                                            "video/mp4\r\n\r\n");
                                } else {
                                        a.req = client_hello(host);
                                }
                                break;
                        case app_kind::bulk:
                                if (s.dir == app_dir::up) {
                                        a.req = text_bytes("POST /upload HTTP/1.1\r\nHost: "
                                                           "files.example.net\r\n\r\n");
                                } else {
                                        a.req = text_bytes("GET /files/image.iso HTTP/1.1\r\nHost: "
                                                           "files.example.net\r\n\r\n");
                                        a.resp = text_bytes(
                                            "HTTP/1.1 200 OK\r\nContent-Type: "
                                            "application/octet-stream\r\nContent-Length: "
                                            "4294967296\r\n\r\n");
                                }
                                break;
                        case app_kind::p2p:
                                a.req = text_bytes("d1:ad2:id20:zetsim-peer-request");
                                break;
                        default:
                                break;
                        }
                        timer_add(s.start_us * US, T_APP_START, a.id);
                        // A stop at or after the end of the run needs no timer. The test also
                        // keeps the default stop time, the largest 64-bit value, out of the
                        // multiplication, which would overflow.
                        if (s.stop_us < sc.duration_us)
                                timer_add(s.stop_us * US, T_APP_STOP, a.id);
                }
        }
}

// Runs the earliest timer; the heap must not be empty. The entry is copied out and first_t updated
// before the dispatch, because the handlers queue timers of their own.
void traffic::run_timer()
{
        std::pop_heap(heap.begin(), heap.end(), std::greater<timer>());
        timer t = heap.back();
        heap.pop_back();
        first_t = heap.empty() ? ~0ull : heap.front().t;
        switch (t.kind) {
        case T_APP_START:
                app_start(apps[t.id]);
                break;
        case T_APP_TICK:
                app_tick(apps[t.id]);
                break;
        case T_APP_STOP:
                app_stop(apps[t.id]);
                break;
        case T_RTO:
                rto_fired(flows[t.id], t.t);
                break;
        case T_CTL:
                ctl_fired(flows[t.id]);
                break;
        case T_PACE:
                // Cleared first, so that try_send can queue the next pacing timer if it is held
                // back again.
                flows[t.id].pace_queued = false;
                try_send(flows[t.id]);
                break;
        }
}

void traffic::flush_delacks()
{
        for (u32 fi : delack) {
                flow &f = flows[fi];
                f.delack_listed = false;
                // A second packet or a gap may have sent the ack since the flow was listed;
                // unacked is then 0 and nothing more is due.
                if (f.unacked)
                        send_ack(f);
        }
        delack.clear();
}

} // namespace sim
