/*
 * IPv6 in the base module: connections by the IPv6 tuple, a host's
 * addresses and families joined in one user by its MAC, the address
 * table's bound, the header chain walked within its bounds, fragments
 * gathered, and the LAN's own ICMPv6 passed untouched.
 */
#include "kmbase_fixture.h"

namespace kmbase_test
{
namespace
{

// Descriptions are written as the LAN host's upload, with its address and port as the source. A
// download is that description turned round by reply6, and ext6 takes the upload form for either
// direction.
class ipv6 : public kmbase_fixture
{
      protected:
        // The source MAC goes into the skb's own field beside the packet, so a test can change the
        // host without touching the IPv6 bytes.
        static struct sk_buff *packet6(const pkt::desc6 &s, const u8 *src_mac)
        {
                struct sk_buff *skb = pkt::build6(s);
                skb->km_dir = 0;
                memcpy(skb->km_src_mac, src_mac, 6);
                return skb;
        }
        // Without a MAC the packet comes from mac_a, so calls that differ only in address or port
        // still belong to one host.
        static int up6(const pkt::desc6 &s, const u8 *src_mac = mac_a)
        {
                return kmbase_forward(packet6(s, src_mac), sim::world_lan(), sim::world_wan(1));
        }
        static int down6(const pkt::desc6 &s)
        {
                // Neither mac_a nor mac_b, so a download can't be mistaken for a packet of one of
                // the test hosts.
                static const u8 wan_mac[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x01};
                return kmbase_forward(packet6(s, wan_mac), sim::world_wan(1), sim::world_lan());
        }
        // Takes finished wire bytes, for packets a description can't express: cut headers, false
        // lengths and single fragments. The MAC is mac_a in both directions.
        static int send6(const pkt::bytes &b, bool upload = true)
        {
                struct sk_buff *skb = pkt::skb_of(b);
                memcpy(skb->km_src_mac, mac_a, 6);
                return upload ? kmbase_forward(skb, sim::world_lan(), sim::world_wan(1))
                              : kmbase_forward(skb, sim::world_wan(1), sim::world_lan());
        }
        // Works on its own copy, so the caller's upload description stays valid for a later ext6.
        static pkt::desc6 reply6(pkt::desc6 s)
        {
                std::swap(s.saddr, s.daddr);
                std::swap(s.sport, s.dport);
                return s;
        }
        // The ports are separate from the description because a connection may be recorded with
        // other ports than the packet carries, such as 0 and 0 when the header walk stops early.
        // Returns null when there is no such connection.
        static struct km_ct_ext *ext6(const pkt::desc6 &upload, u16 lport, u16 rport)
        {
                struct nf_conn *ct =
                    km_conn_lookup6(upload.protocol, &upload.saddr, lport, &upload.daddr, rport);
                return ct ? km_ct_ext_of(ct) : nullptr;
        }
        static struct km_ct_ext *ext6(const pkt::desc6 &upload)
        {
                return ext6(upload, upload.sport, upload.dport);
        }
        static pkt::desc6 from(const char *lan, pkt::desc6 s)
        {
                s.saddr = pkt::a6(lan);
                return s;
        }
};

TEST_F(ipv6, both_directions_of_a_connection_share_one_record_with_the_tcp_timeouts)
{
        pkt::desc6 s = pkt::tcp6(40000, 443);
        ASSERT_EQ(up6(s), KM_FWD_XMIT);
        struct km_ct_ext *ext = ext6(s);
        ASSERT_NE(ext, nullptr);
        EXPECT_TRUE(ext->flags & KM_CT_INET6);
        EXPECT_EQ(memcmp(&km_ct6_of(ext)->lan, &s.saddr, 16), 0);
        struct nf_conntrack *seen = nullptr;
        // The conntrack pointer is read in the hook, while the engine has the packet; a forwarded
        // skb may be gone once down6 returns. The lambda refers to a local variable, so the hook
        // is cleared after use.
        fe.on_enqueue = [&](struct sk_buff *skb) { seen = skb->nfct; };
        ASSERT_EQ(down6(reply6(s)), KM_FWD_XMIT);
        fe.on_enqueue = nullptr;
        EXPECT_EQ(km_conn_count(), 1u);
        EXPECT_EQ(fe.seen.size(), 2u);
        EXPECT_EQ(seen, &km_ct_of(ext)->ct_general);
        EXPECT_EQ(ext->flags & (KM_CT_SEEN_UP | KM_CT_SEEN_DOWN), KM_CT_SEEN_UP | KM_CT_SEEN_DOWN);
        /* Replied TCP lives 600 s idle, not the 180 s of a stream. */
        sim::advance(KM_TIMEOUT_STREAM + HZ);
        EXPECT_EQ(km_conn_count(), 1u);
        // Idle time adds up: 181 s have passed already, and 600 s more make 781 s, past the 600 s
        // limit.
        sim::advance(KM_TIMEOUT_TCP);
        EXPECT_EQ(km_conn_count(), 0u);
}

/* The address table and the MAC index: one host, one user, whatever its addresses and families. */
TEST_F(ipv6, a_host_is_one_user_across_its_addresses_and_families)
{
        // IPv4 comes first here, so the user already has an IPv4 address when the IPv6 ones join
        // it; the next test takes the other order.
        ASSERT_EQ(up(pkt::tcp(40000, 80)), KM_FWD_XMIT); /* 192.168.1.10 from mac_a */
        struct km_user *v4 = km_user_lookup(htonl(pkt::ip(192, 168, 1, 10)));
        ASSERT_NE(v4, nullptr);
        const char *addrs[] = {"2001:db8:1::10", "2001:db8:1::abcd:1", "fe80::1"};
        for (const char *a : addrs) {
                SCOPED_TRACE(a);
                pkt::desc6 s = from(a, pkt::tcp6(40001, 443));
                ASSERT_EQ(up6(s), KM_FWD_XMIT);
                ASSERT_NE(ext6(s), nullptr);
                EXPECT_EQ(ext6(s)->user, v4);
                EXPECT_EQ(km_user_lookup6(&s.saddr), v4);
        }
        EXPECT_EQ(km_user_count(), 1u);
        EXPECT_EQ(km_addr6_count(), 3u);
        // One IPv4 connection and one for each of the three IPv6 addresses. The ports are the same
        // for all three, so the address alone keeps them apart.
        EXPECT_EQ(v4->conns, 4u);
        /* Another MAC is another host. */
        pkt::desc6 other = from("2001:db8:1::20", pkt::tcp6(40000, 443));
        ASSERT_EQ(up6(other, mac_b), KM_FWD_XMIT);
        EXPECT_NE(ext6(other)->user, v4);
        EXPECT_TRUE(ext6(other)->user->v6only);
        EXPECT_EQ(km_user_count(), 2u);
        // Rows follow the order in which addresses were first used, not their numeric order:
        // fe80::1 stands before 2001:db8:1::20. A user without IPv4 shows a dash.
        EXPECT_EQ(zet_test::read_file("/proc/kmbase/ipv6"),
                  "ipv6_address                             user_mac           user_ip\n"
                  "2001:db8:1::10                           02:00:00:00:00:0a  192.168.1.10\n"
                  "2001:db8:1::abcd:1                       02:00:00:00:00:0a  192.168.1.10\n"
                  "fe80::1                                  02:00:00:00:00:0a  192.168.1.10\n"
                  "2001:db8:1::20                           02:00:00:00:00:0b  -\n");
}

TEST_F(ipv6, a_host_that_comes_with_ipv6_first_keeps_one_user_when_its_ipv4_comes)
{
        pkt::desc6 s = pkt::tcp6(40000, 443);
        ASSERT_EQ(up6(s), KM_FWD_XMIT);
        struct km_user *u = ext6(s)->user;
        ASSERT_TRUE(u->v6only);
        EXPECT_EQ(km_user_lookup(0), nullptr) << "an IPv6-only user has no IPv4 address";
        EXPECT_EQ(km_user_addr6(u) != nullptr && !memcmp(km_user_addr6(u), &s.saddr, 16), true);
        // Cleared so that the single entry expected below can only come from the IPv4 packet.
        fe.macs_changed.clear();
        ASSERT_EQ(up(pkt::tcp(40000, 80)), KM_FWD_XMIT);
        // The same user object takes on the IPv4 address, so pointers held by its IPv6 connections
        // stay good.
        EXPECT_EQ(km_user_lookup(htonl(pkt::ip(192, 168, 1, 10))), u);
        EXPECT_FALSE(u->v6only);
        EXPECT_EQ(km_user_count(), 1u);
        ASSERT_EQ(fe.macs_changed.size(), 1u) << "the engine puts the user on its IPv4 rules";
        EXPECT_EQ(fe.macs_changed[0].first, (void *)u->tbq);
        /* A download-first IPv4 address is no host's: it gets a user of its own. */
        pkt::desc d = reply(pkt::tcp(40000, 80));
        d.daddr = pkt::ip(192, 168, 1, 77);
        ASSERT_EQ(down(d), KM_FWD_XMIT);
        EXPECT_EQ(km_user_count(), 2u);
}

TEST_F(ipv6, a_download_to_an_address_not_yet_sent_from_passes_until_the_host_replies)
{
        pkt::desc6 s = pkt::tcp6(40000, 443);
        /* The WAN opens a connection to an address the LAN never used. */
        u64 sent = delivered();
        // The packet is delivered past the engine and leaves no state: a WAN sender can't fill the
        // user or address tables by trying addresses.
        ASSERT_EQ(down6(reply6(s)), KM_FWD_XMIT);
        EXPECT_EQ(delivered(), sent + 1);
        EXPECT_EQ(km_conn_count(), 0u);
        EXPECT_EQ(km_user_count(), 0u);
        EXPECT_EQ(km_addr6_count(), 0u);
        EXPECT_TRUE(fe.seen.empty());
        /* Once the host has sent from it, the WAN's new connections to it are its user's. */
        ASSERT_EQ(up6(s), KM_FWD_XMIT);
        // Port 22 is the LAN side. Turned round, the packet goes from WAN port 50000 to LAN port
        // 22, and the lookup below uses the upload form again.
        pkt::desc6 inbound = reply6(pkt::tcp6(22, 50000));
        ASSERT_EQ(down6(inbound), KM_FWD_XMIT);
        struct km_ct_ext *in = ext6(pkt::tcp6(22, 50000));
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->user, ext6(s)->user);
}

TEST_F(ipv6, an_address_moves_with_the_last_mac_that_sent_from_it)
{
        pkt::desc6 first = pkt::tcp6(40000, 443);
        ASSERT_EQ(up6(first, mac_a), KM_FWD_XMIT);
        struct km_user *a = ext6(first)->user;
        pkt::desc6 second = pkt::tcp6(40001, 443);
        // Same source address as the first, but another MAC and another port: the port makes it a
        // new connection, and the MAC moves the address.
        ASSERT_EQ(up6(second, mac_b), KM_FWD_XMIT);
        struct km_user *b = ext6(second)->user;
        EXPECT_NE(a, b);
        EXPECT_EQ(km_user_lookup6(&first.saddr), b);
        EXPECT_EQ(ext6(first)->user, a) << "a connection stays with the user it began with";
        EXPECT_NE(kernel_log_text().find("kmbase: 2001:db8:1::10 moves from 02:00:00:00:00:0a to "
                                         "02:00:00:00:00:0b"),
                  std::string::npos);
        /* Downloads opening connections follow the address. */
        ASSERT_EQ(down6(reply6(pkt::tcp6(22, 50000))), KM_FWD_XMIT);
        EXPECT_EQ(ext6(pkt::tcp6(22, 50000))->user, b);
}

TEST_F(ipv6, a_host_inventing_addresses_churns_only_its_own_entries)
{
        pkt::desc6 neighbour = from("2001:db8:1::20", pkt::tcp6(40000, 443));
        ASSERT_EQ(up6(neighbour, mac_b), KM_FWD_XMIT);
        // Three times the bound of 16 gives 48 addresses, so the host's entries are replaced twice
        // over.
        const u32 invented = 3 * KM_USER_ADDRS6;
        for (u32 i = 0; i < invented; i++) {
                pkt::desc6 s = pkt::tcp6(40000, 443);
                // Byte 13 keeps the invented addresses clear of the neighbour's: i = 47 gives
                // 2001:db8:1::aa:2f.
                s.saddr.s6_addr[13] = 0xaa;
                s.saddr.s6_addr[14] = (u8)(i >> 8);
                s.saddr.s6_addr[15] = (u8)i;
                ASSERT_EQ(up6(s), KM_FWD_XMIT);
                ASSERT_NE(ext6(s), nullptr) << "every address's traffic is still its host's";
        }
        EXPECT_EQ(km_user_count(), 2u);
        // 16 entries for the inventing host and one for the neighbour. The bound is per user, so
        // the neighbour's entry is not the one given up.
        EXPECT_EQ(km_addr6_count(), KM_USER_ADDRS6 + 1);
        EXPECT_EQ(km_user_lookup6(&neighbour.saddr), ext6(neighbour)->user);
        EXPECT_NE(
            kernel_log_text().find("kmbase: 02:00:00:00:00:0a uses more than 16 IPv6 addresses"),
            std::string::npos);
        /* The connections of one host are bounded by its share, as for IPv4. */
        EXPECT_EQ(km_conn_count(), invented + 1);
}

TEST_F(ipv6, both_families_count_against_one_share_and_one_udp_port)
{
        // The last argument is the share of one host: three connections. One IPv4 and two IPv6
        // ones fill it, and the fourth packet is dropped.
        relimit(KM_MAX_USERS_DEFAULT, KM_MAX_CONNS_DEFAULT, 3);
        u32 on_port = 0;
        fe.on_enqueue = [&](struct sk_buff *skb) { on_port = km_lan_port_count(skb); };
        ASSERT_EQ(up(pkt::udp(6881, 1000)), KM_FWD_XMIT);
        ASSERT_EQ(up6(pkt::udp6(6881, 1001)), KM_FWD_XMIT);
        EXPECT_EQ(on_port, 2u) << "a P2P program's port counts across families";
        ASSERT_EQ(up6(pkt::udp6(6881, 1002)), KM_FWD_XMIT);
        EXPECT_EQ(up6(pkt::udp6(6881, 1003)), KM_FWD_DROP) << "the host's share is full";
        EXPECT_NE(kernel_log_text().find(
                      "kmbase: 2001:db8:1::10 holds 3 connections, a new one is dropped"),
                  std::string::npos);
        fe.on_enqueue = nullptr;
        relimit(KM_MAX_USERS_DEFAULT, KM_MAX_CONNS_DEFAULT);
}

/* The LAN's own ICMPv6 never reaches the engine; echo is a connection. */
TEST_F(ipv6, only_echo_of_icmpv6_is_tracked)
{
        struct icmp_case {
                u8 type;
                bool tracked;
        };
        const icmp_case cases[] = {
            {128, true},  {129, true},  /* echo request, reply */
            {133, false}, {134, false}, /* router solicitation, advertisement */
            {135, false}, {136, false}, /* neighbour solicitation, advertisement */
            {137, false},               /* redirect */
            {130, false}, {131, false}, {132, false}, {143, false}, /* multicast listeners */
            {1, false},   {2, false},   {3, false},                 /* errors, too big among them */
        };
        // With this verdict the return value shows the path: type 128 reaches the engine and gives
        // KM_FWD_DROP, while type 135 goes round it and gives KM_FWD_XMIT.
        fe.verdict = -1; /* an engine that would drop all it sees */
        for (const icmp_case &c : cases) {
                SCOPED_TRACE((int)c.type);
                fe.seen.clear();
                pkt::desc6 s = pkt::icmp6(c.type);
                // The ICMPv6 type then lies behind an extension header and is found only by
                // walking the chain.
                s.ext = {IPPROTO_HOPOPTS}; /* as multicast listener messages come */
                int r = up6(s);
                EXPECT_EQ(r, c.tracked ? KM_FWD_DROP : KM_FWD_XMIT);
                EXPECT_EQ(fe.seen.size(), c.tracked ? 1u : 0u);
                // Drops the record of a tracked type, so the next case starts without connections.
                kmbase_flush();
        }
        fe.verdict = 1;
        ASSERT_EQ(up6(pkt::icmp6(128)), KM_FWD_XMIT);
        sim::advance(KM_TIMEOUT_UNREPLIED + HZ);
        EXPECT_EQ(km_conn_count(), 0u) << "echo expires as ICMP does";
}

TEST_F(ipv6, the_header_chain_is_walked_within_its_bounds)
{
        const u8 chain[] = {IPPROTO_HOPOPTS, IPPROTO_DSTOPTS, IPPROTO_ROUTING, IPPROTO_DSTOPTS};
        pkt::desc6 s = pkt::tcp6(40000, 443);
        s.ext.assign(chain, chain + 4);
        ASSERT_EQ(up6(s), KM_FWD_XMIT);
        EXPECT_NE(ext6(s), nullptr) << "the ports behind four extension headers";

        /* Past the bound: tracked by the header the walk stopped at, without ports. */
        pkt::desc6 deep = pkt::tcp6(40000, 444);
        // One header more than the walk allows, so it ends on a destination options header and
        // never reaches the TCP ports.
        deep.ext.assign(KM_IP6_EXT_MAX + 1, IPPROTO_DSTOPTS);
        fe.seen.clear();
        ASSERT_EQ(up6(deep), KM_FWD_XMIT);
        EXPECT_EQ(fe.seen.size(), 1u);
        pkt::desc6 key = deep;
        key.protocol = IPPROTO_DSTOPTS;
        EXPECT_NE(ext6(key, 0, 0), nullptr);

        /* Cut short: a header past the payload, a payload past the packet. */
        pkt::bytes b = pkt::wire6(s);
        // The 40-byte IPv6 header and 12 bytes after it. An extension header takes at least 8
        // bytes, so the second one is already cut off.
        pkt::bytes cut(b.begin(), b.begin() + 40 + 12);
        // The payload length is set to the 12 bytes left, so the lengths agree and only the header
        // chain runs out.
        pkt::put16(cut, 4, 12);
        pkt::bytes longer = b;
        // The whole packet size, 40 bytes of header included, is claimed as payload: 40 bytes more
        // than follow.
        pkt::put16(longer, 4, (u32)b.size());
        for (const pkt::bytes &bad : {cut, longer}) {
                fe.seen.clear();
                u32 conns = km_conn_count();
                // Malformed packets are passed on, but neither the engine nor the connection table
                // learns of them.
                EXPECT_EQ(send6(bad), KM_FWD_XMIT);
                EXPECT_TRUE(fe.seen.empty());
                EXPECT_EQ(km_conn_count(), conns);
        }
}

TEST_F(ipv6, fragments_are_gathered_and_tracked_by_the_ports_of_the_first)
{
        // 4,000 bytes and the 8-byte UDP header make 4,008, split into 1,480, 1,480 and 1,048.
        pkt::desc6 s = pkt::udp6(5000, 53, pkt::bytes(4000, 0x5a));
        std::vector<pkt::bytes> d = pkt::fragments6(s, 77, 1480);
        ASSERT_EQ(d.size(), 3u);
        u32 wire = 0;
        for (const pkt::bytes &f : d)
                wire += (u32)f.size();
        u32 seen_len = 0;
        fe.on_enqueue = [&](struct sk_buff *skb) { seen_len = skb_wire_len(skb); };
        // Last, first, middle: having both ends is not enough, and only the middle fragment
        // releases the datagram.
        for (int i : {2, 0, 1}) {
                int r = send6(d[(size_t)i]);
                EXPECT_EQ(r, i == 1 ? KM_FWD_XMIT : KM_FWD_STOLEN);
        }
        fe.on_enqueue = nullptr;
        ASSERT_EQ(fe.seen.size(), 1u);
        EXPECT_EQ(seen_len, wire) << "the engine gets the datagram whole";
        // Only the first fragment carries ports 5000 and 53, though it arrived second.
        EXPECT_NE(ext6(s), nullptr);
        EXPECT_EQ(km_frag_datagrams(), 0u);

        /* Incomplete: dropped after its time, with a line naming its source. */
        send6(pkt::fragments6(s, 78, 1480)[0]);
        EXPECT_EQ(km_frag_datagrams(), 1u);
        sim::advance(KM_FRAG_TIMEOUT + 1);
        EXPECT_EQ(km_frag_datagrams(), 0u);
        EXPECT_NE(
            kernel_log_text().find("kmbase: a datagram of 2001:db8:1::10 dropped: incomplete"),
            std::string::npos);
}

} // namespace
} // namespace kmbase_test
