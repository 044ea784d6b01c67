/*
 * The verdict messages a batch of answers becomes: a batch verdict only
 * where it accepts exactly the packets the single verdicts would, the drops
 * ahead of it, and the newest id taken across the 32-bit wrap.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <string>
#include <vector>

#include <libmnl/libmnl.h>

#include "live/nfq.h"

namespace
{

/* One message as "v ID accept|drop" (a single verdict) or "batch ID accept". */
std::vector<std::string> read_messages(const char *buf, size_t len, uint16_t queue)
{
        std::vector<std::string> out;
        // The count is signed because libmnl's checks take an int and mnl_nlmsg_next subtracts
        // each message's aligned length from it.
        int left = (int)len;
        for (auto *h = reinterpret_cast<const struct nlmsghdr *>(buf); mnl_nlmsg_ok(h, left);
             h = mnl_nlmsg_next(h, &left)) {
                auto *g = static_cast<const struct nfgenmsg *>(mnl_nlmsg_get_payload(h));
                EXPECT_EQ(ntohs(g->res_id), queue);
                // A netfilter message type holds the subsystem in its high byte and the message in
                // its low byte, so the two halves are checked apart.
                int type = h->nlmsg_type & 0xff;
                EXPECT_EQ(h->nlmsg_type >> 8, NFNL_SUBSYS_QUEUE);
                std::string line = type == NFQNL_MSG_VERDICT_BATCH ? "batch" : "v";
                auto *end = reinterpret_cast<const char *>(h) + h->nlmsg_len;
                // Attributes start after the nfgenmsg header, and the room left for each is
                // measured from the message's own end, so the walk can't run on into the next
                // message.
                for (auto *attr = static_cast<const struct nlattr *>(
                         mnl_nlmsg_get_payload_offset(h, sizeof(struct nfgenmsg)));
                     mnl_attr_ok(attr, (int)(end - reinterpret_cast<const char *>(attr)));
                     attr = mnl_attr_next(attr)) {
                        if (mnl_attr_get_type(attr) != NFQA_VERDICT_HDR)
                                continue;
                        auto *v = static_cast<const struct nfqnl_msg_verdict_hdr *>(
                            mnl_attr_get_payload(attr));
                        // Id and verdict travel in network order. A message without a verdict
                        // header stays a bare "v" or "batch" and so matches no expected line.
                        line += " " + std::to_string(ntohl(v->id)) +
                                (ntohl(v->verdict) == NF_ACCEPT ? " accept" : " drop");
                }
                out.push_back(line);
        }
        // Zero left over shows that the messages fill the returned length exactly, with no cut or
        // malformed one at the end.
        EXPECT_EQ(left, 0);
        return out;
}

// The kernel applies a batch verdict to every waiting packet up to its id. With 5, 7 and 8
// accepted and 6 dropped, "batch 8 accept" would let 6 through unless its drop went ahead.
TEST(VerdictMessages, ABatchAcceptsOnlyWhereNoOtherPacketWaits)
{
        struct {
                const char *what;
                std::vector<live::nfq_decided> given;
                uint64_t waiting;
                std::vector<std::string> sent;
        } cases[] = {
            {"nothing else waits: the drop first, then one batch up to the newest accepted",
             {{5, true}, {6, false}, {7, true}, {8, true}},
             0,
             {"v 6 drop", "batch 8 accept"}},
            {"a packet the engine holds may lie below the newest: one verdict each",
             {{5, true}, {6, false}, {7, true}, {8, true}},
             1,
             {"v 5 accept", "v 6 drop", "v 7 accept", "v 8 accept"}},
            {"released in another order than they came",
             {{10, true}, {7, true}, {12, true}, {9, true}},
             0,
             {"batch 12 accept"}},
            {"ids across the wrap: the newest is the one after it",
             {{0xfffffffeu, true}, {0xffffffffu, true}, {0, true}, {1, true}},
             0,
             {"batch 1 accept"}},
            {"one accept is a single verdict", {{9, true}}, 0, {"v 9 accept"}},
            {"drops alone", {{3, false}, {4, false}}, 0, {"v 3 drop", "v 4 drop"}},
        };
        for (const auto &c : cases) {
                // One verdict message takes 32 bytes: 16 of netlink header, 4 of nfgenmsg, 4 of
                // attribute header and 8 of verdict. The 64 allowed for each answer leave room to
                // spare.
                std::vector<char> buf(64 * c.given.size());
                size_t len = live::nfq_verdict_messages(buf.data(), 3, c.given.data(),
                                                        (unsigned)c.given.size(), c.waiting);
                // This stops the test before read_messages would walk past the buffer.
                ASSERT_LE(len, buf.size()) << c.what;
                EXPECT_EQ(read_messages(buf.data(), len, 3), c.sent) << c.what;
        }
}

} // namespace
