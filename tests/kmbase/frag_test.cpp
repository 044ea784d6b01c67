/*
 * Fragments: a datagram is gathered and goes to the engine whole, as its
 * first fragment with the others chained in offset order; incomplete and
 * broken datagrams are dropped within the bounds.
 */
#include <numeric>

#include "kmbase_fixture.h"

namespace kmbase_test
{
namespace
{

class fragments : public kmbase_fixture
{
      protected:
        /* A UDP datagram of `payload` bytes from port 5000, in fragments of 1,480 bytes. */
        static std::vector<pkt::bytes> datagram(u16 id, u32 payload = 4000, u32 piece = 1480)
        {
                return pkt::fragments(pkt::udp(5000, 53, pkt::bytes(payload, 0x5a)), id, piece);
        }
        static int send(const pkt::bytes &ip, u32 saddr_last = 10)
        {
                struct sk_buff *skb = raw_packet(ip);
                skb->data[15] = (u8)saddr_last; /* the source's last byte */
                return kmbase_forward(skb, sim::world_lan(), sim::world_wan(1));
        }
        static u32 frag_off(const struct sk_buff *skb)
        {
                return ntohs(ip_hdr(skb)->frag_off) & IP_OFFSET;
        }
        /* The offsets (8-byte units) of the head the engine got and of its chain. */
        static std::vector<u32> chain_offsets(struct sk_buff *head)
        {
                std::vector<u32> out;
                for (struct sk_buff *f = head; f; f = f->km_frag_list)
                        out.push_back(frag_off(f));
                return out;
        }
};

TEST_F(fragments, a_datagram_reaches_the_engine_whole_in_offset_order_whatever_their_order)
{
        const std::vector<pkt::bytes> d = datagram(7); /* offsets 0, 185, 370 */
        const u32 wire = std::accumulate(
            d.begin(), d.end(), 0u, [](u32 a, const pkt::bytes &b) { return a + (u32)b.size(); });
        const std::vector<int> orders[] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {0, 2, 1}};
        for (const auto &order : orders) {
                SCOPED_TRACE(::testing::PrintToString(order));
                fe.seen.clear();
                u64 sent = delivered();
                for (size_t i = 0; i < order.size(); i++) {
                        int r = send(d[order[i]]);
                        if (i + 1 < order.size()) {
                                EXPECT_EQ(r, KM_FWD_STOLEN) << "held until the datagram is whole";
                                EXPECT_TRUE(fe.seen.empty());
                        } else {
                                EXPECT_EQ(r, KM_FWD_XMIT);
                        }
                }
                ASSERT_EQ(fe.seen.size(), 1u) << "the engine sees the datagram once";
                EXPECT_EQ(delivered(), sent + 3) << "and every fragment leaves";
                EXPECT_EQ(km_frag_datagrams(), 0u);
                EXPECT_EQ(km_frag_bytes(), 0u);
                kmbase_flush();
        }

        /* What the engine got: the first fragment, tracked by its ports, the rest chained. */
        fe.seen.clear();
        fe.verdict = 0;
        for (int i : {1, 0, 2})
                send(d[i]);
        ASSERT_EQ(fe.seen.size(), 1u);
        struct sk_buff *head = fe.seen[0];
        EXPECT_EQ(chain_offsets(head), (std::vector<u32>{0, 185, 370}));
        EXPECT_EQ(skb_wire_len(head), wire);
        EXPECT_EQ(head->len, d[0].size());
        ASSERT_NE(head->nfct, nullptr);
        EXPECT_EQ(km_ct_key(km_ct_ext_of(reinterpret_cast<nf_conn *>(head->nfct)))->lan_port, 5000);
        EXPECT_EQ(km_conn_count(), 1u);
        u64 sent = delivered();
        long skbs = kernel_skb_live();
        release_held(); /* a chain is freed with its head */
        EXPECT_EQ(delivered(), sent);
        EXPECT_EQ(kernel_skb_live(), skbs - 3);
}

TEST_F(fragments, a_broken_datagram_is_dropped_with_every_fragment_held)
{
        std::vector<pkt::bytes> d = datagram(8);
        pkt::bytes overlapping = d[1];
        overlapping[7] = 184; /* offset 184: reaches into the first fragment */
        pkt::bytes ragged = d[0];
        ragged.pop_back(); /* a fragment before the last whose length is no multiple of 8 */
        ragged[3]--;
        pkt::bytes too_far = d[2];
        too_far[6] = 0x1f, too_far[7] = 0xff; /* offset 65,528 and more bytes: past 65,535 */
        pkt::bytes second_last = d[1];
        second_last[6] &= ~0x20; /* MF cleared: another end than the real last's */
        const struct {
                const char *what;
                std::vector<pkt::bytes> before; /* fragments held first */
                pkt::bytes bad;
                const char *line;
        } cases[] = {
            {"overlap", {d[0]}, overlapping, "overlapping fragments"},
            {"ragged", {d[1]}, ragged, "a fragment out of bounds"},
            {"past 65,535", {d[0]}, too_far, "a fragment out of bounds"},
            {"two last fragments", {d[2]}, second_last, "two last fragments"},
            {"a fragment past the end", {second_last}, d[2], "a fragment out of bounds"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                kernel_log_clear();
                long skbs = kernel_skb_live();
                u64 sent = delivered();
                for (const auto &f : c.before)
                        EXPECT_EQ(send(f), KM_FWD_STOLEN);
                EXPECT_EQ(send(c.bad), KM_FWD_DROP);
                EXPECT_EQ(km_frag_datagrams(), 0u);
                EXPECT_EQ(kernel_skb_live(), skbs) << "every fragment of it freed";
                EXPECT_EQ(delivered(), sent);
                EXPECT_TRUE(fe.seen.empty());
                EXPECT_TRUE(zet_test::log_has(std::string("kmbase: a datagram of 192.168.1.10 "
                                                          "dropped: ") +
                                              c.line + "\n"))
                    << kernel_log_text();
        }
}

TEST_F(fragments, incomplete_datagrams_are_bounded_in_number_memory_and_time)
{
        /* Only first fragments: each an incomplete datagram. */
        for (u16 id = 1; id <= KM_FRAG_QUEUES + 10; id++)
                EXPECT_EQ(send(datagram(id)[0]), KM_FWD_STOLEN);
        EXPECT_EQ(km_frag_datagrams(), KM_FRAG_QUEUES) << "the oldest gave way";
        EXPECT_TRUE(zet_test::log_has(
            "kmbase: a datagram of 192.168.1.10 dropped: no room for its fragments\n"));
        /* The newest are those kept: datagram 74 can still be completed, datagram 1 not. */
        std::vector<pkt::bytes> newest = datagram(KM_FRAG_QUEUES + 10), oldest = datagram(1);
        send(newest[1]);
        EXPECT_EQ(send(newest[2]), KM_FWD_XMIT);
        EXPECT_EQ(fe.seen.size(), 1u);
        send(oldest[1]);
        EXPECT_EQ(send(oldest[2]), KM_FWD_STOLEN) << "its first fragment is gone: still waiting";

        /* Memory: large datagrams, each missing its last fragment. */
        kmbase_flush();
        u32 one = 0;
        for (u16 id = 100; id < 110; id++) {
                std::vector<pkt::bytes> big = datagram(id, 60000);
                for (size_t i = 0; i + 1 < big.size(); i++)
                        send(big[i]);
                one = one ? one : km_frag_bytes();
                EXPECT_LE(km_frag_bytes(), KM_FRAG_MEM);
        }
        EXPECT_GT(km_frag_bytes(), KM_FRAG_MEM - one) << "and gathers up to the bound";

        /* Time: KM_FRAG_TIMEOUT after its first fragment, an incomplete datagram goes. */
        kmbase_flush();
        sim::advance(DEFAULT_RATELIMIT_INTERVAL); /* the drop lines above used up their window */
        kernel_log_clear();
        long skbs = kernel_skb_live();
        send(datagram(200)[0]);
        sim::advance(KM_FRAG_TIMEOUT - 1);
        EXPECT_EQ(km_frag_datagrams(), 1u);
        sim::advance(2);
        EXPECT_EQ(km_frag_datagrams(), 0u);
        EXPECT_EQ(kernel_skb_live(), skbs);
        EXPECT_TRUE(zet_test::log_has("kmbase: a datagram of 192.168.1.10 dropped: incomplete\n"))
            << kernel_log_text();
}

/*
 * One datagram in the smallest fragments there are: what they hold is
 * their buffers, many times their bytes, and the bound holds for that.
 */
TEST_F(fragments, tiny_fragments_are_bounded_by_the_memory_their_buffers_hold)
{
        std::vector<pkt::bytes> d =
            pkt::fragments(pkt::udp(5000, 53, pkt::bytes(0xffff - 28, 0x5a)), 11, 8);
        ASSERT_GT(d.size(), 8000u);
        struct sk_buff *probe = alloc_skb((u32)d[0].size(), GFP_ATOMIC);
        const u32 per = skb_truesize(probe);
        kfree_skb(probe);
        ASSERT_GT(per, 4 * d[0].size()) << "a fragment's buffer is larger than its bytes";

        long skbs = kernel_skb_live();
        size_t sent = 0;
        for (size_t i = 0; i + 1 < d.size(); i++, sent++) {
                int r = send(d[i]);
                ASSERT_LE((u64)km_frag_packets() * per, KM_FRAG_MEM) << "after fragment " << i;
                ASSERT_LE(km_frag_bytes(), KM_FRAG_MEM);
                if (r == KM_FWD_DROP)
                        break;
                EXPECT_EQ(r, KM_FWD_STOLEN);
        }
        EXPECT_GT(sent, KM_FRAG_MEM / per / 2) << "it gathers up to the bound";
        EXPECT_LT(sent, d.size() - 1) << "and not past it";
        EXPECT_EQ(km_frag_datagrams(), 0u);
        EXPECT_EQ(kernel_skb_live(), skbs) << "every fragment it held was freed";
        EXPECT_TRUE(zet_test::log_has(
            "kmbase: a datagram of 192.168.1.10 dropped: no room for its fragments\n"));
}

TEST_F(fragments, the_engine_answer_is_the_whole_datagrams)
{
        for (int verdict : {-1, 0}) {
                SCOPED_TRACE(verdict);
                fe.verdict = verdict;
                u64 sent = delivered();
                long skbs = kernel_skb_live();
                for (const auto &f : datagram(9))
                        send(f);
                EXPECT_EQ(delivered(), sent) << "no fragment leaves apart from its datagram";
                EXPECT_EQ(kernel_skb_live(), skbs + (verdict == 0 ? 3 : 0));
                release_held();
                EXPECT_EQ(kernel_skb_live(), skbs);
                kmbase_flush();
        }

        /* A first fragment too short for its ports: the datagram goes on untracked, whole. */
        fe.verdict = 1;
        fe.seen.clear();
        std::vector<pkt::bytes> d = pkt::fragments(pkt::tcp(40000, 80, pkt::bytes(100, 1)), 10, 8);
        u64 sent = delivered();
        for (const auto &f : d)
                send(f);
        EXPECT_EQ(delivered(), sent + d.size());
        EXPECT_TRUE(fe.seen.empty());
        EXPECT_EQ(km_conn_count(), 0u);
}

} // namespace
} // namespace kmbase_test
