/*
 * The flow analysis: the packet summary, the state machine's transitions
 * and the drop answer of tbq_analyse_packet. Counters are preset as
 * admission leaves them, that is including the packet being analysed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/printk.h"
#include "packets.h"
#include "zet/classify/classify.h"

namespace
{

// Builds packets on one shared connection, hands them to the parser, the weight lookups and
// tbq_analyse_packet, and compares return values, flow state and log text. Tests of the state
// machine write the connection's class record first and then analyse a packet, so each transition
// is checked without playing the flow up to it. The global tbq_prio_count decides the drop answer,
// so SetUp saves and zeroes it and TearDown puts it back. The log is emptied before each test
// because several tests compare its whole text.
class FlowFsm : public ::testing::Test
{
      protected:
        pkt::conn c;
        u32 saved[TBQ_PRIO_NUM];
        void SetUp() override
        {
                // The copy is sized by saved and the clear by tbq_prio_count, so the two arrays
                // must keep the same element type and length.
                memcpy(saved, tbq_prio_count, sizeof(saved));
                memset(tbq_prio_count, 0, sizeof(tbq_prio_count));
                nf_port_init();
                tbq_init_p2p_port();
                kernel_log_clear();
                // Without this, a message already printed by an earlier test could be held back
                // here, and the exact log comparisons would fail.
                kernel_ratelimit_reset_all();
        }
        void TearDown() override
        {
                nf_port_fini();
                memcpy(tbq_prio_count, saved, sizeof(saved));
        }
};

/* ---- The packet summary. ---- */

struct parse_case {
        const char *name;
        pkt::desc desc;
        // Runs on the finished packet, so a header field can be made to disagree with the bytes
        // really present.
        void (*mangle)(struct sk_buff *skb); /* or null */
        // With -1 the parser refuses the packet, and the remaining columns are not compared.
        s32 result;
        u32 payload_off; /* from the network header */
        s32 payload_len;
};

void claim_tot_len(struct sk_buff *skb)
{
        // The packet really holds 20 + 20 + 10 = 50 bytes, so the parser has to limit the payload
        // to the 10 that exist.
        pkt::iph(skb)->tot_len = htons(1400);
}
void claim_udp_len(struct sk_buff *skb)
{
        reinterpret_cast<struct udphdr *>(pkt::transport(skb))->len = htons(1000);
}
void short_udp_len(struct sk_buff *skb)
{
        // A UDP length counts its own 8-byte header, so 3 leaves less than nothing for the
        // payload; the expected length is 0, not a negative or wrapped number.
        reinterpret_cast<struct udphdr *>(pkt::transport(skb))->len = htons(3);
}
void claim_doff(struct sk_buff *skb)
{
        // 15 words make a 60-byte TCP header, which would end at 80 in a 50-byte packet. The row
        // expects the offset held at 50 with no payload, not a refusal.
        reinterpret_cast<struct tcphdr *>(pkt::transport(skb))->doff = 15;
}
void short_tot_len(struct sk_buff *skb)
{
        // 30 ends inside the 40 bytes of headers. The offset stays at 40 and the length becomes 0.
        pkt::iph(skb)->tot_len = htons(30);
}
void ihl_4(struct sk_buff *skb)
{
        // 4 words are 16 bytes, less than the smallest IPv4 header of 20, so the packet is
        // refused.
        pkt::iph(skb)->ihl = 4;
}
void ihl_15(struct sk_buff *skb)
{
        // 15 words put the transport header at 60, past the end of a 50-byte packet, so there are
        // no ports to read and the packet is refused.
        pkt::iph(skb)->ihl = 15;
}
void truncate_to_30(struct sk_buff *skb)
{
        // Leaves only 10 of the 20 bytes of the TCP header.
        skb->len = 30;
}

// Works on its own copy and overwrites all four fields, so an argument left out resets that field
// to 0 instead of keeping what the description had.
pkt::desc with(pkt::desc s, u8 ip_words, u8 tcp_words = 0, u32 extra = 0, u16 frag = 0)
{
        s.ip_option_words = ip_words;
        s.tcp_option_words = tcp_words;
        s.extra_len = extra;
        s.frag_off = frag;
        return s;
}

TEST_F(FlowFsm, ParseCtInfo)
{
        const pkt::bytes ten = pkt::text("0123456789");
        // Offsets add up the headers: 2 IP and 3 TCP option words give 20 + 8 + 20 + 12 = 60.
        // Padding behind the IP packet does not count as payload. A first fragment still carries
        // the UDP header and is parsed, while one with a nonzero offset has no ports and is
        // refused.
        const parse_case cases[] = {
            {"tcp", pkt::tcp(40000, 80, ten), nullptr, 0, 40, 10},
            {"tcp with ip and tcp options", with(pkt::tcp(40000, 80, ten), 2, 3), nullptr, 0, 60,
             10},
            {"udp with ip options", with(pkt::udp(40000, 53, ten), 10), nullptr, 0, 68, 10},
            {"padding after the ip packet", with(pkt::udp(40000, 53, ten), 0, 0, 18), nullptr, 0,
             28, 10},
            {"tcp padding", with(pkt::tcp(40000, 80, ten), 0, 0, 6), nullptr, 0, 40, 10},
            {"first fragment", with(pkt::udp(40000, 53, ten), 0, 0, 0, IP_MF), nullptr, 0, 28, 10},
            {"total length past the end", pkt::tcp(40000, 80, ten), claim_tot_len, 0, 40, 10},
            {"udp length past the end", pkt::udp(40000, 53, ten), claim_udp_len, 0, 28, 10},
            {"udp length below its header", pkt::udp(40000, 53, ten), short_udp_len, 0, 28, 0},
            {"data offset past the end", pkt::tcp(40000, 80, ten), claim_doff, 0, 50, 0},
            {"total length inside the headers", pkt::tcp(40000, 80, ten), short_tot_len, 0, 40, 0},
            {"header length below 5", pkt::tcp(40000, 80, ten), ihl_4, -1, 0, 0},
            {"transport header past the end", pkt::tcp(40000, 80, ten), ihl_15, -1, 0, 0},
            {"truncated tcp header", pkt::tcp(40000, 80, ten), truncate_to_30, -1, 0, 0},
            {"later fragment", with(pkt::udp(40000, 53, ten), 0, 0, 0, 185), nullptr, -1, 0, 0},
            {"icmp",
             [] {
                     pkt::desc s = pkt::udp(0, 0, pkt::text("12345678"));
                     s.protocol = IPPROTO_ICMP;
                     return s;
             }(),
             nullptr, -1, 0, 0},
        };
        for (const parse_case &pc : cases) {
                pkt::skb_ptr skb = c.packet(pc.desc);
                if (pc.mangle)
                        pc.mangle(skb.get());
                struct tbq_ct_info info;
                // A field the parser leaves unwritten then reads as 0 instead of a value from the
                // previous row.
                memset(&info, 0, sizeof(info));
                ASSERT_EQ(tbq_parse_ct_info(skb.get(), &info), pc.result) << pc.name;
                if (pc.result < 0)
                        continue;
                EXPECT_EQ(info.protocol, pc.desc.protocol) << pc.name;
                EXPECT_EQ(info.sport, pc.desc.sport) << pc.name;
                EXPECT_EQ(info.dport, pc.desc.dport) << pc.name;
                EXPECT_EQ(info.payload - skb->data, (long)pc.payload_off) << pc.name;
                EXPECT_EQ(info.payload_len, pc.payload_len) << pc.name;
                // The rule behind all the clamped rows: whatever the headers claim, offset plus
                // length must not pass the end of the packet.
                EXPECT_LE(pc.payload_off + (u32)info.payload_len, skb->len) << pc.name;
        }
        // Malformed or unsupported packets are refused silently; only the missing parts checked in
        // the next test are logged.
        EXPECT_EQ(kernel_log_text(), "");
}

// Each call gets one step further than the one before: no packet, a packet without a connection,
// then a tracked packet without a usable IP header. The final comparison takes all three messages
// in order, so the calls cannot be rearranged alone.
TEST_F(FlowFsm, ParseCtInfoMissingParts)
{
        struct tbq_ct_info info = {};
        EXPECT_EQ(tbq_parse_ct_info(nullptr, &info), -1);
        pkt::skb_ptr untracked = pkt::make(pkt::tcp(1, 2));
        EXPECT_EQ(tbq_parse_ct_info(untracked.get(), &info), -1);
        pkt::skb_ptr headless = c.packet(pkt::tcp(1, 2));
        headless->network_header = 0xffff;
        EXPECT_EQ(tbq_parse_ct_info(headless.get(), &info), -1);
        EXPECT_EQ(kernel_log_text(), "*TBQ* skb is null\n*TBQ* ct is null\n*TBQ* iph is null\n");
}

/* ---- Weight lookups. ---- */

TEST_F(FlowFsm, WeightLookups)
{
        // The unlisted weight 77 gives 0, the same answer as 300, so a result of 0 does not show
        // that the weight was known.
        const struct {
                u32 weight, prio;
        } weights[] = {{300, 0}, {2048, 1}, {1500, 2}, {1024, 3}, {800, 4},
                       {64, 5},  {1, 6},    {0, 7},    {77, 0}};
        for (const auto &w : weights)
                EXPECT_EQ(tbq_get_prio_by_weight(w.weight), w.prio) << w.weight;
        // The limits are uneven: below 150 gives 2, 150 up to and including 1024 gives 0, and from
        // 1025 on gives 6.
        const struct {
                s32 avg;
                u32 prio;
        } sizes[] = {{0, 2}, {149, 2}, {150, 0}, {1024, 0}, {1025, 6}, {1500, 6}};
        for (const auto &s : sizes)
                EXPECT_EQ(tbq_get_prio_by_avg_pkt_size(s.avg), s.prio) << s.avg;
}

/* ---- Transitions. ---- */

enum class pk { plain, web, qq, tls_other };

// Packets come first here, while the aggregate initializers of tbq_flow_stat further down put
// bytes before packets; values cannot be copied between the two unchanged.
struct window {
        u32 packets = 0, bytes = 0;
        s32 ago = -1; /* window started this many jiffies ago; -1: no window */
        u32 windows = 0;
};

struct fsm_case {
        const char *name;
        u32 state, prio;
        window up, down;
        u32 dir;
        pk packet;
        // An out of 0 means no proposal was made, which can go with a change of state as well as
        // with none.
        u32 next, out;
        s32 windows_after = -1;  /* the packet's direction, when checked */
        bool new_window = false; /* the packet's direction started a new window */
};

// Direction 0 sends from client port 40000 to the server port and direction 1 swaps them. Web and
// plain packets differ only in the server port, so the rows that expect 5 for one and 6 for the
// other test that port alone.
pkt::desc packet_of(pk kind, u32 dir)
{
        u32 km_dir = dir == 0 ? SKB_DIR_UPLOAD : SKB_DIR_DOWNLOAD;
        u16 server = 8080;
        pkt::bytes payload;
        switch (kind) {
        case pk::plain:
                break;
        case pk::web:
                server = 80;
                break;
        case pk::qq:
                server = 14000;
                break;
        case pk::tls_other:
                server = 443;
                payload = pkt::tls_client_hello("www.example.org");
                break;
        }
        return dir == 0 ? pkt::tcp(40000, server, payload, km_dir)
                        : pkt::tcp(server, 40000, payload, km_dir);
}

void preset(struct tbq_flow_stat *s, const window &w)
{
        s->packets = w.packets;
        s->bytes = w.bytes;
        // A start of 0 stands for no window, so a window begun at this very moment is only
        // distinguishable while jiffies is not 0; Transitions asserts that first.
        s->start = w.ago < 0 ? 0 : jiffies - (u32)w.ago;
        s->windows = w.windows;
        s->hits = 0;
}

TEST_F(FlowFsm, Transitions)
{
        ASSERT_NE(jiffies, 0u);
        // In state 3, 64 * 150 - 1 = 9599 bytes divide to 149 and give 2, while a count of 65 has
        // missed the measuring point and gives no proposal. In state 4, a window of 81920 bytes is
        // bulk from 400 jiffies up to 799. At 399 it stays open; at 800 a new one starts without
        // being counted. With 81919 bytes the window counts as undecided, and ten of those end the
        // test. Stored states outside 0 to 5 restart and examine the packet in the same call.
        const fsm_case cases[] = {
            /* Base states: the matchers run on the first nine packets of a direction. */
            {"first packet, no match", 0, 0, {1}, {}, 0, pk::plain, 1, 0},
            {"ninth packet still examined", 1, 0, {9}, {}, 0, pk::qq, 5, 2},
            {"tenth packet goes idle unexamined", 1, 0, {10}, {}, 0, pk::qq, 2, 0},
            {"tenth download packet", 1, 0, {3}, {10}, 1, pk::plain, 2, 0},
            {"tls to 443 leaves a tentative 2", 1, 0, {2}, {}, 0, pk::tls_other, 1, 2},
            /* Idle until 64 packets in all. */
            {"63 in all", 2, 2, {40}, {23}, 1, pk::plain, 2, 0},
            {"64 in all", 2, 2, {40}, {24}, 1, pk::plain, 3, 0},
            /* Average size over exactly 64 packets of one direction. */
            {"63 measured", 3, 0, {}, {63, 63 * 1500}, 1, pk::plain, 3, 0},
            {"small", 3, 0, {}, {64, 64 * 100}, 1, pk::plain, 4, 2},
            {"large", 3, 0, {}, {64, 64 * 1500}, 1, pk::plain, 4, 6},
            {"average 1025", 3, 0, {}, {64, 64 * 1025}, 1, pk::plain, 4, 6},
            {"average 149", 3, 0, {}, {64, 64 * 150 - 1}, 1, pk::plain, 4, 2},
            {"medium", 3, 0, {}, {64, 64 * 500}, 1, pk::plain, 4, 0},
            {"65 measured", 3, 0, {}, {65, 65 * 1500}, 1, pk::plain, 4, 0},
            /* Rate test. */
            {"decided video", 4, 4, {}, {200, 0, 100}, 1, pk::plain, 5, 0},
            {"decided web bulk", 4, 5, {}, {}, 0, pk::plain, 5, 0},
            {"decided p2p", 4, 6, {}, {}, 0, pk::plain, 5, 0},
            {"129 downloads, web", 4, 0, {}, {129}, 1, pk::web, 5, 5},
            {"129 downloads, other", 4, 0, {}, {129}, 1, pk::plain, 5, 6},
            {"129 downloads, upload packet", 4, 0, {5}, {129}, 0, pk::web, 5, 5},
            {"128 downloads", 4, 0, {}, {128, 0, 10}, 1, pk::plain, 4, 0},
            {"129 downloads at prio 2", 4, 2, {}, {129, 0, 10}, 1, pk::plain, 4, 0},
            {"no window yet", 4, 0, {}, {5}, 1, pk::plain, 4, 0, 0},
            {"ten windows, undecided", 4, 0, {}, {5, 0, 100, 10}, 1, pk::plain, 5, 4},
            {"ten windows at prio 2", 4, 2, {}, {5, 0, 100, 10}, 1, pk::plain, 5, 0},
            {"window open", 4, 0, {}, {5, 81920, 399}, 1, pk::plain, 4, 0, 0},
            {"bulk, web", 4, 0, {}, {60, 81920, 500}, 1, pk::web, 5, 5, 1},
            {"bulk, other", 4, 2, {60, 81920, 500, 3}, {}, 0, pk::plain, 5, 6, 4},
            {"bulk at 400", 4, 0, {}, {60, 81920, 400}, 1, pk::plain, 5, 6, 1},
            {"one byte short", 4, 0, {}, {60, 81919, 500}, 1, pk::plain, 4, 0, 1, true},
            {"bulk too late", 4, 0, {}, {60, 81920, 800}, 1, pk::plain, 4, 0, 0, true},
            {"tenth window counted", 4, 0, {}, {60, 100, 799, 9}, 1, pk::plain, 4, 0, 10, true},
            /* Finished, and stored states out of range. */
            {"finished", 5, 2, {1}, {}, 0, pk::qq, 5, 0},
            {"state 7 restarts", 7, 0, {1}, {}, 0, pk::qq, 5, 2},
            {"state -1 restarts", (u32)-1, 0, {1}, {}, 0, pk::plain, 1, 0},
            {"state 6 restarts", 6, 0, {12}, {}, 0, pk::plain, 2, 0},
        };
        for (const fsm_case &fc : cases) {
                struct tbq_flow_class *cls = c.cls();
                cls->fsm_state = fc.state;
                cls->prio = fc.prio;
                preset(&cls->stat[0], fc.up);
                preset(&cls->stat[1], fc.down);
                // Taken by value before the call, because the comparison at the end needs the
                // record as it was preset.
                const struct tbq_flow_stat other = cls->stat[1 - fc.dir];

                pkt::skb_ptr skb = c.packet(packet_of(fc.packet, fc.dir));
                // 99 is not an expected answer in this table, so rows expecting 0 prove that the
                // analysis writes out even without a proposal.
                u32 out = 99;
                // The class counters are zero from SetUp, so even rows that propose a class must
                // not ask for a drop.
                EXPECT_EQ(tbq_analyse_packet(skb.get(), fc.dir, &out), 0u) << fc.name;
                EXPECT_EQ(cls->fsm_state, fc.next) << fc.name;
                EXPECT_EQ(out, fc.out) << fc.name;
                EXPECT_EQ(cls->prio, fc.prio) << fc.name << ": the analysis never stores prio";

                const struct tbq_flow_stat &s = cls->stat[fc.dir];
                if (fc.windows_after >= 0) {
                        EXPECT_EQ(s.windows, (u32)fc.windows_after) << fc.name;
                }
                if (fc.new_window) {
                        // Relies on jiffies standing still between the call and this check.
                        EXPECT_EQ(s.start, jiffies) << fc.name;
                        EXPECT_EQ(s.bytes, 0u) << fc.name;
                        EXPECT_EQ(s.packets, 0u) << fc.name;
                }
                EXPECT_EQ(memcmp(&cls->stat[1 - fc.dir], &other, sizeof(other)), 0)
                    << fc.name << ": the other direction is untouched";
        }
}

// The totals 40 + 24 reach the 64 packets that end the idle state. Only the direction of the
// packet that got there starts its size measurement from zero; the upload record keeps its 40
// packets and 4000 bytes.
TEST_F(FlowFsm, IdleZeroesOnlyThePacketsDirection)
{
        struct tbq_flow_class *cls = c.cls();
        cls->fsm_state = TBQ_FSM_IDLE;
        cls->stat[0] = {0, 40 * 100, 40, 0, 0};
        cls->stat[1] = {0, 24 * 1000, 24, 0, 0};
        pkt::skb_ptr skb = c.packet(packet_of(pk::plain, 1));
        u32 out;
        tbq_analyse_packet(skb.get(), 1, &out);
        EXPECT_EQ(cls->fsm_state, (u32)TBQ_FSM_PREPARE);
        EXPECT_EQ(cls->stat[1].packets, 0u);
        EXPECT_EQ(cls->stat[1].bytes, 0u);
        EXPECT_EQ(cls->stat[0].packets, 40u);
        EXPECT_EQ(cls->stat[0].bytes, 4000u);
}

TEST_F(FlowFsm, WindowStartIsTheCurrentJiffy)
{
        struct tbq_flow_class *cls = c.cls();
        cls->fsm_state = TBQ_FSM_CONFIRM;
        cls->stat[0] = {0, 100, 3, 0, 0};
        pkt::skb_ptr skb = c.packet(packet_of(pk::plain, 0));
        u32 out;
        tbq_analyse_packet(skb.get(), 0, &out);
        EXPECT_EQ(cls->stat[0].start, jiffies);
        // Opening the first window keeps the bytes already counted, unlike the start of a
        // following window, which zeroes them.
        EXPECT_EQ(cls->stat[0].bytes, 100u);
}

TEST_F(FlowFsm, ProposalOfAFullClassAsksForADrop)
{
        struct tbq_flow_class *cls = c.cls();
        tbq_prio_count[4] = 1;
        // With one flow in class 4, 13 in class 5 are refused and 12 are accepted below, which
        // pins the limit from both sides.
        tbq_prio_count[5] = 13;
        cls->fsm_state = TBQ_FSM_CONFIRM;
        cls->stat[1] = {0, 0, 129, 0, 0};
        pkt::skb_ptr skb = c.packet(packet_of(pk::web, 1));
        u32 out;
        EXPECT_EQ(tbq_analyse_packet(skb.get(), 1, &out), 1u);
        // The proposal is still reported when the answer is to drop.
        EXPECT_EQ(out, 5u);

        /* The same class without its surplus, and no proposal at all, pass. */
        tbq_prio_count[5] = 12;
        // The first call finished the flow, and a finished flow proposes nothing, as the last call
        // here shows; it must be set back to be judged again.
        cls->fsm_state = TBQ_FSM_CONFIRM;
        EXPECT_EQ(tbq_analyse_packet(skb.get(), 1, &out), 0u);
        EXPECT_EQ(out, 5u);
        EXPECT_EQ(tbq_analyse_packet(skb.get(), 1, &out), 0u);
        EXPECT_EQ(out, 0u);
}

TEST_F(FlowFsm, UnanalysablePacketsLeaveTheStateAlone)
{
        struct tbq_flow_class *cls = c.cls();
        cls->fsm_state = 3;
        u32 out = 99;
        // Nothing is logged for this call or for the ICMP packet, since the log at the end holds
        // only the ct_ext line. Calling tbq_parse_ct_info directly with null does log.
        EXPECT_EQ(tbq_analyse_packet(nullptr, 0, &out), 0u);
        EXPECT_EQ(out, 0u);

        pkt::desc icmp = pkt::tcp(1, 2);
        icmp.protocol = IPPROTO_ICMP;
        pkt::skb_ptr skb = c.packet(icmp);
        out = 99;
        EXPECT_EQ(tbq_analyse_packet(skb.get(), 0, &out), 0u);
        EXPECT_EQ(out, 0u);
        EXPECT_EQ(cls->fsm_state, 3u);

        /* A connection without its per-connection record. */
        pkt::skb_ptr lone = c.packet(pkt::tcp(1, 2));
        // The record is detached for one call only and put back before the checks, so the
        // connection is whole again when the fixture is torn down.
        void *ext = c.ct->km_ext;
        c.ct->km_ext = nullptr;
        EXPECT_EQ(tbq_analyse_packet(lone.get(), 0, &out), 0u);
        c.ct->km_ext = ext;
        EXPECT_EQ(kernel_log_text(), "*TBQ* ct_ext is null\n");
        EXPECT_EQ(cls->fsm_state, 3u);
}

} // namespace
