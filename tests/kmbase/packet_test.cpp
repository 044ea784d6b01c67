/*
 * The packet entry: directions, connection and user records, what the
 * engine's answers do, malformed packets, port reports and the P2P limit.
 */
#include <algorithm>

#include "kmbase_fixture.h"

namespace kmbase_test
{
namespace
{

using packet_entry = kmbase_fixture;

TEST_F(packet_entry, direction_and_devices_come_from_the_interface_roles)
{
        // The second WAN device gives a row whose two devices differ but share a role, so a
        // direction taken from "in is not out" would fail here.
        struct net_device *lan = sim::world_lan(), *wan = sim::world_wan(1),
                          *wan2 = sim::world_wan(2);
        const struct {
                struct net_device *in, *out;
                u32 dir; /* 0: stays on one side, not tracked */
        } cases[] = {
            {lan, wan, SKB_DIR_UPLOAD},
            {wan, lan, SKB_DIR_DOWNLOAD},
            {lan, lan, 0},
            {wan, wan2, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.in->name) + " -> " + c.out->name);
                // The list keeps plain pointers, and those of the row before were freed by
                // release_held(); clearing it also makes seen[0] this row's packet.
                fe.seen.clear();
                fe.seen_dir.clear();
                fe.verdict = 0; /* keep it, to look at it */
                u64 sent = delivered();
                int r = kmbase_forward(packet(pkt::udp(5000, 53)), c.in, c.out);
                if (!c.dir) {
                        EXPECT_EQ(r, KM_FWD_XMIT);
                        EXPECT_TRUE(fe.seen.empty()) << "untracked packets bypass the engine";
                        EXPECT_EQ(delivered(), sent + 1);
                        continue;
                }
                EXPECT_EQ(r, KM_FWD_STOLEN);
                ASSERT_EQ(fe.seen.size(), 1u);
                struct sk_buff *skb = fe.seen[0];
                // The direction was copied inside the slot, and packet() sets it to 0, so a match
                // shows the base module filled it in before calling the engine.
                EXPECT_EQ(fe.seen_dir[0], c.dir);
                EXPECT_EQ(skb->dev, c.out);
                EXPECT_EQ(skb->km_in_dev, c.in);
                ASSERT_NE(skb->nfct, nullptr);
                // The cast relies on ct_general, which nfct points to, lying at the start of
                // nf_conn.
                EXPECT_NE(km_ct_ext_of(reinterpret_cast<nf_conn *>(skb->nfct)), nullptr);
                // Comes after the last look at skb, which is freed here.
                release_held();
        }
}

// Compares the record's pointer before and after the reply, then varies the source port, the
// protocol and the remote address one at a time to see that each makes a record of its own.
TEST_F(packet_entry, both_directions_of_a_connection_share_one_record)
{
        pkt::desc s = pkt::tcp(40000, 80);
        EXPECT_EQ(up(s), KM_FWD_XMIT);
        struct nf_conn *ct = conn_of(s);
        ASSERT_NE(ct, nullptr);
        EXPECT_EQ(down(reply(s)), KM_FWD_XMIT);
        EXPECT_EQ(km_conn_count(), 1u);
        // conn_of() takes the upload's form of the packet, LAN side first, so one lookup serves
        // whichever direction came first.
        EXPECT_EQ(conn_of(s), ct);

        /* The original tuple is the first packet's; the application code is the protocol. */
        const auto &orig = ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
        // The tuples keep addresses and ports in network byte order, while conn_of() hands its
        // lookup the ports in host order; a new check here needs htons() on the port.
        EXPECT_EQ(orig.src.ip, htonl(s.saddr));
        EXPECT_EQ(orig.src.port, htons(40000));
        EXPECT_EQ(orig.dst.ip, htonl(s.daddr));
        EXPECT_EQ(orig.dst.port, htons(80));
        EXPECT_EQ(orig.dst.protonum, IPPROTO_TCP);
        EXPECT_EQ(ct->tuplehash[IP_CT_DIR_REPLY].tuple.src.ip, htonl(s.daddr));

        /* Any field of the five makes another connection. */
        pkt::desc other_port = pkt::tcp(40001, 80), other_proto = pkt::udp(40000, 80),
                  other_remote = s;
        other_remote.daddr = pkt::ip(203, 0, 113, 6);
        for (const pkt::desc &o : {other_port, other_proto, other_remote})
                up(o);
        // The first connection and the three variants: 1 + 3.
        EXPECT_EQ(km_conn_count(), 4u);
        EXPECT_EQ(km_user_count(), 1u) << "one LAN address, one user";
        // The user hangs off the connection's extension, so equal pointers show that the UDP and
        // the TCP connection of this host are charged to the same user record.
        EXPECT_EQ(km_ct_ext_of(conn_of(other_proto))->user, km_ct_ext_of(ct)->user);
}

TEST_F(packet_entry, a_connection_first_seen_downloading_has_the_remote_as_origin)
{
        pkt::desc s = pkt::udp(6000, 4000);
        EXPECT_EQ(down(reply(s)), KM_FWD_XMIT);
        struct nf_conn *ct = conn_of(s);
        ASSERT_NE(ct, nullptr);
        // The original tuple follows the first packet and not the LAN side: its source is the
        // remote and its destination port is 6000, the LAN host's.
        EXPECT_EQ(ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.src.ip, htonl(s.daddr));
        EXPECT_EQ(ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.port, htons(6000));
        // The upload matches the record the download made, though it runs against the original
        // tuple; a second record would raise the count to 2.
        up(s);
        EXPECT_EQ(km_conn_count(), 1u);
}

// The two uploads differ only in the payload bytes where TCP and UDP have the destination port,
// 0x1234 against 0xabcd. Code that read ports regardless of protocol would make two records of
// them, and conn_of(), which looks up port 0 for these protocols, would find neither.
TEST_F(packet_entry, protocols_without_ports_have_one_connection_per_address_pair)
{
        for (u8 proto : {(u8)IPPROTO_ICMP, (u8)IPPROTO_GRE, (u8)50}) {
                SCOPED_TRACE(proto);
                pkt::desc s;
                s.protocol = proto;
                s.payload = {0x08, 0x00, 0x12, 0x34, 0x56, 0x78}; /* would be ports for TCP */
                up(s);
                s.payload = {0x08, 0x00, 0xab, 0xcd, 0x00, 0x01};
                up(s);
                down(reply(s));
                struct nf_conn *ct = conn_of(s);
                ASSERT_NE(ct, nullptr);
                EXPECT_EQ(ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.protonum, proto);
                EXPECT_EQ(ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.src.port, 0);
        }
        // Nothing is flushed between the rounds, so this is one record for each of the three
        // protocols.
        EXPECT_EQ(km_conn_count(), 3u);
}

// Walks one user through the life of its MAC: unknown after a download, learned from the first
// upload, kept while its holder is active, and handed over once that holder has been quiet for
// KM_MAC_HOLD. The order of the steps matters, since each one starts from the time and the MAC the
// step before left behind.
TEST_F(packet_entry, the_user_mac_is_learned_from_the_lan_side_only)
{
        pkt::desc s = pkt::tcp(40000, 80);
        down(reply(s)); /* a download first: the WAN frame's MAC is not the user's */
        struct km_user *u = km_user_lookup(htonl(s.saddr));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->ip, htonl(s.saddr));
        const u8 unknown[6] = {};
        // down() uses a source MAC that is not zero, so a MAC still all zero shows that it was not
        // copied from the WAN frame.
        EXPECT_EQ(memcmp(u->mac, unknown, 6), 0);

        EXPECT_TRUE(fe.macs_changed.empty());

        /* The engine hears of a MAC learned or changed, before it sees the packet. */
        size_t told_before_enqueue = 0;
        // Notes how many MAC reports had come in by the time the packet slot ran; 1 after the
        // first upload means that the report came first.
        fe.on_enqueue = [&](struct sk_buff *) { told_before_enqueue = fe.macs_changed.size(); };
        using told = std::pair<void *, std::vector<u8>>;
        const std::vector<u8> a(mac_a, mac_a + 6), b(mac_b, mac_b + 6);
        up(s, mac_a);
        EXPECT_EQ(memcmp(u->mac, mac_a, 6), 0);
        // The report carries the user's own engine area, u->tbq, which is how the engine knows
        // whose MAC it is.
        EXPECT_EQ(fe.macs_changed, (std::vector<told>{{u->tbq, a}}));
        EXPECT_EQ(told_before_enqueue, 1u);
        down(reply(s));
        EXPECT_EQ(memcmp(u->mac, mac_a, 6), 0);
        up(s, unknown); /* a frame without a source address teaches nothing */
        EXPECT_EQ(memcmp(u->mac, mac_a, 6), 0);
        up(s, mac_a);
        EXPECT_EQ(fe.macs_changed.size(), 1u) << "the same MAC again is no news";

        /* Another host sending from the address while its host does: no move, however often. */
        for (int i = 0; i < 20; i++) {
                // Even rounds send from mac_b and odd ones from mac_a, a quarter of the hold time
                // apart. mac_a is thus heard every half hold time, and each try by mac_b comes too
                // early. The last round, 19, sends from mac_a.
                up(s, i % 2 ? mac_a : mac_b);
                sim::advance(KM_MAC_HOLD / 4);
        }
        EXPECT_EQ(memcmp(u->mac, mac_a, 6), 0);
        EXPECT_EQ(fe.macs_changed.size(), 1u);
        // The loop ended with a quarter of the hold time after mac_a's last packet. Adding the
        // hold time less that quarter less 1 gives exactly KM_MAC_HOLD - 1, also when the hold
        // time does not divide by 4.
        sim::advance(KM_MAC_HOLD - KM_MAC_HOLD / 4 - 1);
        up(s, mac_b);
        EXPECT_EQ(memcmp(u->mac, mac_a, 6), 0)
            << "one jiffy before its MAC has been quiet long enough";
        sim::step();
        // The refused try just before did not restart the wait: one step later the full hold time
        // since mac_a's packet is over and mac_b is taken.
        up(s, mac_b); /* the address changed hands */
        EXPECT_EQ(memcmp(u->mac, mac_b, 6), 0);
        EXPECT_EQ(fe.macs_changed, (std::vector<told>{{u->tbq, a}, {u->tbq, b}}));
        up(s, mac_a);
        EXPECT_EQ(memcmp(u->mac, mac_b, 6), 0) << "and the new host holds it as the old one did";
        fe.on_enqueue = nullptr;

        pkt::desc other = s;
        other.saddr = pkt::ip(192, 168, 1, 11);
        // Users are told apart by address and not by MAC: mac_b now stands in two user records.
        up(other, mac_b);
        EXPECT_EQ(km_user_count(), 2u);
        EXPECT_NE(km_user_lookup(htonl(other.saddr)), u);
}

TEST_F(packet_entry, the_engine_answer_decides_the_packet)
{
        const struct {
                int verdict, result;
                u64 sent;  /* reached the far side at once */
                long live; /* packets still alive afterwards */
        } cases[] = {
            {1, KM_FWD_XMIT, 1, 0},
            {0, KM_FWD_STOLEN, 0, 1},
            {-1, KM_FWD_DROP, 0, 0},
            {7, KM_FWD_DROP, 0, 0}, /* no such answer: dropped, never leaked */
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.verdict);
                fe.verdict = c.verdict;
                // Taken before up() builds the packet, so a packet sent or freed brings the count
                // back to this value and a held one leaves it 1 higher.
                long live = kernel_skb_live();
                u64 sent = delivered();
                EXPECT_EQ(up(pkt::tcp(40000, 80)), c.result);
                EXPECT_EQ(delivered(), sent + c.sent);
                EXPECT_EQ(kernel_skb_live(), live + c.live);
                // Frees what the verdict 0 row left behind, so that the next row starts from a
                // count without it.
                release_held();
        }
}

// Empties the packet slot and the P2P slot after SetUp() filled them; the other slots stay in
// place, and TearDown() clears the lot.
TEST_F(packet_entry, without_an_engine_every_packet_passes)
{
        km_zet_tbq_enqueue = nullptr;
        km_tbq_p2p_limit = nullptr;
        EXPECT_EQ(up(pkt::udp(5000, 53)), KM_FWD_XMIT);
        EXPECT_EQ(down(reply(pkt::udp(5000, 53))), KM_FWD_XMIT);
        EXPECT_EQ(delivered(), 2u);
        EXPECT_EQ(km_conn_count(), 1u) << "connections are tracked all the same";
}

// Holds three packets of one connection to make their references visible, then frees one, then
// sends one that arrives already tied to another connection.
TEST_F(packet_entry, every_packet_holds_a_reference_on_its_connection)
{
        fe.verdict = 0;
        pkt::desc s = pkt::tcp(40000, 80);
        for (int i = 0; i < 3; i++)
                up(s);
        struct nf_conn *ct = conn_of(s);
        ASSERT_NE(ct, nullptr);
        EXPECT_EQ(ct->ct_general.use, 1 + 3) << "the table's and one per packet";
        kfree_skb(fe.held.back());
        // The packet was freed by hand, so it must leave the list, or release_held() in TearDown()
        // would free it a second time.
        fe.held.pop_back();
        EXPECT_EQ(ct->ct_general.use, 1 + 2);

        /* A packet arriving with a stale entry gets the right one. */
        fe.verdict = 1;
        pkt::conn stray;
        struct sk_buff *skb = packet(s);
        // A packet's nfct owns a reference. Without this one the forward, on replacing the entry,
        // would give up the count that belongs to stray itself.
        nf_conntrack_get(&stray.ct->ct_general);
        skb->nfct = &stray.ct->ct_general;
        kmbase_forward(skb, sim::world_lan(), sim::world_wan(1));
        // The reference taken above was dropped when the entry was replaced.
        EXPECT_EQ(stray.ct->ct_general.use, 1);
        // The packet went out at once and its own reference with it, which leaves the table's and
        // those of the two packets still held.
        EXPECT_EQ(ct->ct_general.use, 1 + 2);
}

// Covers a device that was unregistered while the caller still has its pointer, and no device at
// all. Unlike malformed packets, which pass untracked, these are dropped before the engine is
// asked.
TEST_F(packet_entry, a_device_gone_drops_the_packet)
{
        struct net_device *wan = sim::world_wan(4);
        unregister_netdev(wan);
        EXPECT_EQ(kmbase_forward(packet(pkt::tcp(40000, 80)), sim::world_lan(), wan), KM_FWD_DROP);
        EXPECT_EQ(kmbase_forward(packet(pkt::tcp(40000, 80)), sim::world_lan(), nullptr),
                  KM_FWD_DROP);
        EXPECT_TRUE(fe.seen.empty());
        EXPECT_EQ(delivered(), 0u);
}

/*
 * Malformed packets, each in a buffer of exactly its size so that a read
 * past the end shows under the address sanitizer: all are forwarded
 * untracked. Good packets at the edges are tracked with the right ports.
 */
TEST_F(packet_entry, malformed_packets_pass_untracked_and_are_read_within_bounds)
{
        // One row of the table. It has a function that makes the packet, not the packet itself,
        // since the forward takes the packet over and a row that is not reached must leave none
        // behind.
        struct mangle {
                const char *what;
                std::function<struct sk_buff *()> make;
                bool tracked;
                u16 sport; /* expected LAN port of a tracked one */
        };
        // Builds a good packet and then spoils one thing in it. The inner function captures
        // copies, because it runs long after the arguments of this call are gone.
        auto built = [](pkt::desc s, std::function<void(struct sk_buff *)> fix) {
                return [s, fix] {
                        struct sk_buff *skb = packet(s);
                        fix(skb);
                        return skb;
                };
        };
        auto raw = [](std::vector<u8> bytes) {
                return [bytes] {
                        struct sk_buff *skb = alloc_skb((u32)bytes.size(), GFP_ATOMIC);
                        // data() of an empty vector may be null, and memcpy must not get a null
                        // pointer even for 0 bytes.
                        if (!bytes.empty())
                                memcpy(skb->data, bytes.data(), bytes.size());
                        return skb;
                };
        };
        // Shortens the packet but leaves the IP total length as built, like a packet cut on its
        // way. set_tot below does the reverse.
        auto set_len = [](u32 len) { return [len](struct sk_buff *skb) { skb->len = len; }; };
        auto set_tot = [](u16 tot) {
                return [tot](struct sk_buff *skb) { pkt::iph(skb)->tot_len = htons(tot); };
        };
        pkt::desc tcp = pkt::tcp(40000, 80), udp = pkt::udp(5000, 53);
        pkt::desc with_options = udp;
        with_options.ip_option_words = 3;
        // 18 bytes after a 28-byte IP packet make 46, the least an Ethernet frame carries, so
        // short packets really do arrive with such a tail.
        pkt::desc padded = udp;
        padded.extra_len = 18;
        pkt::desc tcp_options = tcp;
        tcp_options.tcp_option_words = 2;

        // The plain UDP packet is 20 + 8 = 28 bytes and the TCP one 20 + 20 = 40, and the lengths
        // sit right at those edges: total length 29 is one byte too many, 19 one below the IP
        // header, 24 halfway into the UDP header, and 39 one short of the TCP header. Header
        // length fields count words of 4 bytes: 4 means 16 bytes, below the minimum of 20, and 15
        // means 60, past the end of either packet.
        const mangle cases[] = {
            {"empty", raw({}), false, 0},
            {"shorter than an IP header", raw({0x45, 0, 0, 19, 0, 0, 0, 0, 64, 17}), false, 0},
            {"IHL 4", built(udp, [](struct sk_buff *skb) { pkt::iph(skb)->ihl = 4; }), false, 0},
            {"IHL 0", built(udp, [](struct sk_buff *skb) { pkt::iph(skb)->ihl = 0; }), false, 0},
            {"IHL past the packet",
             built(udp, [](struct sk_buff *skb) { pkt::iph(skb)->ihl = 15; }), false, 0},
            {"version 6", built(udp, [](struct sk_buff *skb) { pkt::iph(skb)->version = 6; }),
             false, 0},
            {"total length past the packet", built(udp, set_tot(29)), false, 0},
            {"total length below the header", built(udp, set_tot(19)), false, 0},
            {"packet cut inside the UDP header", built(udp, set_len(24)), false, 0},
            {"UDP header cut by the total length", built(udp, set_tot(24)), false, 0},
            {"packet cut inside the TCP header", built(tcp, set_len(39)), false, 0},
            {"TCP data offset 4",
             built(tcp, [](struct sk_buff *skb) { pkt::transport(skb)[12] = 4 << 4; }), false, 0},
            {"TCP data offset past the packet",
             built(tcp, [](struct sk_buff *skb) { pkt::transport(skb)[12] = 15 << 4; }), false, 0},
            {"network header past the packet",
             built(udp, [](struct sk_buff *skb) { skb->network_header = 200; }), false, 0},
            {"network header unset",
             built(udp, [](struct sk_buff *skb) { skb->network_header = 0xffff; }), false, 0},
            {"IP options", built(with_options, [](struct sk_buff *) {}), true, 5000},
            {"TCP options", built(tcp_options, [](struct sk_buff *) {}), true, 40000},
            {"padding after the IP packet", built(padded, [](struct sk_buff *) {}), true, 5000},
        };
        // An int, so that -1 for "the engine was not called" cannot be mistaken for a port.
        int lan_port = -1;
        // The port is read inside the slot because the verdict stays 1: by the time the forward
        // returns, the packet has been sent and can no longer be looked at.
        fe.on_enqueue = [&](struct sk_buff *skb) {
                lan_port =
                    km_ct_key(km_ct_ext_of(reinterpret_cast<nf_conn *>(skb->nfct)))->lan_port;
        };
        for (const mangle &c : cases) {
                SCOPED_TRACE(c.what);
                fe.seen.clear();
                lan_port = -1;
                u64 sent = delivered();
                EXPECT_EQ(kmbase_forward(c.make(), sim::world_lan(), sim::world_wan(1)),
                          KM_FWD_XMIT);
                EXPECT_EQ(delivered(), sent + 1) << "forwarded";
                EXPECT_EQ(fe.seen.size(), c.tracked ? 1u : 0u);
                EXPECT_EQ(km_conn_count(), c.tracked ? 1u : 0u);
                EXPECT_EQ(lan_port, c.tracked ? c.sport : -1);
                // Drops the record of a tracked row, so that the connection count of the next row
                // starts from 0.
                kmbase_flush();
        }
}

// Reports are per UDP connection and not per port: the two connections on port 6000 report it
// twice, while the second packet, the reply and the TCP connection add nothing.
TEST_F(packet_entry, new_udp_connections_report_their_lan_port)
{
        pkt::desc a = pkt::udp(6000, 53), b = pkt::udp(6000, 54), t = pkt::tcp(7000, 80);
        up(a);
        up(a);
        down(reply(a));
        up(b);
        up(t);
        down(reply(
            pkt::udp(6001, 4000))); /* first seen downloading: the LAN port is the destination */
        EXPECT_EQ(fe.ports_added, (std::vector<u16>{6000, 6000, 6001}));
        EXPECT_TRUE(fe.ports_deleted.empty());
        kmbase_flush();
        std::vector<u16> deleted = fe.ports_deleted;
        // The order in which a flush drops records is no part of what is tested, so the ports are
        // compared sorted.
        std::sort(deleted.begin(), deleted.end());
        EXPECT_EQ(deleted, (std::vector<u16>{6000, 6000, 6001})) << "one delete per report";
}

// A connection remembers whether its port was reported. That lets the load call catch up on those
// that started without an engine, skip those already reported, and lets the unload call forget the
// reports.
TEST_F(packet_entry, port_reports_follow_the_engine_coming_and_going)
{
        km_nf_port_add = nullptr; /* engine not there when the connections start */
        up(pkt::udp(6000, 53));
        up(pkt::tcp(7000, 80));
        // The slot has to be filled before the load call, which reports through it.
        km_nf_port_add = fake_port_add;
        kmbase_engine_loaded();
        // The TCP connection on port 7000 is alive as well, but is not reported.
        EXPECT_EQ(fe.ports_added, std::vector<u16>{6000}) << "what is alive is reported at load";
        kmbase_engine_loaded();
        EXPECT_EQ(fe.ports_added.size(), 1u) << "once";

        kmbase_engine_unloaded();
        kmbase_flush();
        EXPECT_TRUE(fe.ports_deleted.empty()) << "no withdrawal from a table that is gone";
}

// Shows the order of events for a new UDP connection: its port is reported, then the limit is
// asked, and on a refusal the record goes, which withdraws the report and frees the engine's flow
// area.
TEST_F(packet_entry, the_p2p_limit_refuses_new_connections_only)
{
        pkt::desc old_conn = pkt::udp(6000, 53), new_conn = pkt::udp(6000, 54);
        up(old_conn);
        EXPECT_EQ(fe.p2p_calls, 1);

        fe.p2p_answer = 1; /* the port is over its limit from now on */
        u64 sent = delivered();
        EXPECT_EQ(up(new_conn), KM_FWD_DROP);
        EXPECT_EQ(fe.p2p_calls, 2);
        EXPECT_EQ(conn_of(new_conn), nullptr) << "the refused connection left no record";
        // The second 6000 is the refused connection's: it was counted before the limit was asked,
        // which is also why the log line below speaks of 2 connections.
        EXPECT_EQ(fe.ports_added, (std::vector<u16>{6000, 6000}));
        EXPECT_EQ(fe.ports_deleted, (std::vector<u16>{6000})) << "and does not count on the port";
        EXPECT_EQ(fe.flows_freed.size(), 1u);
        EXPECT_EQ(fe.seen.size(), 1u) << "the engine never saw the refused packet";
        EXPECT_EQ(
            zet_test::log_lines(),
            std::vector<std::string>{
                "kmbase: 192.168.1.10 has 2 connections on UDP port 6000, a new one is refused\n"});

        EXPECT_EQ(up(old_conn), KM_FWD_XMIT) << "an admitted connection keeps going";
        // The limit is asked when a connection starts, so this later packet passes although the
        // answer is still 1.
        EXPECT_EQ(fe.p2p_calls, 2);
        // sent was taken before the refused upload, so the one packet more is the old connection's
        // alone.
        EXPECT_EQ(delivered(), sent + 1);

        for (int answer : {0, -1}) {
                fe.p2p_answer = answer;
                // The remote ports come out as 60 and 59, so both are new connections and the
                // limit is asked for each; neither 0 nor -1 refuses.
                EXPECT_EQ(up(pkt::udp(6000, (u16)(60 + answer))), KM_FWD_XMIT);
        }
}

// The count belongs to a pair of LAN address and UDP port. Port 3074 of host 1 climbs to 3 over
// three remote ports, while host 2, port 3075 and the TCP connection leave it alone.
TEST_F(packet_entry, local_udp_ports_are_counted_per_lan_host)
{
        auto from = [](u8 host, u16 lport, u16 rport, u8 proto = IPPROTO_UDP) {
                pkt::desc s =
                    proto == IPPROTO_UDP ? pkt::udp(lport, rport) : pkt::tcp(lport, rport);
                s.saddr = pkt::ip(10, 0, 0, host);
                return s;
        };
        /* The count each packet's connection reads, after these first packets in order. */
        const struct {
                pkt::desc s;
                u32 count;
        } cases[] = {
            {from(1, 3074, 1), 1}, {from(1, 3074, 2), 2}, {from(2, 3074, 1), 1},
            {from(1, 3075, 1), 1}, {from(1, 3074, 3), 3}, {from(1, 3074, 3, IPPROTO_TCP), 0},
            {from(1, 3074, 1), 3}, /* a later packet: its connection's count now */
        };
        // km_lan_port_count() finds the connection through the packet, so the packet has to
        // outlive the forward.
        fe.verdict = 0;
        for (const auto &c : cases) {
                up(c.s);
                EXPECT_EQ(km_lan_port_count(fe.seen.back()), c.count)
                    << "host " << (c.s.saddr & 0xff) << " port " << c.s.sport << " to "
                    << c.s.dport;
        }
        release_held();

        /* A connection that goes takes its count with it. */
        kmbase_flush();
        fe.verdict = 0;
        // Were the three connections from before still counted, this new one would read 4.
        up(from(1, 3074, 9));
        EXPECT_EQ(km_lan_port_count(fe.seen.back()), 1u);
        release_held();
}

/* The world's accounting, with the stand-in engine holding, sending and freeing. */
TEST_F(packet_entry, the_world_follows_every_packet_to_its_end)
{
        const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
        ASSERT_EQ(sim::world_add_host("a", htonl(pkt::ip(192, 168, 1, 10)), mac), "");
        ASSERT_EQ(
            sim::world_add_conn("c", "a", IPPROTO_UDP, 5000, htonl(pkt::ip(198, 51, 100, 1)), 53),
            "");
        sim::world_conn &c = *sim::world_find_conn("c");
        // A reference and not a copy, so the checks further down read the counters as they stand
        // at that point.
        const sim::world_dir_stats &up_st = c.stats[sim::WORLD_UP];

        EXPECT_EQ(sim::world_send(c, sim::WORLD_UP, 100, 2), "");
        fe.verdict = 0;
        EXPECT_EQ(sim::world_send(c, sim::WORLD_UP, 200, 3), "");
        fe.verdict = -1;
        EXPECT_EQ(sim::world_send(c, sim::WORLD_UP, 300, 1), "");
        EXPECT_EQ(up_st.arrived.packets, 6u);
        EXPECT_EQ(up_st.arrived.bytes, 2 * 100u + 3 * 200u + 300u);
        EXPECT_EQ(up_st.passed.packets, 2u);
        EXPECT_EQ(up_st.queued.packets, 3u);
        EXPECT_EQ(up_st.queued.bytes, 600u);
        EXPECT_EQ(up_st.dropped.bytes, 300u);

        /* The engine sends one later and drops another while a new packet goes through. */
        dev_queue_xmit(fe.held[0]);
        fe.verdict = 1;
        struct sk_buff *victim = fe.held[1];
        // Frees an upload packet in the middle of a download's pass, so the drop must be booked on
        // the packet freed and not on the one being forwarded.
        fe.on_enqueue = [victim](struct sk_buff *) { kfree_skb(victim); };
        EXPECT_EQ(sim::world_send(c, sim::WORLD_DOWN, 50, 1), "");
        // Left in place, it would free the same packet again at the next send.
        fe.on_enqueue = nullptr;
        // Both packets are gone, one sent and one freed; if they stayed in the list,
        // release_held() would free them again.
        fe.held.erase(fe.held.begin(), fe.held.begin() + 2);
        EXPECT_EQ(up_st.later.packets, 1u);
        EXPECT_EQ(up_st.later.bytes, 200u);
        // 3 queued, less the one sent and the one freed.
        EXPECT_EQ(up_st.queued.packets, 1u);
        EXPECT_EQ(up_st.dropped.packets, 2u);
        // 300 bytes refused by the verdict and 200 freed later.
        EXPECT_EQ(up_st.dropped.bytes, 500u);
        EXPECT_EQ(c.stats[sim::WORLD_DOWN].passed.bytes, 50u);
        // The 2 passed at once and the 1 sent later.
        EXPECT_EQ(sim::world_delivered(sim::WORLD_UP).packets, 3u);
        EXPECT_EQ(sim::world_delivered(sim::WORLD_DOWN).packets, 1u);

        /* What went out is a real packet: right lengths, ports and checksum. */
        fe.verdict = 0;
        EXPECT_EQ(sim::world_send(c, sim::WORLD_DOWN, 64, 1, {0xde, 0xad}), "");
        struct sk_buff *skb = fe.held.back();
        struct iphdr *iph = ip_hdr(skb);
        EXPECT_EQ(skb->len, 64u);
        EXPECT_EQ(ntohs(iph->tot_len), 64);
        EXPECT_EQ(iph->saddr, htonl(pkt::ip(198, 51, 100, 1)));
        u32 sum = 0;
        for (int i = 0; i < 20; i += 2)
                sum += (u32)skb->data[i] << 8 | skb->data[i + 1];
        // Folds the carries back in, as in 0x2fffd: 0xfffd + 2 = 0xffff. The sum includes the
        // checksum field itself, so a correct header comes out as all ones.
        while (sum >> 16)
                sum = (sum & 0xffff) + (sum >> 16);
        EXPECT_EQ(sum, 0xffffu) << "header checksum";
        const u8 *udp = skb->data + 20;
        // A download carries the remote's port 53 as source and the host's 5000 as destination.
        EXPECT_EQ(udp[0] << 8 | udp[1], 53);
        EXPECT_EQ(udp[2] << 8 | udp[3], 5000);
        // The UDP length leaves out the IP header: 64 - 20 = 44.
        EXPECT_EQ(udp[4] << 8 | udp[5], 44);
        EXPECT_EQ(udp[8], 0xde);
        // Two payload bytes were given, at 8 and 9; the rest up to the asked length is zero.
        EXPECT_EQ(udp[10], 0);

        EXPECT_NE(sim::world_send(c, sim::WORLD_UP, 27, 1), "") << "shorter than its headers";
        // 30 bytes leave room for 2 of payload after the 28 of headers, but 3 are given.
        EXPECT_NE(sim::world_send(c, sim::WORLD_UP, 30, 1, {1, 2, 3}), "");
        // The refused sends were not counted as arrived: still 2 + 3 + 1.
        EXPECT_EQ(up_st.arrived.packets, 6u);
}

} // namespace
} // namespace kmbase_test
