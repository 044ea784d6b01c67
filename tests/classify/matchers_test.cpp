/*
 * The application matchers in table order: which one a packet meets first
 * and what it proposes, on packets built as on the wire.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/printk.h"
#include "packets.h"
#include "zet/classify/classify.h"

namespace
{

// Sends hand-built packets through tbq_parse_ct_info and then through flow_match_table in index
// order, so an expectation fixes both the winning matcher and the value left in its out argument.
// The fixture fills the port table and the P2P list before a test and releases them afterwards,
// because the port-based matchers read that shared state. Later tests call the matchers directly
// with a null summary, a null payload, shortened payloads and random packets, and compare results,
// the kernel log or payload bounds.
class Matchers : public ::testing::Test
{
      protected:
        pkt::conn c;
        void SetUp() override
        {
                nf_port_init();
                tbq_init_p2p_port();
                // 6881 reaches the P2P matcher alone among the port tests. The built-in port 12345
                // would not do, since the thunder matcher also knows it and comes earlier in the
                // table.
                nf_add_p2p_port(6881);
                kernel_log_clear();
        }
        void TearDown() override
        {
                nf_port_fini();
        }

        /* The 1-based index of the first matcher that matches, 0 for none; *out as left. */
        int first_match(const pkt::desc &s, u32 dir, u32 *out)
        {
                // The parsed summary points into this packet's data, so the packet has to stay
                // alive until the loop below is done.
                pkt::skb_ptr skb = c.packet(s);
                struct tbq_ct_info info;
                memset(&info, 0, sizeof(info));
                EXPECT_EQ(tbq_parse_ct_info(skb.get(), &info), 0);
                *out = 0;
                // *out is cleared once before the loop and not between matchers, so a matcher that
                // declines can leave a value behind. The row "https, unknown name" shows it: no
                // matcher accepts, yet out ends as 2.
                for (int i = 0; i < TBQ_FLOW_MATCHERS; i++) {
                        if (flow_match_table[i](&info, dir, out))
                                return i + 1;
                }
                return 0;
        }
};

// The values are the 1-based positions in flow_match_table, since first_match returns i + 1: IQIYI
// is 1 and P2P is 12. A change in the table's order must be repeated here.
enum { NONE, IQIYI, QQ, WEIXIN, HTTPS, HTTP, THUNDER, WZ, HYXD, MHXY, LOL, CYHX, P2P };

// Fills len bytes with rest and then overwrites single offsets, which must lie below len. For
// example fill(17, {{0, 0x02}, {16, 0x03}}) gives 02, fifteen bytes of 55, then 03.
pkt::bytes fill(size_t len, std::initializer_list<std::pair<size_t, u8>> at = {}, u8 rest = 0x55)
{
        pkt::bytes b(len, rest);
        for (auto [i, v] : at)
                b[i] = v;
        return b;
}

// Offsets 43 to 47 are written, so len must be at least 48. The table accepts 52 bytes and refuses
// 51 and 53.
pkt::bytes lol(size_t len)
{
        return fill(len, {{43, 0x02}, {44, 0}, {45, 0}, {46, 0}, {47, 0x02}});
}

struct match_case {
        const char *name;
        pkt::desc desc;
        // Handed to the matchers apart from desc.dir, so a download row needs both down() and a 1
        // here.
        u32 dir;
        int matcher;
        u32 out;
};

// Changes the direction only. The ports stay as given, so a download row lists the service's port
// as the source itself.
pkt::desc down(pkt::desc s)
{
        s.dir = SKB_DIR_DOWNLOAD;
        return s;
}

TEST_F(Matchers, TableOrder)
{
        const pkt::bytes any = pkt::text("some ordinary bytes here");
        // Near misses sit beside hits to fix the limits: qq udp needs 17 bytes and hyxd accepts 12
        // but not 13. Two rows fix precedence: bytes 00 01 from port 12345 give IQIYI although
        // that port alone gives THUNDER, and bytes 01 02 from 6881 give WZ although that port
        // alone gives P2P.
        const match_case cases[] = {
            {"nothing known", pkt::udp(40000, 53, any), 0, NONE, 0},
            {"iqiyi", pkt::udp(40000, 53, fill(20, {{0, 0x00}, {1, 0x01}})), 0, IQIYI, 4},
            {"iqiyi, one byte", pkt::udp(40000, 53, fill(1, {{0, 0x00}})), 0, NONE, 0},
            {"iqiyi beats thunder", pkt::udp(12345, 53, fill(20, {{0, 0}, {1, 1}})), 0, IQIYI, 4},
            {"qq tcp", pkt::tcp(40000, 14000), 0, QQ, 2},
            {"qq tcp download", down(pkt::tcp(14000, 40000)), 1, NONE, 0},
            {"qq udp", pkt::udp(40000, 8000, fill(17, {{0, 0x02}, {16, 0x03}})), 0, QQ, 2},
            {"qq udp, 16 bytes", pkt::udp(40000, 8000, fill(16, {{0, 0x02}, {15, 0x03}})), 0, NONE,
             0},
            {"weixin f1 03", pkt::tcp(40000, 8080, fill(17, {{1, 0xF1}, {2, 0x03}})), 0, WEIXIN, 2},
            {"weixin ab 00 00", pkt::tcp(40000, 8080, fill(17, {{0, 0xAB}, {1, 0}, {2, 0}})), 0,
             WEIXIN, 2},
            {"weixin mmtls",
             pkt::tcp(40000, 8080, pkt::cat({pkt::text("\x01\x02\x03\x04\x05\x06mmtls"), fill(6)})),
             0, WEIXIN, 2},
            {"weixin, 16 bytes", pkt::tcp(40000, 8080, fill(16, {{1, 0xF1}, {2, 0x03}})), 0, NONE,
             0},
            {"https, unknown name", pkt::tcp(40000, 443, pkt::tls_client_hello("www.example.org")),
             0, NONE, 2},
            {"https, video host", pkt::tcp(40000, 443, pkt::tls_client_hello("v7.video.qq.com")), 0,
             HTTPS, 4},
            {"get mp4 to 443", pkt::tcp(40000, 443, pkt::http_get("/clip/a.mp4")), 0, HTTP, 4},
            {"response from 80", down(pkt::tcp(80, 40000, pkt::http_response({}))), 1, HTTP, 4},
            {"thunder up", pkt::udp(12345, 53, any), 0, THUNDER, 6},
            {"thunder down", down(pkt::udp(53, 15000, any)), 1, THUNDER, 6},
            {"wz before p2p", pkt::udp(6881, 53, fill(100, {{0, 0x01}, {1, 0x02}})), 0, WZ, 1},
            {"wz, 200 bytes", pkt::udp(40000, 53, fill(200, {{0, 0x01}, {1, 0x02}})), 0, NONE, 0},
            {"hyxd 12 bytes", pkt::udp(40000, 53, fill(12, {{0, 0x01}})), 0, HYXD, 1},
            {"hyxd 1 byte download", down(pkt::udp(53, 40000, fill(1, {{0, 0x01}}))), 1, HYXD, 1},
            {"hyxd 13 bytes", pkt::udp(40000, 53, fill(13, {{0, 0x01}})), 0, NONE, 0},
            {"mhxy", pkt::tcp(40000, 20256), 0, MHXY, 1},
            {"mhxy download", down(pkt::tcp(20256, 40000)), 1, NONE, 0},
            {"lol", pkt::udp(40000, 5100, lol(52)), 0, LOL, 1},
            {"lol 51", pkt::udp(40000, 5100, lol(51)), 0, NONE, 0},
            {"lol 53", pkt::udp(40000, 5100, lol(53)), 0, NONE, 0},
            {"lol download", down(pkt::udp(5100, 40000, lol(52))), 1, NONE, 0},
            {"cyhx", pkt::udp(40000, 5000, fill(65, {{0, 0x43}, {1, 0x01}, {2, 0x80}, {3, 0x14}})),
             0, CYHX, 1},
            {"cyhx 64",
             pkt::udp(40000, 5000, fill(64, {{0, 0x43}, {1, 0x01}, {2, 0x80}, {3, 0x14}})), 0, NONE,
             0},
            {"p2p", pkt::udp(6881, 53, any), 0, P2P, 6},
            {"p2p download", down(pkt::udp(53, 6881, any)), 1, NONE, 0},
        };
        for (const match_case &mc : cases) {
                u32 out;
                EXPECT_EQ(first_match(mc.desc, mc.dir, &out), mc.matcher) << mc.name;
                EXPECT_EQ(out, mc.out) << mc.name;
        }
}

TEST_F(Matchers, MissingSummaryOrPayload)
{
        u32 out = 0;
        for (tbq_flow_match_fn m : flow_match_table)
                EXPECT_EQ(m(nullptr, 0, &out), 0u);
        EXPECT_EQ(kernel_log_text(), [] {
                std::string s;
                // One line fewer than there are matchers, because one of them declines a null
                // summary without logging.
                for (int i = 0; i < TBQ_FLOW_MATCHERS - 1; i++)
                        s += "error,ct_info is NULL\n";
                return s;
        }());
        kernel_log_clear();

        struct tbq_ct_info info;
        memset(&info, 0, sizeof(info));
        info.protocol = IPPROTO_UDP;
        info.sport = 12345;
        // The summary claims 20 bytes while its payload pointer is still null from the memset, so
        // a matcher that trusts the length alone would read through null.
        info.payload_len = 20;
        for (tbq_flow_match_fn m : flow_match_table) {
                u32 r = m(&info, 0, &out);
                /* Port tests only: both know 12345. */
                bool ports = m == tbq_match_thunder_flow || m == tbq_match_p2p_flow;
                EXPECT_EQ(r, ports ? 1u : 0u);
        }
        EXPECT_EQ(kernel_log_text(), [] {
                std::string s;
                for (int i = 0; i < TBQ_FLOW_MATCHERS - 2; i++)
                        s += "error,payload is NULL\n";
                return s;
        }());
        EXPECT_EQ(kernel_log_records().at(0).level, LOGLEVEL_DEFAULT);
}

/*
 * Payloads cut at every length, in buffers of exactly that size: the
 * matchers read nothing past the end (the sanitizer build checks it) and a
 * pattern cut short never matches.
 */
TEST_F(Matchers, CutPayloadsNeverMatch)
{
        const pkt::bytes lolp = lol(52);
        const pkt::bytes get = pkt::http_get("/x/y.flv");
        for (size_t len = 0; len < lolp.size(); len++) {
                // A new buffer for each length. Passing a prefix of lolp instead would leave
                // readable bytes behind the cut and hide a read past the end.
                pkt::bytes cut(lolp.begin(), lolp.begin() + len);
                struct tbq_ct_info info = pkt::summary(IPPROTO_UDP, 40000, 5100, cut);
                u32 out = 0;
                EXPECT_EQ(tbq_match_lol_flow(&info, 0, &out), 0u) << len;
        }
        // "GET /x/y.flv HTTP/1.1" has 21 characters, so a cut at 21 lacks the carriage return and
        // fails, while 22 bytes match even without the headers.
        for (size_t len = 0; len < get.size(); len++) {
                pkt::bytes cut(get.begin(), get.begin() + len);
                struct tbq_ct_info info = pkt::summary(IPPROTO_TCP, 40000, 80, cut);
                u32 out = 0;
                /* "GET /x/y.flv HTTP/1.1": the request line needs its carriage return. */
                EXPECT_EQ(tbq_match_http_flow(&info, 0, &out), len > 21 ? 1u : 0u) << len;
        }
}

/*
 * Packets of random bytes whose header lengths claim anything: parsing and
 * every matcher stay inside the packet's buffer (exactly its size).
 */
TEST_F(Matchers, RandomHeadersStayInsideThePacket)
{
        // A fixed seed gives the same packets in every run, so a failure can be repeated.
        u32 seed = 12345;
        auto next = [&seed] {
                seed = seed * 1103515245u + 12345u;
                return (u8)(seed >> 16);
        };
        for (int n = 0; n < 4000; n++) {
                size_t len = next() % 120;
                pkt::skb_ptr skb(alloc_skb((unsigned)len, GFP_ATOMIC));
                for (size_t i = 0; i < len; i++)
                        skb->data[i] = next();
                if (len >= 20) {
                        skb->data[9] = (next() & 1) ? IPPROTO_TCP : IPPROTO_UDP;
                        skb->data[6] &= 0xE0; /* mostly first fragments */
                        // About half of these packets get version 4 and a header length of 5, 6 or
                        // 7 words, which is 20, 24 or 28 bytes; the others keep a random first
                        // byte.
                        if (next() & 1)
                                skb->data[0] = (u8)(0x45 + next() % 3);
                }
                nf_conntrack_get(&c.ct->ct_general);
                skb->nfct = &c.ct->ct_general;

                struct tbq_ct_info info;
                memset(&info, 0, sizeof(info));
                if (tbq_parse_ct_info(skb.get(), &info) < 0)
                        continue;
                // Fatal checks, so that the matchers are not run on a payload that lies outside
                // the packet.
                ASSERT_GE(info.payload, skb->data);
                ASSERT_LE(info.payload + info.payload_len, skb->data + len);
                for (u32 dir = 0; dir < 2; dir++) {
                        for (tbq_flow_match_fn m : flow_match_table) {
                                u32 out;
                                // Each matcher gets its own copy, so a change one makes to the
                                // summary cannot affect the next.
                                struct tbq_ct_info copy = info;
                                m(&copy, dir, &out);
                        }
                }
        }
}

TEST_F(Matchers, DumpBuf)
{
        pkt::bytes b = fill(20, {{0, 0xAB}, {16, 0x01}});
        EXPECT_EQ(dump_buf(b.data(), 15), 1);
        EXPECT_EQ(kernel_log_text(), "");
        dump_buf(b.data(), 18);
        EXPECT_EQ(kernel_log_text(),
                  "\nAB 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 \n01 55 \n");
        kernel_log_clear();
        pkt::bytes big(300, 0);
        dump_buf(big.data(), 300);
        // Output stops after 128 of the 300 bytes: 128 * 3 characters, 8 row ends and the leading
        // newline make 393.
        EXPECT_EQ(kernel_log_text().size(), 128u * 3 + 8 + 1);
}

} // namespace
