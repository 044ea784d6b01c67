/*
 * The packets the simulated world builds, as the router receives them: a
 * valid IPv4 header, the transport header of their protocol, the payload
 * asked for and zeros to their length, whatever the packet that used the
 * same memory before them carried.
 */
#include <cstring>
#include <vector>

#include "fixture.h"
#include "kernel/netfilter.h"
#include "kernel/skbuff.h"
#include "sim/world/world.h"

using namespace zet_test;

namespace
{

// Adds to the kernel fixture one host and a hook that keeps the bytes of the latest packet handed
// to it. A test clears `wire` before each send, so a packet that never came out shows as size 0
// and not as the bytes of the one before.
class world_test : public kernel_fixture
{
      protected:
        /* The bytes of the last packet that left the router. */
        std::vector<u8> wire;

        // Static, so the running fixture comes back through `ctx`, which SetUp fills with `this`.
        static void sent(void *ctx, sim::world_conn *, sim::world_dir, u64, struct sk_buff *skb,
                         bool)
        {
                auto *t = static_cast<world_test *>(ctx);
                // Copied here because a later packet may reuse the same buffer.
                t->wire.assign(skb->data, skb->data + skb->len);
        }

        void SetUp() override
        {
                kernel_fixture::SetUp();
                const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
                ASSERT_EQ(sim::world_add_host("h1", htonl(0x0a000002), mac), "");
                sim::world_packet_hooks hooks{this, sent, nullptr};
                sim::world_set_packet_hooks(&hooks);
        }

        void TearDown() override
        {
                // The hooks hold a pointer to this fixture, which gtest destroys after TearDown;
                // they go first, so the base tear-down cannot call into it either.
                sim::world_set_packet_hooks(nullptr);
                kernel_fixture::TearDown();
        }
};

// Reads a big-endian word into host order: bytes 0x05 0xdc give 1500. There is no bounds check, so
// callers assert the size of `wire` first.
u16 word_at(const std::vector<u8> &b, size_t at)
{
        return (u16)(b[at] << 8 | b[at + 1]);
}

/* The one's complement sum of the IPv4 header's words: all ones when its checksum is right. */
u32 header_sum(const std::vector<u8> &wire)
{
        u32 sum = 0;
        for (size_t i = 0; i < 20; i += 2)
                sum += word_at(wire, i);
        // Ten words add up to at most 0x9fff6, which folds to 0x9 + 0xfff6 = 0xffff. It is a loop
        // because a fold can carry again: 0x1ffff gives 0x10000, then 1.
        while (sum >> 16)
                sum = (sum & 0xffff) + (sum >> 16);
        return sum;
}

TEST_F(world_test, packets_are_built_as_on_the_wire_whatever_their_memory_held_before)
{
        // The payload bytes are all nonzero, so leftovers stand out from zero filling. The first
        // case puts 'r' at bytes 40 to 159; the second, with no payload, must show zeros there.
        const std::vector<u8> request(120, 'r'), two = {0x01, 0x02}, ten(10, 0xee);
        /* In this order: each reuses the memory of the packet before it. */
        const struct {
                u8 proto;
                sim::world_dir dir;
                u32 len;
                const std::vector<u8> *payload;
        } cases[] = {
            {IPPROTO_TCP, sim::WORLD_UP, 1500, &request},
            {IPPROTO_TCP, sim::WORLD_DOWN, 1500, nullptr},
            {IPPROTO_UDP, sim::WORLD_DOWN, 1400, &two},
            {IPPROTO_ICMP, sim::WORLD_UP, 1400, nullptr},
            {IPPROTO_GRE, sim::WORLD_DOWN, 600, &ten},
            {IPPROTO_UDP, sim::WORLD_UP, 1000, nullptr},
            {IPPROTO_TCP, sim::WORLD_UP, 40, nullptr},
            {IPPROTO_UDP, sim::WORLD_DOWN, 200, &ten},
        };
        const u32 raddr = htonl(0xc6336401);
        for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
                const auto &c = cases[k];
                std::string name = "c" + std::to_string(k);
                ASSERT_EQ(sim::world_add_conn(name, "h1", c.proto, (u16)(40000 + k), raddr, 443),
                          "");
                sim::world_conn *conn = sim::world_find_conn(name);
                const std::vector<u8> none;
                const std::vector<u8> &payload = c.payload ? *c.payload : none;
                wire.clear();
                ASSERT_EQ(sim::world_send(*conn, c.dir, c.len, 1, payload), "");
                // Fatal on purpose: the reads at fixed offsets below rely on this length.
                ASSERT_EQ(wire.size(), c.len) << name;

                EXPECT_EQ(header_sum(wire), 0xffffu) << name << ": header checksum";
                // Version 4 and a header of 5 words, 20 bytes: the transport offsets below and
                // `header_sum` count on there being no options.
                EXPECT_EQ(wire[0], 0x45) << name;
                EXPECT_EQ(word_at(wire, 2), c.len) << name;
                EXPECT_EQ(wire[9], c.proto) << name;
                // Addresses stay in network order on both sides and are compared as raw bytes,
                // while the ports below go through `word_at` and compare as plain numbers.
                u32 host = htonl(0x0a000002), src, dst;
                memcpy(&src, &wire[12], 4);
                memcpy(&dst, &wire[16], 4);
                EXPECT_EQ(src, c.dir == sim::WORLD_UP ? host : raddr) << name;
                EXPECT_EQ(dst, c.dir == sim::WORLD_UP ? raddr : host) << name;

                // For ICMP and GRE no transport header is expected, so their payload or zeros must
                // start at byte 20.
                size_t th = c.proto == IPPROTO_TCP ? 20 : c.proto == IPPROTO_UDP ? 8 : 0;
                if (th) {
                        u16 lport = (u16)(40000 + k);
                        EXPECT_EQ(word_at(wire, 20), c.dir == sim::WORLD_UP ? lport : 443) << name;
                        EXPECT_EQ(word_at(wire, 22), c.dir == sim::WORLD_UP ? 443 : lport) << name;
                }
                size_t at = 20 + th;
                for (u8 b : payload)
                        ASSERT_EQ(wire[at++], b) << name << ": payload byte " << at - 1;
                // `at` carries on from the payload loop. The last case has headers up to byte 27,
                // payload at 28 to 37 and zeros from 38 to 199; the 40-byte TCP case has nothing
                // left to check.
                for (; at < c.len; at++)
                        ASSERT_EQ(wire[at], 0) << name << ": byte " << at << " past the payload";
        }
}

/* The header sum is kept per connection: each packet must still add its own length and id. */
TEST_F(world_test, every_packet_of_a_connection_carries_its_own_length_and_id_in_its_checksum)
{
        const u32 raddr = htonl(0xcb007105);
        // Both connections serve all the cases, so state kept from one packet to the next is put
        // to the test.
        ASSERT_EQ(sim::world_add_conn("tcp", "h1", IPPROTO_TCP, 40100, raddr, 80), "");
        ASSERT_EQ(sim::world_add_conn("udp", "h1", IPPROTO_UDP, 40101, raddr, 53), "");
        const struct {
                const char *conn;
                sim::world_dir dir;
                u32 len;
                // Directions count apart: the third "tcp" packet up has id 3 although one went
                // down in between.
                u16 id; /* the connection's count of packets that way, from 1 */
        } cases[] = {
            {"tcp", sim::WORLD_UP, 40, 1},      {"tcp", sim::WORLD_UP, 1500, 2},
            {"tcp", sim::WORLD_DOWN, 1500, 1},  {"tcp", sim::WORLD_UP, 577, 3},
            {"udp", sim::WORLD_DOWN, 65535, 1}, {"udp", sim::WORLD_DOWN, 28, 2},
            {"tcp", sim::WORLD_DOWN, 41, 2},    {"udp", sim::WORLD_UP, 1400, 1},
        };
        for (const auto &c : cases) {
                std::string what = std::string(c.conn) +
                                   (c.dir == sim::WORLD_UP ? " up " : " down ") +
                                   std::to_string(c.len);
                wire.clear();
                ASSERT_EQ(sim::world_send(*sim::world_find_conn(c.conn), c.dir, c.len, 1), "");
                ASSERT_EQ(wire.size(), c.len) << what;
                EXPECT_EQ(header_sum(wire), 0xffffu) << what << ": header checksum";
                EXPECT_EQ(word_at(wire, 2), c.len) << what;
                EXPECT_EQ(word_at(wire, 4), c.id) << what;
                EXPECT_EQ(wire[8], 64) << what << ": TTL";
                if (std::string(c.conn) == "tcp") {
                        EXPECT_EQ(wire[32], 5 << 4) << what << ": data offset";
                        // PSH and ACK when the segment has data, ACK alone when the 40 bytes are
                        // all headers; the 41-byte case checks the edge.
                        EXPECT_EQ(wire[33], c.len > 40 ? 0x18 : 0x10) << what << ": flags";
                        EXPECT_EQ(word_at(wire, 34), 65535) << what << ": window";
                } else {
                        // UDP counts its own header but not the IPv4 one: 28 gives 8, and 65535,
                        // the largest IPv4 length, gives 65515.
                        EXPECT_EQ(word_at(wire, 24), c.len - 20) << what << ": UDP length";
                }
                // A right header sums to 0xffff with its checksum included, and the complement of
                // that is 0. This also holds the world's own function against the separate sum in
                // `header_sum`.
                EXPECT_EQ(
                    sim::world_ip_checksum(*reinterpret_cast<const struct iphdr *>(wire.data())), 0)
                    << what << ": summed over its own checksum";
        }
}

} // namespace
