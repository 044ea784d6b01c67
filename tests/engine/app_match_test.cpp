/*
 * Rule application matching and privileged flows.
 */
#include "config_builder.h"
#include "fixture.h"
#include "packets.h"
#include "zet/classify/app_match.h"
#include "zet/engine/engine.h"

using namespace zet_test;

namespace
{

// Installs four rules before each test, then checks two separate decisions: which rules of a mask
// accept an application code, and which packets or connections count as privileged. The first test
// depends on the fixture's rules by position, while the second builds its own packets and
// connections and changes only their priority between calls.
class app_match_test : public zet_fixture
{
      protected:
        void SetUp() override
        {
                zet_fixture::SetUp();
                config_builder b;
                // Bit n of a mask stands for the nth rule added here, counting from 0, so
                // reordering these calls would invalidate the expected masks below.
                b.rule("tcp-udp").app(6).app(17);
                b.rule("one");
                b.rule("icmp").app(1);
                b.rule("all");
                // The rules are replaced only while the status is stopped; running is restored
                // once they are in place.
                tbq.status = STATUS_STOPPED;
                struct tbq_config cfg = b.build();
                tbq_global_set_config(&cfg);
                tbq.status = STATUS_RUNNING;
        }
};

struct match_case {
        u32 code, mask, result;
};

TEST_F(app_match_test, rules_accept_their_application_codes)
{
        const u32 r0 = 1u << 0, r1 = 1u << 1, r2 = 1u << 2, r3 = 1u << 3;
        // For code 6 with mask 0x7, rule 0 lists 6, rule 1 has no list and rule 2 lists only 1,
        // giving 0x3.
        const match_case cases[] = {
            {17, 0, 0},                 /* an empty mask matches nothing */
            {17, r0 | r3, r0 | r3},     /* listed code, and a rule with no list */
            {1, r0 | r3, r3},           /* code not listed */
            {255, r0 | r3, r3},         /* not read yet: only rules with no list */
            {255, r1, r1},              /* a rule with no list takes 255 too */
            {6, r0 | r1 | r2, r0 | r1}, /* bits outside the mask stay clear */
            {1, r2, r2},                /* the ICMP rule */
            {0x10006, r0, r0},          /* only the low 16 bits count */
            {47, r0 | r1 | r2 | r3, r1 | r3},
        };
        for (const auto &c : cases)
                EXPECT_EQ(tbq_app_match(c.code, c.mask), c.result) << c.code << " " << c.mask;
}

TEST_F(app_match_test, service_port_and_privileged_connections_pass_unshaped)
{
        pkt::conn c;
        pkt::conn icmp(IPPROTO_ICMP);
        pkt::skb_ptr tcp_to = c.packet(pkt::tcp(40000, TBQ_PRIV_PORT));
        pkt::skb_ptr tcp_from = c.packet(pkt::tcp(TBQ_PRIV_PORT, 40000));
        pkt::skb_ptr udp = c.packet(pkt::udp(40000, TBQ_PRIV_PORT));
        pkt::skb_ptr other = c.packet(pkt::tcp(40000, 443));
        pkt::desc ping;
        ping.protocol = IPPROTO_ICMP;
        pkt::skb_ptr echo = icmp.packet(ping);
        EXPECT_EQ(tbq_allow_privilege_flow(tcp_to.get(), 0), 1u);
        EXPECT_EQ(tbq_allow_privilege_flow(tcp_from.get(), 1), 1u);
        // Same ports as tcp_to, so only the protocol can turn this result to 0.
        EXPECT_EQ(tbq_allow_privilege_flow(udp.get(), 0), 0u);
        EXPECT_EQ(tbq_allow_privilege_flow(other.get(), 0), 0u);

        struct km_ct_ext *ext = km_ct_ext_of(c.ct);
        // The packet goes to port 443, which the port check above refused, so the priority alone
        // decides here.
        c.cls()->prio = 1;
        EXPECT_EQ(tbq_is_priv_flow(other.get(), ext), 1u);
        c.cls()->prio = 2;
        EXPECT_EQ(tbq_is_priv_flow(other.get(), ext), 0u);
        EXPECT_EQ(tbq_is_priv_flow(other.get(), nullptr), 0u);
        // Priority 1 made the TCP connection privileged, so the 0 expected here comes from the
        // protocol.
        icmp.cls()->prio = 1;
        EXPECT_EQ(tbq_is_priv_flow(echo.get(), km_ct_ext_of(icmp.ct)), 0u)
            << "ICMP never counts as privileged";
}

} // namespace
