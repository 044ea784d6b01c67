/*
 * The netlink helpers the router's static zetd links instead of libmnl
 * (cmake/target-mnl). Where Debian's libmnl can be loaded beside them
 * (a dynamic build without sanitizers), every case is run through both and
 * the bytes built, the attributes walked, the results and errno must be
 * the same; everywhere (the MIPS build too) the queue's own messages are
 * built and read through libnetfilter_queue on top of them.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

/* The calls a case makes, from one library or the other. */
struct mnl_api {
        // The function types are taken from the libmnl header's own declarations, so a library
        // call and its slot here cannot drift apart in signature.
        decltype(&mnl_nlmsg_put_header) put_header;
        decltype(&mnl_nlmsg_put_extra_header) put_extra_header;
        decltype(&mnl_attr_put) put;
        decltype(&mnl_attr_put_u16) put_u16;
        decltype(&mnl_attr_put_u64) put_u64;
        decltype(&mnl_attr_put_strz) put_strz;
        decltype(&mnl_attr_put_u32_check) put_u32_check;
        decltype(&mnl_attr_nest_start) nest_start;
        decltype(&mnl_attr_nest_end) nest_end;
        decltype(&mnl_attr_nest_cancel) nest_cancel;
        decltype(&mnl_attr_parse) parse;
        decltype(&mnl_attr_parse_nested) parse_nested;
        decltype(&mnl_attr_validate) validate;
        decltype(&mnl_attr_validate2) validate2;
        decltype(&mnl_attr_type_valid) type_valid;
        decltype(&mnl_cb_run) cb_run;
};

// Filled by position, so this list must keep the order of the struct's members. The compiler
// rejects most mix-ups by type, but nest_end and nest_cancel share one signature and could be
// swapped silently.
const mnl_api ours = {
    mnl_nlmsg_put_header, mnl_nlmsg_put_extra_header, mnl_attr_put,           mnl_attr_put_u16,
    mnl_attr_put_u64,     mnl_attr_put_strz,          mnl_attr_put_u32_check, mnl_attr_nest_start,
    mnl_attr_nest_end,    mnl_attr_nest_cancel,       mnl_attr_parse,         mnl_attr_parse_nested,
    mnl_attr_validate,    mnl_attr_validate2,         mnl_attr_type_valid,    mnl_cb_run};

/* Debian's libmnl, bound to itself so that it never calls into ours. */
const mnl_api *reference()
{
#ifdef ZET_MNL_REFERENCE
        // Filled once, on the first call, and shared by the tests after that. The library handle
        // is never closed, so the pointers stay valid until the process ends.
        static mnl_api api;
        static bool loaded = [] {
                void *h = dlopen(ZET_MNL_REFERENCE, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
                if (!h)
                        return false;
                // dlsym returns an untyped pointer; the cast takes its target type from the slot
                // passed in. That slot arrives by reference, hence remove_reference_t before the
                // type can be used in the cast.
                auto get = [h](auto &fn, const char *name) {
                        fn =
                            reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
                        return fn != nullptr;
                };
                // The chain stops at the first symbol that is absent, which leaves later slots
                // null. The result is then false and reference() returns null, so a half-filled
                // table never reaches a test.
                return get(api.put_header, "mnl_nlmsg_put_header") &&
                       get(api.put_extra_header, "mnl_nlmsg_put_extra_header") &&
                       get(api.put, "mnl_attr_put") && get(api.put_u16, "mnl_attr_put_u16") &&
                       get(api.put_u64, "mnl_attr_put_u64") &&
                       get(api.put_strz, "mnl_attr_put_strz") &&
                       get(api.put_u32_check, "mnl_attr_put_u32_check") &&
                       get(api.nest_start, "mnl_attr_nest_start") &&
                       get(api.nest_end, "mnl_attr_nest_end") &&
                       get(api.nest_cancel, "mnl_attr_nest_cancel") &&
                       get(api.parse, "mnl_attr_parse") &&
                       get(api.parse_nested, "mnl_attr_parse_nested") &&
                       get(api.validate, "mnl_attr_validate") &&
                       get(api.validate2, "mnl_attr_validate2") &&
                       get(api.type_valid, "mnl_attr_type_valid") && get(api.cb_run, "mnl_cb_run");
        }();
        return loaded ? &api : nullptr;
#else
        return nullptr;
#endif
}

// This declares a variable in the test's own scope and GTEST_SKIP returns from the enclosing
// function, so it belongs directly in a test body, before anything that uses the reference.
#define NEED_REFERENCE(ref)                                                                        \
        const mnl_api *ref = reference();                                                          \
        if (!ref)                                                                                  \
        GTEST_SKIP() << "Debian's libmnl cannot be loaded beside ours in this build"

/* A message of every kind of attribute, odd lengths and a nest among them. */
std::vector<uint8_t> build(const mnl_api &m, char fill)
{
        // Static and reused by each call, so the result is copied out before returning; that lets
        // two builds stand in one comparison.
        alignas(4) static char buf[256];
        memset(buf, fill, sizeof(buf));
        // Sets nlmsg_len to the 16 header bytes. Each later put appends at nlmsg_len and advances
        // it, so the order of the calls below is the layout of the message.
        struct nlmsghdr *nlh = m.put_header(buf);
        nlh->nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT;
        nlh->nlmsg_seq = 7;
        auto *nfg =
            static_cast<struct nfgenmsg *>(m.put_extra_header(nlh, sizeof(struct nfgenmsg)));
        nfg->nfgen_family = AF_UNSPEC;
        m.put_extra_header(nlh, 3); /* an odd extra header is padded too */
        // Five bytes give an nla_len of 9, but the message grows by 12: the length field leaves
        // padding out, while the next attribute starts on a multiple of four.
        m.put(nlh, 1, 5, "abcde");
        m.put_u16(nlh, 2, 0x1234);
        m.put_u64(nlh, 3, 0x0102030405060708ull);
        m.put_strz(nlh, 4, "eth0");
        struct nlattr *nest = m.nest_start(nlh, 5);
        m.put_u16(nlh, 1, 80);
        m.put(nlh, 2, 0, "");
        // Writes the nest's length back into its header, now that its contents are known: 4 of its
        // own, 8 for the u16 and 4 for the empty attribute make 16.
        m.nest_end(nlh, nest);
        struct nlattr *gone = m.nest_start(nlh, 6);
        m.put_u16(nlh, 1, 1);
        // Takes nlmsg_len back to where the nest began, at 84 bytes. The cancelled bytes stay in
        // the buffer until the next attribute is written over them.
        m.nest_cancel(nlh, gone);
        /* The first fits, the second does not. */
        bool fit = m.put_u32_check(nlh, nlh->nlmsg_len + 8, 7, 1);
        // A u32 attribute takes 8 bytes. The first check has a limit of 84 + 8 = 92 and just fits;
        // this one starts at 92 with a limit of 99, one short of the 100 it needs, and must leave
        // the message unchanged.
        bool over = m.put_u32_check(nlh, nlh->nlmsg_len + 7, 8, 2);
        std::vector<uint8_t> out(buf, buf + nlh->nlmsg_len);
        // Both results travel behind the message bytes, so a single vector comparison covers them
        // too.
        out.push_back(fit);
        out.push_back(over);
        return out;
}

/* What a walk of a message's attributes saw: each type, length and checks. */
struct walk {
        // The callback receives just a void pointer, so the walk carries the library under test
        // with it; checks and nested walks then stay within the same library.
        const mnl_api *m;
        std::vector<long> seen;
};

// Appends a flat run of numbers per attribute. Two walks compare equal only if both libraries
// visited the same attributes in the same order and gave the same answers.
int record(const struct nlattr *a, void *data)
{
        auto *w = static_cast<walk *>(data);
        w->seen.push_back(w->m->type_valid(a, 4));
        w->seen.push_back(a->nla_type);
        w->seen.push_back(a->nla_len);
        // The upper bound is included on purpose: MNL_TYPE_MAX is one past the last real type, so
        // the refusal of an invalid type is compared as well.
        for (int t = MNL_TYPE_UNSPEC; t <= MNL_TYPE_MAX; t++) {
                // A successful call does not reset errno, so without this the value left by an
                // earlier failure would be recorded again.
                errno = 0;
                w->seen.push_back(w->m->validate(a, (enum mnl_attr_data_type)t));
                w->seen.push_back(errno);
        }
        // The lengths bracket a four-byte payload such as "abcd": 2 is below it, 4 equals it and 5
        // is above, while 0 asks for no particular length.
        for (size_t len : {0, 2, 4, 5}) {
                errno = 0;
                w->seen.push_back(w->m->validate2(a, MNL_TYPE_BINARY, len));
                w->seen.push_back(errno);
        }
        if (a->nla_type & NLA_F_NESTED)
                w->seen.push_back(w->m->parse_nested(a, record, data));
        // Type 9 ends the walk early, so the attribute placed after it in the "stop" case must not
        // show up in the record.
        return a->nla_type == 9 ? MNL_CB_STOP : MNL_CB_OK;
}

// Takes the message by value, so the caller's case stays as it was for the walk through the other
// library.
std::vector<long> walk_attrs(const mnl_api &m, std::vector<uint8_t> msg)
{
        walk w{&m, {}};
        msg.resize((msg.size() + 3) & ~size_t(3));
        // Taken after the resize, which may move the storage.
        auto *nlh = reinterpret_cast<struct nlmsghdr *>(msg.data());
        // The callback appends while parse runs, so the result of the whole walk lands last in the
        // list.
        w.seen.push_back(m.parse(nlh, sizeof(struct nfgenmsg), record, &w));
        return w.seen;
}

/* A message header and attributes given as (type, payload bytes, nla_len override). */
struct attr_spec {
        uint16_t type;
        std::string payload;
        // Negative means the true length is computed from the payload; any other value is written
        // as it is, even one that contradicts the payload.
        int len = -1;
};

std::vector<uint8_t> message(const std::vector<attr_spec> &attrs, int msg_len = -1)
{
        std::vector<uint8_t> m(MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(struct nfgenmsg)), 0);
        for (const auto &a : attrs) {
                struct nlattr h;
                h.nla_type = a.type;
                // Counts the header and payload without padding: "a" gives 5 although it occupies
                // 8 bytes.
                h.nla_len = (uint16_t)(a.len >= 0 ? a.len : MNL_ATTR_HDRLEN + a.payload.size());
                const auto *p = reinterpret_cast<const uint8_t *>(&h);
                m.insert(m.end(), p, p + sizeof(h));
                m.insert(m.end(), a.payload.begin(), a.payload.end());
                m.resize(MNL_ALIGN(m.size()), 0);
        }
        // The header is filled in last because the insertions above may move the storage, and
        // because the default length is the final size.
        auto *nlh = reinterpret_cast<struct nlmsghdr *>(m.data());
        // A given msg_len changes just the length the message claims; the bytes behind it stay in
        // the vector.
        nlh->nlmsg_len = msg_len >= 0 ? (uint32_t)msg_len : (uint32_t)m.size();
        return m;
}

TEST(TargetMnl, BuildsTheSameBytesAsLibmnl)
{
        NEED_REFERENCE(ref);
        // From a zeroed buffer the padding is zero on both sides whoever clears it, so the whole
        // messages can be compared.
        EXPECT_EQ(build(ours, 0), build(*ref, 0));
        /* The headers are cleared, whatever the buffer held. libmnl leaves an
         * attribute's padding as it was (ours clears it), so only the headers
         * are compared from a dirty buffer. */
        const size_t headers = MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(struct nfgenmsg)) + MNL_ALIGN(3);
        std::vector<uint8_t> a = build(ours, (char)0xa5), b = build(*ref, (char)0xa5);
        EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + headers),
                  std::vector<uint8_t>(b.begin(), b.begin() + headers));
        // The headers take 16 + 4 + 4 = 24 bytes, and byte 23 is the padding after the three-byte
        // extra header. It must be zero although the buffer was filled with 0xa5.
        EXPECT_EQ(a[headers - 1], 0);
}

TEST(TargetMnl, WalksAndChecksAttributesAsLibmnl)
{
        NEED_REFERENCE(ref);
        // The explicit length keeps the zero bytes; without it the string would end at the first
        // one.
        std::string nest_body = std::string("\x06\x00\x01\x00\x50\x00\x00\x00", 8);
        // In the case cut inside the second attribute, the message claims 16 + 4 + 8 + 4 = 32
        // bytes. That attribute starts at 28, so its header fits, but its nla_len of 8 exceeds the
        // 4 bytes left. In the last case the message ends at 16, while the attributes would begin
        // at 20.
        const std::vector<std::vector<uint8_t>> cases = {
            message(
                {{1, "a"}, {2, "ab"}, {3, "abcd"}, {4, "abcdefgh"}, {5, std::string("eth0\0", 5)}}),
            message({{4, ""}, {2, "abc"}, {1, std::string("x\0", 2)}}),
            message(
                {{5 | NLA_F_NESTED, nest_body}, {5 | NLA_F_NESTED, ""}, {5 | NLA_F_NESTED, "ab"}}),
            message({{1, "abcd"}, {9, "stop"}, {2, "never"}}),
            message({{1, "abcd", 2}}),          /* shorter than its own header */
            message({{1, "abcd", 200}}),        /* longer than the message */
            message({{1, "abcd"}, {2, "abcd"}}, /* the message ends inside the second */
                    (int)(MNL_NLMSG_HDRLEN + 4 + 8 + 4)),
            message({}),
            message({{1, "abcd"}},
                    (int)MNL_NLMSG_HDRLEN), /* an extra header longer than the message */
        };
        for (size_t i = 0; i < cases.size(); i++)
                EXPECT_EQ(walk_attrs(ours, cases[i]), walk_attrs(*ref, cases[i])) << "case " << i;
}

/* Messages as a netlink socket delivers them, one after the other. */
std::vector<uint8_t> stream(const std::vector<std::vector<uint8_t>> &msgs)
{
        std::vector<uint8_t> s;
        for (const auto &m : msgs) {
                s.insert(s.end(), m.begin(), m.end());
                // The next message must start on a multiple of four, as the reader steps by the
                // aligned length. An error cut to 2 bytes claims 18 and occupies 20.
                s.resize(MNL_ALIGN(s.size()), 0);
        }
        return s;
}

std::vector<uint8_t> header(uint16_t type, uint32_t seq, uint32_t pid, uint16_t flags,
                            std::vector<uint8_t> body = {})
{
        std::vector<uint8_t> m(MNL_NLMSG_HDRLEN + body.size(), 0);
        // An empty vector may hand out a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (!body.empty())
                memcpy(m.data() + MNL_NLMSG_HDRLEN, body.data(), body.size());
        auto *nlh = reinterpret_cast<struct nlmsghdr *>(m.data());
        nlh->nlmsg_len = (uint32_t)m.size();
        nlh->nlmsg_type = type;
        nlh->nlmsg_seq = seq;
        nlh->nlmsg_pid = pid;
        nlh->nlmsg_flags = flags;
        return m;
}

// keep sets how much of the error body is sent, at most the size of the struct. With 2, the
// message is too short to hold the error code and the reader has to notice.
std::vector<uint8_t> error_msg(int error, size_t keep = sizeof(struct nlmsgerr))
{
        struct nlmsgerr e = {};
        e.error = error;
        const auto *p = reinterpret_cast<const uint8_t *>(&e);
        return header(NLMSG_ERROR, 5, 0, 0, std::vector<uint8_t>(p, p + keep));
}

int count_data(const struct nlmsghdr *nlh, void *data)
{
        (*static_cast<int *>(data))++;
        // Type 0x99 lies above the range netlink reserves for control messages, so it reaches this
        // callback, which can then show that a stop ends the run.
        return nlh->nlmsg_type == 0x99 ? MNL_CB_STOP : MNL_CB_OK;
}

TEST(TargetMnl, RunsCallbacksAsLibmnl)
{
        NEED_REFERENCE(ref);
        const uint16_t data = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;
        // The runs below expect sequence 5 and port 4321; a zero in a message matches either. In
        // the first case the callback counts two messages, the one with sequence 5 and the one
        // with 0, then NLMSG_DONE ends the run before the last.
        const std::vector<std::vector<uint8_t>> cases = {
            stream({header(data, 5, 0, 0), header(data, 0, 0, 0), header(NLMSG_DONE, 5, 0, 0),
                    header(data, 5, 0, 0)}),
            stream({header(data, 5, 0, 0), error_msg(0), header(data, 5, 0, 0)}), /* an ack */
            stream({error_msg(-EPERM)}),
            stream({error_msg(-ENOENT, 2)}),    /* cut short */
            stream({header(data, 6, 0, 0)}),    /* not our sequence */
            stream({header(data, 5, 1234, 0)}), /* not our port */
            stream({header(data, 5, 0, NLM_F_DUMP_INTR)}),
            stream({header(NLMSG_NOOP, 5, 0, 0), header(NLMSG_OVERRUN, 5, 0, 0),
                    header(0x99, 5, 0, 0), header(data, 5, 0, 0)}),
            stream({header(data, 5, 0, 0), header(data, 5, 0, 0)}),
            {},
        };
        for (size_t i = 0; i < cases.size(); i++) {
                // Cutting 6 bytes leaves the last message incomplete. Two bare headers of 16 bytes
                // become 26: the first is handled, and the 10 bytes left cannot hold another
                // header.
                for (size_t cut : {size_t(0), size_t(6)}) {
                        // The empty stream is shorter than the cut, and the unsigned subtraction
                        // would wrap round to a huge length.
                        size_t n = cases[i].size() >= cut ? cases[i].size() - cut : 0;
                        int mine = 0, theirs = 0;
                        errno = 0;
                        int a = ours.cb_run(cases[i].data(), n, 5, 4321, count_data, &mine);
                        // Saved at once, before the second run or the test macros can change it.
                        int ea = errno;
                        errno = 0;
                        int b = ref->cb_run(cases[i].data(), n, 5, 4321, count_data, &theirs);
                        int eb = errno;
                        EXPECT_EQ(a, b) << "case " << i << " cut " << cut;
                        EXPECT_EQ(ea, eb) << "case " << i << " cut " << cut;
                        EXPECT_EQ(mine, theirs) << "case " << i << " cut " << cut;
                }
        }
}

/* The queue's own messages, through libnetfilter_queue on top of ours. */
TEST(TargetMnl, CarriesTheQueueMessages)
{
        alignas(4) char buf[256];
        struct nlmsghdr *nlh = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, 3);
        nfq_nlmsg_verdict_put(nlh, 42, NF_ACCEPT);
        // 16 + 4 + 4 + 8 = 32 bytes. This is an ASSERT because the pointers taken below reach into
        // that length.
        ASSERT_EQ(nlh->nlmsg_len,
                  MNL_NLMSG_HDRLEN + 4u + 4u + sizeof(struct nfqnl_msg_verdict_hdr));
        EXPECT_EQ(nlh->nlmsg_type, (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT);
        auto *nfg = static_cast<struct nfgenmsg *>(mnl_nlmsg_get_payload(nlh));
        // The queue number, packet id and verdict travel in network byte order, so each is
        // converted before it is compared.
        EXPECT_EQ(ntohs(nfg->res_id), 3);
        auto *a = static_cast<struct nlattr *>(
            mnl_nlmsg_get_payload_offset(nlh, sizeof(struct nfgenmsg)));
        EXPECT_EQ(mnl_attr_get_type(a), NFQA_VERDICT_HDR);
        auto *v = static_cast<struct nfqnl_msg_verdict_hdr *>(mnl_attr_get_payload(a));
        EXPECT_EQ(ntohl(v->id), 42u);
        EXPECT_EQ(ntohl(v->verdict), (uint32_t)NF_ACCEPT);

        /* A packet as the kernel queues it: header, a payload, an input device. */
        struct nfqnl_msg_packet_hdr ph = {};
        ph.packet_id = htonl(77);
        ph.hw_protocol = htons(0x0800);
        uint32_t dev = htonl(2);
        // An odd length, so that the attribute carries padding: 61 bytes are stored in 64.
        std::string payload(61, 'p');
        std::vector<uint8_t> m =
            message({{NFQA_PACKET_HDR, std::string((const char *)&ph, sizeof(ph))},
                     {NFQA_IFINDEX_INDEV, std::string((const char *)&dev, 4)},
                     {NFQA_PAYLOAD, payload}});
        // Indexed by attribute type, hence the extra element. Starting from null is what lets an
        // attribute that did not arrive be told apart, as NFQA_HWADDR is below.
        struct nlattr *attr[NFQA_MAX + 1] = {};
        ASSERT_EQ(nfq_nlmsg_parse(reinterpret_cast<struct nlmsghdr *>(m.data()), attr), MNL_CB_OK);
        ASSERT_NE(attr[NFQA_PACKET_HDR], nullptr);
        EXPECT_EQ(ntohl(static_cast<struct nfqnl_msg_packet_hdr *>(
                            mnl_attr_get_payload(attr[NFQA_PACKET_HDR]))
                            ->packet_id),
                  77u);
        ASSERT_NE(attr[NFQA_IFINDEX_INDEV], nullptr);
        EXPECT_EQ(ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_INDEV])), 2u);
        ASSERT_NE(attr[NFQA_PAYLOAD], nullptr);
        // The payload length must come back as 61, without the three bytes of padding.
        EXPECT_EQ(mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]), payload.size());
        EXPECT_EQ(attr[NFQA_HWADDR], nullptr);

        /* A packet header of the wrong size is refused, not read past. */
        m = message({{NFQA_PACKET_HDR, std::string((const char *)&ph, sizeof(ph) - 1)}});
        // A second array, because the entries of attr point into the buffer that the assignment to
        // m has just replaced and must not be read any more.
        struct nlattr *bad[NFQA_MAX + 1] = {};
        EXPECT_EQ(nfq_nlmsg_parse(reinterpret_cast<struct nlmsghdr *>(m.data()), bad),
                  MNL_CB_ERROR);
}

} // namespace
