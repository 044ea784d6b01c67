/*
 * The burst entry: packets handed over together get the verdicts, and
 * leave the records, that handing each over in turn would have, and the
 * engine's hint slot only ever hears of records the table holds.
 */
#include <algorithm>
#include <map>

#include "kmbase_fixture.h"

namespace kmbase_test
{
namespace
{

/* A packet of a scenario: what it is and the way it goes. */
struct step {
        pkt::desc s;
        bool down = false;      /* WAN to LAN */
        bool no_way = false;    /* no device to leave by */
        bool truncated = false; /* cut inside its TCP header: untracked */
};

/* What one run of a scenario left: every effect the base module's caller or engine sees. */
struct outcome {
        std::vector<int> verdicts;
        std::vector<u64> seen; /* the packets the engine got, by id, in order */
        std::vector<u32> seen_dir;
        int p2p_calls = 0;
        std::vector<u16> ports_added;
        u32 conns = 0, users = 0;
        u64 delivered = 0;
        std::vector<int> uses; /* each connection's references, in the order of its first packet */
        bool operator==(const outcome &) const = default;
};

/* The engine's answer for a packet: by its LAN port, so that it is the same in both runs. */
int verdict_of(struct sk_buff *skb)
{
        const u8 *th = pkt::transport(skb);
        u16 sport = (u16)(th[0] << 8 | th[1]), dport = (u16)(th[2] << 8 | th[3]);
        u16 lan_port = skb->km_dir == SKB_DIR_UPLOAD ? sport : dport;
        return lan_port % 3 == 0 ? 1 : lan_port % 3 == 1 ? 0 : -1;
}

/* Refuses the new connections of local UDP port 6881 alone. */
int p2p_refuse_6881(struct sk_buff *skb)
{
        engine->p2p_calls++;
        const u8 *th = pkt::transport(skb);
        return ip_hdr(skb)->protocol == IPPROTO_UDP && (th[0] << 8 | th[1]) == 6881;
}

struct hint {
        void *ext;
        u32 dir, step;
};
std::vector<hint> hints;
void record_hint(void *p, u32 dir, u32 step)
{
        /* A hint may come only for a record the table holds now. */
        const struct km_conn_key *k = km_ct_key(static_cast<struct km_ct_ext *>(p));
        EXPECT_EQ(km_conn_lookup(k->proto, k->lan_ip, k->lan_port, k->wan_ip, k->wan_port),
                  km_ct_of(static_cast<struct km_ct_ext *>(p)));
        hints.push_back({p, dir, step});
}

class burst_entry : public kmbase_fixture
{
      protected:
        std::vector<u64> seen_ids; /* the engine's packets by id: passed ones are gone after */

        void SetUp() override
        {
                kmbase_fixture::SetUp();
                km_tbq_p2p_limit = p2p_refuse_6881;
                fe.on_enqueue = [this](struct sk_buff *skb) {
                        seen_ids.push_back(skb->host_id);
                        fe.verdict = verdict_of(skb);
                };
                hints.clear();
        }
        void TearDown() override
        {
                km_zet_tbq_prefetch = nullptr;
                kmbase_fixture::TearDown();
        }

        /*
         * Some 80 packets over 12 connections of 3 users: new connections
         * and their next packets in one burst, replies, a refused P2P
         * port, malformed and undeliverable packets, and each engine answer.
         */
        static std::vector<step> scenario()
        {
                std::vector<step> v;
                for (u32 round = 0; round < 7; round++) {
                        for (u16 c = 0; c < 12; c++) {
                                pkt::desc s = c % 4 == 3 ? pkt::udp((u16)(5000 + c), 53)
                                                         : pkt::tcp((u16)(40000 + c), 80);
                                s.saddr = pkt::ip(192, 168, 1, (u8)(10 + c % 3));
                                bool down = (round + c) % 2 == 1;
                                if (down) {
                                        std::swap(s.saddr, s.daddr);
                                        std::swap(s.sport, s.dport);
                                }
                                v.push_back({s, down});
                        }
                        v.push_back({pkt::udp(6881, 6881)});
                }
                v.insert(v.begin() + 5, step{pkt::tcp(40001, 80), false, true});
                v.insert(v.begin() + 40, step{pkt::tcp(40002, 80), false, false, true});
                return v;
        }

        outcome run(const std::vector<step> &steps, bool burst)
        {
                outcome o;
                u64 sent = delivered();
                std::vector<struct km_fwd> fwd;
                std::vector<struct nf_conn *> conns;
                static const u8 wan_mac[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x01};
                for (u32 i = 0; i < steps.size(); i++) {
                        const step &st = steps[i];
                        struct sk_buff *skb = packet(st.s, st.down ? wan_mac : mac_a);
                        skb->host_id = i;
                        if (st.truncated)
                                skb->len = sizeof(struct iphdr) + 8;
                        struct net_device *lan = sim::world_lan(), *wan = sim::world_wan(1);
                        struct net_device *in = st.down ? wan : lan, *out = st.down ? lan : wan;
                        fwd.push_back({skb, in, st.no_way ? nullptr : out, 99});
                }
                o.verdicts = forward_all(fwd, burst);
                o.seen = seen_ids;
                o.seen_dir = fe.seen_dir;
                o.p2p_calls = fe.p2p_calls;
                o.ports_added = fe.ports_added;
                o.conns = km_conn_count();
                o.users = km_user_count();
                o.delivered = delivered() - sent;
                for (const step &st : steps) {
                        pkt::desc up = st.s;
                        if (st.down) {
                                std::swap(up.saddr, up.daddr);
                                std::swap(up.sport, up.dport);
                        }
                        struct nf_conn *ct = conn_of(up);
                        if (ct && std::find(conns.begin(), conns.end(), ct) == conns.end()) {
                                conns.push_back(ct);
                                o.uses.push_back(ct->ct_general.use);
                        }
                }
                return o;
        }

        /* Back to an empty table and a stand-in engine that has seen nothing. */
        void reset()
        {
                release_held();
                kmbase_flush();
                fe.seen.clear();
                fe.seen_dir.clear();
                seen_ids.clear();
                fe.p2p_calls = 0;
                fe.ports_added.clear();
                hints.clear();
        }
};

TEST_F(burst_entry, a_burst_has_the_effects_of_its_packets_one_by_one)
{
        const std::vector<step> steps = scenario();
        /* Twice each: from an empty table, then with every record already there. */
        outcome one_by_one = run(steps, false), again = run(steps, false);
        reset();
        outcome burst = run(steps, true), burst_again = run(steps, true);

        ASSERT_GT(steps.size(), 2 * KM_BURST) << "more than one run of the look-ahead";
        EXPECT_EQ(one_by_one, burst);
        EXPECT_EQ(again, burst_again);
        std::map<int, int> answers;
        for (int v : one_by_one.verdicts)
                answers[v]++;
        EXPECT_GT(answers[KM_FWD_XMIT], 0);
        EXPECT_GT(answers[KM_FWD_STOLEN], 0);
        EXPECT_GT(answers[KM_FWD_DROP], 0);
        EXPECT_GT(one_by_one.p2p_calls, 0);
        EXPECT_EQ(burst.verdicts.back(), KM_FWD_DROP) << "the refused P2P port, every time";
}

TEST_F(burst_entry, hints_name_records_of_the_table_in_the_packets_direction)
{
        km_zet_tbq_prefetch = record_hint;
        const std::vector<step> steps = scenario();
        run(steps, true); /* the records are made */
        EXPECT_FALSE(hints.empty()) << "later packets of a new connection find its record";
        hints.clear();
        run(steps, true);

        std::map<void *, std::map<u32, int>> per_record;
        for (const hint &h : hints) {
                EXPECT_TRUE(h.dir == SKB_DIR_UPLOAD || h.dir == SKB_DIR_DOWNLOAD);
                EXPECT_TRUE(h.step == KM_HINT_CONN || h.step == KM_HINT_USER);
                per_record[h.ext][h.step]++;
        }
        EXPECT_EQ(per_record.size(), 12u) << "every connection's record, and only those";
        for (const auto &[ext, steps_seen] : per_record)
                EXPECT_EQ(steps_seen.size(), 2u) << "both steps for each";
}

/*
 * When each packet of a burst of known connections hears of each step:
 * every packet from half a step's distance on gets it once, before its
 * turn and not before the step before it; the lead grows from there and
 * is the whole distance once the burst is under way; no step hints more
 * than two packets in one turn.
 */
TEST_F(burst_entry, each_step_reaches_every_packet_after_its_first_few_in_time)
{
        struct moment {
                u32 turn; /* packets delivered before it */
                u32 step;
        };
        std::map<void *, std::vector<moment>> heard; /* by record: its hints, in order */
        std::map<void *, u32> turn_of;               /* by record: its packet's turn */
        static std::map<void *, std::vector<moment>> *now_heard;
        static u32 delivered_now;
        now_heard = &heard;
        delivered_now = 0;
        km_zet_tbq_prefetch = [](void *ext, u32, u32 step) {
                (*now_heard)[ext].push_back({delivered_now, step});
        };
        fe.on_enqueue = [&](struct sk_buff *skb) {
                turn_of[km_ct_ext_of(reinterpret_cast<struct nf_conn *>(skb->nfct))] =
                    delivered_now++;
        };
        auto burst = [&] {
                std::vector<struct km_fwd> fwd;
                for (u16 c = 0; c < KM_BURST; c++)
                        fwd.push_back({packet(pkt::tcp((u16)(41000 + c), 80)), sim::world_lan(),
                                       sim::world_wan(1), 99});
                forward_all(fwd, true);
        };
        burst(); /* the records are made */
        heard.clear();
        turn_of.clear();
        delivered_now = 0;
        burst();
        ASSERT_EQ(turn_of.size(), KM_BURST);

        struct step_of {
                u32 step, ahead;
        };
        for (step_of st : {step_of{KM_HINT_CONN, KM_AHEAD_CONN}, {KM_HINT_USER, KM_AHEAD_USER}}) {
                SCOPED_TRACE(st.step);
                std::map<u32, int> per_turn;
                for (const auto &[ext, j] : turn_of) {
                        std::vector<moment> got;
                        for (const moment &m : heard[ext])
                                if (m.step == st.step)
                                        got.push_back(m);
                        if (j < st.ahead / 2) {
                                EXPECT_TRUE(got.empty()) << "packet " << j;
                                continue;
                        }
                        ASSERT_EQ(got.size(), 1u) << "packet " << j;
                        u32 lead = j - got[0].turn;
                        EXPECT_GE(lead, 1u) << "packet " << j;
                        EXPECT_LE(lead, st.ahead) << "packet " << j;
                        if (j >= 2 * st.ahead) {
                                EXPECT_EQ(lead, st.ahead) << "packet " << j;
                        }
                        per_turn[got[0].turn]++;
                        /* A packet that hears of its connection first hears of its user after. */
                        if (st.step == KM_HINT_USER && j >= KM_AHEAD_CONN / 2) {
                                const moment &first = heard[ext].front();
                                EXPECT_EQ(first.step, KM_HINT_CONN) << "packet " << j;
                                EXPECT_LE(first.turn, got[0].turn) << "packet " << j;
                        }
                }
                for (const auto &[turn, n] : per_turn)
                        EXPECT_LE(n, 2) << "turn " << turn;
        }
}

TEST_F(burst_entry, an_empty_burst_and_a_burst_of_one_are_the_plain_entry)
{
        kmbase_forward_burst(nullptr, 0);
        EXPECT_TRUE(fe.seen.empty());
        struct km_fwd one = {packet(pkt::tcp(40002, 80)), sim::world_lan(), sim::world_wan(1), 99};
        kmbase_forward_burst(&one, 1);
        EXPECT_EQ(one.verdict, KM_FWD_XMIT);
        EXPECT_EQ(fe.seen.size(), 1u);
        EXPECT_EQ(delivered(), 1u);
        EXPECT_EQ(kernel_bh_depth(), 0);
}

/*
 * A datagram whose last fragment comes in a burst is looked up by its own
 * key, not by whatever the burst had worked out for that place in its
 * window: here the place a packet of another connection used before, and,
 * in a burst of its own, one nothing was worked out for.
 */
TEST_F(burst_entry, a_datagram_gathered_in_a_burst_finds_its_own_connection)
{
        const pkt::desc other = pkt::udp(6000, 53), whole = pkt::udp(6003, 53);
        const std::vector<pkt::bytes> frags =
            pkt::fragments(pkt::udp(6003, 53, pkt::bytes(3000, 0x5a)), 7, 1480);
        ASSERT_EQ(frags.size(), 3u);
        EXPECT_EQ(up(whole), KM_FWD_XMIT);
        struct nf_conn *ct = conn_of(whole);
        ASSERT_NE(ct, nullptr);
        std::vector<struct nf_conntrack *> got; /* the connection of each datagram of port 6003 */
        fe.on_enqueue = [&](struct sk_buff *skb) {
                if ((pkt::transport(skb)[0] << 8 | pkt::transport(skb)[1]) == 6003)
                        got.push_back(skb->nfct);
        };

        std::vector<struct km_fwd> fwd;
        struct net_device *lan = sim::world_lan(), *wan = sim::world_wan(1);
        for (u32 i = 0; i + 2 < KM_BURST; i++)
                fwd.push_back({packet(other), lan, wan, 0});
        for (const pkt::bytes &f : frags) /* the last one takes the window's first place again */
                fwd.push_back({raw_packet(f), lan, wan, 0});
        EXPECT_EQ(forward_all(fwd, true).back(), KM_FWD_XMIT);
        fwd.clear();
        for (const pkt::bytes &f : pkt::fragments(pkt::udp(6003, 53, pkt::bytes(3000, 1)), 8, 1480))
                fwd.push_back({raw_packet(f), lan, wan, 0});
        EXPECT_EQ(forward_all(fwd, true).back(), KM_FWD_XMIT);

        EXPECT_EQ(got, (std::vector<struct nf_conntrack *>{&ct->ct_general, &ct->ct_general}));
        EXPECT_EQ(km_conn_count(), 2u) << "no second record for one key";
}

} // namespace
} // namespace kmbase_test
