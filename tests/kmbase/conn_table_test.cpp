/*
 * The connection table under keys made to collide: a table filled to its
 * limit with keys that share their two buckets keeps every record it
 * would have kept, an entry moves to its other bucket to make room, the
 * records leave and come back, a burst over them has the effects of its
 * packets one by one, and the hash is seeded afresh at each init.
 */
#include <set>
#include <utility>

#include "kmbase/conn_table.h"
#include "kmbase_fixture.h"

namespace kmbase_test
{
namespace
{

class conn_table : public kmbase_fixture
{
      protected:
        /* Each packet the engine got: its record and its id (passed ones are gone after). */
        std::vector<struct nf_conntrack *> seen_nfct;
        std::vector<u64> seen_ids;

        void SetUp() override
        {
                kmbase_fixture::SetUp();
                fe.on_enqueue = [this](struct sk_buff *skb) {
                        seen_nfct.push_back(skb->nfct);
                        seen_ids.push_back(skb->host_id);
                };
        }
        void TearDown() override
        {
                release_held();
                relimit(KM_MAX_USERS_DEFAULT, KM_MAX_CONNS_DEFAULT);
                kmbase_fixture::TearDown();
        }

        /* A UDP upload of one LAN host from `port`. */
        static pkt::desc key(u16 port)
        {
                pkt::desc s = pkt::udp(port, 53);
                s.saddr = pkt::ip(10, 0, 0, 1);
                return s;
        }
        static void buckets(const pkt::desc &s, u32 b[2])
        {
                km_conn_buckets_of(s.protocol, htonl(s.saddr), s.sport, htonl(s.daddr), s.dport, b);
        }

        /* The first n ports from `from` on whose keys `want` says yes. */
        template <typename F>
        static std::vector<pkt::desc> keys_where(u32 n, F want, u16 from = 1024)
        {
                std::vector<pkt::desc> v;
                for (u32 port = from; port < 65536 && v.size() < n; port++) {
                        u32 b[2];
                        buckets(key((u16)port), b);
                        if (want(b))
                                v.push_back(key((u16)port));
                }
                EXPECT_EQ(v.size(), n) << "not enough keys found";
                return v;
        }

        /* Forwards an upload of each; true when every one reached the engine with its record. */
        bool all_tracked(const std::vector<pkt::desc> &keys)
        {
                bool all = true;
                for (const pkt::desc &s : keys) {
                        size_t seen = seen_nfct.size();
                        EXPECT_EQ(up(s), KM_FWD_XMIT);
                        all &= seen_nfct.size() == seen + 1 && conn_of(s) != nullptr &&
                               seen_nfct.back() == &conn_of(s)->ct_general;
                }
                return all;
        }
        static bool all_found(const std::vector<pkt::desc> &keys)
        {
                std::set<struct nf_conn *> cts;
                for (const pkt::desc &s : keys)
                        cts.insert(conn_of(s));
                return !cts.count(nullptr) && cts.size() == keys.size();
        }
};

TEST_F(conn_table, keys_that_share_both_buckets_fill_the_table_to_its_limit)
{
        const u32 limit = 5 * KM_CONN_BUCKET_SLOTS;
        relimit(4, limit, 2 * limit); /* the host's share is not what stops it */
        u32 pair[2];
        buckets(key(1024), pair);
        auto same_pair = [&](const u32 b[2]) {
                return std::set<u32>{b[0], b[1]} == std::set<u32>{pair[0], pair[1]};
        };
        std::vector<pkt::desc> keys = keys_where(limit + 1, same_pair);
        std::vector<pkt::desc> first(keys.begin(), keys.begin() + limit / 2),
            second(keys.begin() + limit / 2, keys.begin() + limit);

        EXPECT_TRUE(all_tracked(first));
        sim::advance(KM_TIMEOUT_UNREPLIED / 2);
        EXPECT_TRUE(all_tracked(second));
        EXPECT_EQ(km_conn_count(), limit);
        EXPECT_EQ(km_conn_spilled(), limit - 2 * KM_CONN_BUCKET_SLOTS)
            << "two buckets' worth in the buckets, the rest on the spill chain";
        EXPECT_TRUE(all_found(keys_where(limit, same_pair)));

        /* Beyond the limit, as with any key: the host's oldest unreplied one makes room. */
        EXPECT_TRUE(all_tracked({keys.back()}));
        EXPECT_EQ(conn_of(first.front()), nullptr);
        EXPECT_EQ(km_conn_count(), limit);
        second.push_back(keys.back());
        first.erase(first.begin());

        /* The first half expires, wherever its records were; the second stays. */
        sim::advance(KM_TIMEOUT_UNREPLIED / 2 + 2);
        EXPECT_EQ(km_conn_count(), second.size());
        for (const pkt::desc &s : first)
                EXPECT_EQ(conn_of(s), nullptr);
        EXPECT_TRUE(all_found(second));

        /* It comes back, in the places it left. */
        EXPECT_TRUE(all_tracked(first));
        EXPECT_EQ(km_conn_count(), limit);
        std::vector<pkt::desc> now = second;
        now.insert(now.end(), first.begin(), first.end());
        EXPECT_TRUE(all_found(now));
        kmbase_flush();
        EXPECT_EQ(km_conn_spilled(), 0u);
}

TEST_F(conn_table, an_entry_moves_to_its_other_bucket_to_make_room)
{
        relimit(4, 64);
        u32 target[2];
        buckets(key(1024), target);
        const u32 a = target[0], b = target[1];
        /* Fill both buckets of the key with keys whose other bucket is elsewhere. */
        std::vector<pkt::desc> fill_a = keys_where(
            KM_CONN_BUCKET_SLOTS, [&](const u32 k[2]) { return k[0] == a && k[1] != b; }, 1025);
        std::vector<pkt::desc> fill_b = keys_where(
            KM_CONN_BUCKET_SLOTS, [&](const u32 k[2]) { return k[0] == b && k[1] != a; }, 1025);
        EXPECT_TRUE(all_tracked(fill_a));
        EXPECT_TRUE(all_tracked(fill_b));
        EXPECT_EQ(km_conn_spilled(), 0u);

        /*
         * The new key comes in a burst, between a packet of the entry that
         * moves for it (its first bucket's first) and that packet's hints:
         * each packet still gets its own record.
         */
        std::vector<pkt::desc> burst = {fill_b[0], fill_b[1], fill_b[2], fill_b[3],
                                        key(1024), fill_b[4], fill_a[0]};
        std::vector<struct km_fwd> fwd;
        for (const pkt::desc &s : burst)
                fwd.push_back({packet(s), sim::world_lan(), sim::world_wan(1), 99});
        seen_nfct.clear();
        kmbase_forward_burst(fwd.data(), (u32)fwd.size());
        ASSERT_EQ(seen_nfct.size(), burst.size());
        for (u32 i = 0; i < burst.size(); i++) {
                SCOPED_TRACE(i);
                EXPECT_EQ(fwd[i].verdict, KM_FWD_XMIT);
                EXPECT_EQ(seen_nfct[i], &conn_of(burst[i])->ct_general);
        }
        EXPECT_EQ(km_conn_spilled(), 0u) << "a move made room: nothing on the spill chain";
        std::vector<pkt::desc> all = fill_a;
        all.insert(all.end(), fill_b.begin(), fill_b.end());
        all.push_back(key(1024));
        EXPECT_TRUE(all_found(all));
        EXPECT_EQ(km_conn_count(), all.size());
}

/* A hint may come only for a record the table holds now. */
u32 hints_checked;
void check_hint(void *p, u32, u32)
{
        const struct km_conn_key *k = km_ct_key(static_cast<struct km_ct_ext *>(p));
        EXPECT_EQ(km_conn_lookup(k->proto, k->lan_ip, k->lan_port, k->wan_ip, k->wan_port),
                  km_ct_of(static_cast<struct km_ct_ext *>(p)));
        hints_checked++;
}

/* Every fifth port's new connection is refused: its record leaves at once. */
int refuse_every_fifth_port(struct sk_buff *skb)
{
        const u8 *th = pkt::transport(skb);
        return (th[0] << 8 | th[1]) % 5 == 0;
}

TEST_F(conn_table, a_burst_over_colliding_keys_has_the_effects_of_its_packets_one_by_one)
{
        /*
         * Half the keys on one bucket pair, half with one bucket in it:
         * within the burst new records take entries, push others to their
         * other bucket or onto the spill chain, and refused ones leave at
         * once, while the packets behind them have been hinted already.
         */
        const u32 limit = 6 * KM_CONN_BUCKET_SLOTS;
        /*
         * The table's seed from a fixed point: which keys share the pair, and
         * so how many of them the refusals take away, must not depend on how
         * much randomness the tests before this one drew.
         */
        kernel_random_seed(1);
        relimit(4, limit);
        u32 pair[2];
        buckets(key(1024), pair);
        auto in_pair = [&](u32 b) { return b == pair[0] || b == pair[1]; };
        std::vector<pkt::desc> keys =
            keys_where(limit / 2, [&](const u32 b[2]) { return in_pair(b[0]) && in_pair(b[1]); });
        for (const pkt::desc &s :
             keys_where(limit / 2, [&](const u32 b[2]) { return in_pair(b[0]) != in_pair(b[1]); }))
                keys.push_back(s);
        km_tbq_p2p_limit = refuse_every_fifth_port;
        km_zet_tbq_prefetch = check_hint;

        struct outcome {
                std::vector<int> verdicts;
                std::vector<u64> seen;
                u32 conns, spilled;
                bool operator==(const outcome &) const = default;
        };
        auto run = [&](bool burst) {
                kmbase_flush();
                seen_ids.clear();
                std::vector<struct km_fwd> fwd;
                for (u32 round = 0; round < 3; round++)
                        for (u32 i = round; i < keys.size(); i += 1 + round) {
                                struct sk_buff *skb = packet(keys[i]);
                                skb->host_id = i;
                                fwd.push_back({skb, sim::world_lan(), sim::world_wan(1), 99});
                        }
                outcome o;
                o.verdicts = forward_all(fwd, burst);
                o.seen = seen_ids;
                o.conns = km_conn_count();
                o.spilled = km_conn_spilled();
                return o;
        };
        outcome one_by_one = run(false), burst = run(true);
        km_zet_tbq_prefetch = nullptr;
        km_tbq_p2p_limit = fake_p2p_limit;

        EXPECT_EQ(one_by_one, burst);
        EXPECT_GT(one_by_one.verdicts.size(), 2 * KM_BURST);
        EXPECT_GT(one_by_one.spilled, 0u);
        EXPECT_LT(one_by_one.conns, limit) << "the refused ones left";
        EXPECT_GT(hints_checked, 0u);
}

TEST_F(conn_table, is_seeded_afresh_at_each_init)
{
        std::vector<std::vector<u32>> layouts;
        for (int init = 0; init < 2; init++) {
                relimit(4, 64);
                std::vector<u32> layout;
                for (u16 port = 1024; port < 1040; port++) {
                        u32 b[2];
                        buckets(key(port), b);
                        layout.push_back(b[0]);
                }
                layouts.push_back(layout);
        }
        EXPECT_NE(layouts[0], layouts[1]) << "the same keys fall elsewhere after a new init";
}

/*
 * A bucket's search looks only at its signatures: the spill count beside
 * them, whatever its value, never names an entry (there is no record
 * pointer behind it).
 */
TEST(conn_bucket, matches_the_entries_of_its_signature_and_nothing_past_them)
{
        const u32 all = (1u << KM_CONN_BUCKET_SLOTS) - 1;
        struct match_case {
                const char *what;
                u16 sig;
                u32 spill;
                u32 holding; /* entries that carry sig; of the others, half free, half near it */
        };
        const u16 sig = 0x5a3c;
        const match_case cases[] = {
            {"none", sig, 0, 0},
            {"the first", sig, 0, 1u},
            {"the last", sig, 0, 1u << (KM_CONN_BUCKET_SLOTS - 1)},
            {"some", sig, 7, 0b101u},
            {"all", sig, 1, all},
            {"none, the spill count's low half equal to it", sig, sig, 0},
            {"none, its high half equal to it", sig, (u32)sig << 16, 0},
            {"the first, both halves equal to it", sig, (u32)sig << 16 | sig, 1u},
        };
        for (const match_case &c : cases) {
                struct km_conn_bucket b = {};
                for (u32 i = 0; i < KM_CONN_BUCKET_SLOTS; i++)
                        b.sig[i] = (c.holding >> i & 1) ? c.sig : (u16)(i % 2 ? c.sig ^ 1 : 0);
                b.spill = c.spill;
                EXPECT_EQ(km_conn_bucket_match(&b, c.sig), c.holding) << c.what;
        }
}

/*
 * Keys that share a bucket and a signature are told apart by the record's
 * key alone: each of the five fields counts, each port on its own.
 */
TEST(conn_bucket, a_record_matches_its_own_key_and_no_key_that_differs_in_one_field)
{
        struct km_conn c = {};
        const struct km_conn_key own = {htonl(pkt::ip(10, 0, 0, 7)), htonl(pkt::ip(203, 0, 113, 9)),
                                        40000, 443, IPPROTO_TCP};
        c.key = own;
        const struct km_ct_ext *rec = &c.ext;
        EXPECT_TRUE(km_conn_key_is(rec, &own));

        struct key_case {
                const char *what;
                void (*change)(struct km_conn_key &);
        };
        const key_case cases[] = {
            {"the LAN address", [](struct km_conn_key &k) { k.lan_ip ^= htonl(1); }},
            {"the WAN address", [](struct km_conn_key &k) { k.wan_ip ^= htonl(0x100); }},
            {"the LAN port", [](struct km_conn_key &k) { k.lan_port++; }},
            {"the WAN port", [](struct km_conn_key &k) { k.wan_port = 80; }},
            {"the ports swapped", [](struct km_conn_key &k) { std::swap(k.lan_port, k.wan_port); }},
            {"the addresses swapped", [](struct km_conn_key &k) { std::swap(k.lan_ip, k.wan_ip); }},
            {"the protocol", [](struct km_conn_key &k) { k.proto = IPPROTO_UDP; }},
        };
        for (const key_case &c : cases) {
                struct km_conn_key k = own;
                c.change(k);
                EXPECT_FALSE(km_conn_key_is(rec, &k)) << c.what;
        }
}

} // namespace
} // namespace kmbase_test
