/*
 * The traffic models of a scenario run: applications on the LAN hosts and
 * the connections they open, with both ends of each connection.
 *
 * The senders of bulk, web, video and P2P transfers are closed loops: they
 * send while their congestion window allows, grow it by one packet per
 * round trip (after a slow start), halve it when the receiver reports a
 * gap, and start over after a retransmission timeout, so a drop in the
 * engine or at a buffer slows them, and a queue lengthens their round
 * trip. Games, chat and calls send at a steady pace whatever happens.
 *
 * Application and retransmission timers are the one kind of event kept in
 * a heap; the network's own events are the heads of its stages (wan_link).
 */
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "sim/world/flight.h"
#include "sim/world/scenario.h"
#include "sim/world/world.h"

namespace sim
{

struct wan_link;

/*
 * The classes the engine gave a connection over a run: (time in ns from
 * the start, new class) at each change, by traffic::flow_key.
 */
using class_changes = std::vector<std::pair<u64, u8>>;
using class_history = std::map<u64, class_changes>;

constexpr u32 TCP_MSS_PACKET = 1500; /* IP length of a full TCP segment */
constexpr u32 UTP_PACKET = 1400;     /* P2P over UDP keeps below common tunnel MTUs */
constexpr u32 TCP_ACK = 40;
constexpr u32 UTP_ACK = 48;
constexpr u32 IP6_EXTRA = 20; /* an IPv6 header's length over an IPv4 one's */

enum flow_kind : u8 { K_TCP, K_UTP, K_PING };

/*
 * One connection and both of its ends. A packet's events read the world's
 * record, then the fields below up to the sender's: they are kept together
 * (three lines after the world's), and what a connection's start, its
 * requests and its class changes read comes after them.
 */
struct alignas(64) flow {
        world_conn conn;
        u32 index = 0; /* in the traffic's flows */
        u32 app = 0, host = 0;
        u32 line = 0; /* delay line (one-way delay) in each direction */
        u8 kind = K_TCP;
        u8 data_dir = WORLD_DOWN; /* who sends the data: the remote end (down) or the host */
        u8 prio = 0;              /* the engine's class, as last seen */
        bool game = false;        /* a game's or a call's: its delays are kept by application */
        bool open = false, done = false;
        u16 mss = TCP_MSS_PACKET, ack_len = TCP_ACK;
        /* Receiver. */
        u32 rcv_next = 0, unacked = 0, lost_pending = 0, gap_lo = 0;
        u64 echo = 0;
        u32 rx_since_req = 0;
        bool delack_listed = false;
        /* Sender. */
        bool rto_armed = false, rto_queued = false, pace_queued = false;
        u32 next_seq = 0, resolved = 0, recover = 0, rto_floor = 0;
        double cwnd = 10, ssthresh = 1e9;
        u64 to_send = 0; /* packets; UNLIMITED for as long as it runs */
        u64 srtt = 0, rttvar = 0, rto = 1 * SEC;
        u64 rto_deadline = 0;
        u64 min_rtt = ~0ull;
        u64 pace_next = 0; /* the earliest time pacing lets the next packet go */
        u64 last_send = 0;
        u64 handshake_at = 0; /* when this end sent its SYN or SYN-ACK */
        u32 serial = 0;
        bool syn_acked = false, req_seen = false;
        /* Host side of requests. */
        bool ctl_queued = false;
        u32 chunk_req = 0, chunk_seen = 0;
        u64 chunk_packets = 0;
        /*
         * With the engine: each change of prio. Without it: the changes of
         * the same connection in the run with it, followed in time.
         */
        class_changes changes;
        size_t next_change = 0;
};

/*
 * The connections of a run by index, each kept in place (the world holds
 * their records): one pointer per index, so finding a packet's connection
 * is one load, not a double-ended queue's arithmetic.
 */
struct flow_table {
        std::vector<std::unique_ptr<flow>> all;

        flow &operator[](size_t i)
        {
                return *all[i];
        }
        const flow &operator[](size_t i) const
        {
                return *all[i];
        }
        size_t size() const
        {
                return all.size();
        }
        /* A new connection, at index size() - 1. */
        flow &add()
        {
                all.push_back(std::make_unique<flow>());
                return *all.back();
        }
};

enum timer_kind : u8 { T_APP_START, T_APP_TICK, T_APP_STOP, T_RTO, T_CTL, T_PACE };

struct timer {
        u64 t;
        u32 serial;
        u32 id;
        u8 kind;
        bool operator>(const timer &o) const
        {
                return t != o.t ? t > o.t : serial > o.serial;
        }
};

struct app {
        app_spec spec;
        u32 host = 0, id = 0;
        std::vector<u8> req, resp;
        std::vector<u32> flows;
        u32 started = 0; /* connections opened so far */
        u32 ping = NIL, video = NIL;
        u32 active = 0;     /* web: connections of the page still loading */
        u64 next_at = 0;    /* video: when the player asks for the next chunk (ns) */
        u64 page_start = 0; /* web: when the page loading now began */
        bool stopped = false;
        u64 rng = 0;
};

struct traffic {
        const scenario &sc;
        wan_link &net;
        /*
         * Classes of connections in a run without the engine, where nothing
         * classifies them: those the engine gave the same connections at
         * the same times.
         */
        const class_history *classes_from = nullptr;

        flow_table flows;
        std::vector<app> apps;
        std::vector<timer> heap;
        u64 first_t = ~0ull; /* the earliest timer's time, all ones with none */
        u32 timer_serial = 0;
        std::vector<u32> delack; /* receivers holding back an ack until the jiffy ends */
        std::vector<u16> next_port;

        traffic(const scenario &s, wan_link &n) : sc(s), net(n) {}

        /* The applications of every host, their start and stop timers set. */
        void build_apps();

        bool timer_due_before(u64 t) const
        {
                return first_t < t;
        }
        u64 next_timer() const
        {
                return first_t;
        }
        /* Runs the earliest timer. */
        void run_timer();
        /* Acks held back for a second packet go out at the end of the jiffy. */
        void flush_delacks();

        /* A packet reached the host, or the remote end, of its connection. */
        void host_receive(flow &f, u32 i);
        void remote_receive(flow &f, u32 i);

        /* The key by which runs with and without the engine know a connection. */
        static u64 flow_key(const flow &f)
        {
                return (u64)f.app << 32 | f.serial;
        }

      private:
        void timer_add(u64 t, u8 kind, u32 id);

        /* The ends of a connection. */
        void send_data_packet(flow &f);
        void arm_rto(flow &f);
        void try_send(flow &f);
        void rto_fired(flow &f, u64 t);
        void sender_ack(flow &f, const pkt &p);
        void rtt_sample(flow &f, u64 sample);
        void ack_window(flow &f, const pkt &p);
        void receiver_data(flow &f, const pkt &p);
        void send_ack(flow &f);
        void check_done(flow &f);
        void send_request(flow &f);
        void ctl_fired(flow &f);
        bool stream_receive(flow &f, const pkt &p);

        /* Applications. */
        flow &new_flow(app &a, u8 kind, u8 proto, u32 raddr, u16 rport, u16 lport);
        u16 port_for(u32 h);
        flow &open_tcp(app &a, u32 raddr, u16 rport, u8 data_dir, u64 packets);
        void web_page(app &a);
        void app_start(app &a);
        void app_tick(app &a);
        void app_stop(app &a);
        void transfer_done(flow &f);
};

} // namespace sim
