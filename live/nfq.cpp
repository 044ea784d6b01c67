/*
 * NFQUEUE over libmnl, with libnetfilter_queue's message builders.
 *
 * A batch is read with one recvmmsg: every queued packet is a datagram of
 * its own, and a read per packet would cost a system call each. Verdicts
 * gather in one buffer of messages and go to the kernel with one send when
 * the holder of the processor lets it go, so a batch of packets costs two
 * system calls however large it is. No verdict asks for an
 * acknowledgement; the kernel answers only those it refuses.
 *
 * Only the head of a packet is copied (the copy range, nfq.h): the
 * verdict carries no payload, so the kernel sends on the packet it kept,
 * and the length it reports for a cut packet is what gets charged.
 *
 * No GSO flag is set: the kernel cuts a large segment into packets of the
 * wire's size before queueing them, so the engine charges and classifies
 * what the link carries rather than 64 KiB lumps.
 */
#include "live/nfq.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>

namespace live
{

namespace
{

/* A datagram holds one packet of at most 64 KiB and its attributes. */
constexpr size_t slot_size = 0x10000 + 4096; /* a multiple of netlink's alignment */
constexpr unsigned batch_slots = 32;
/* A verdict message is 32 bytes: a full buffer is 2048 verdicts. */
constexpr size_t verdict_buf_size = 64 * 1024;
constexpr size_t verdict_msg_max = 64;

} // namespace

struct nfq {
        struct mnl_socket *nl;
        int fd;
        uint16_t queue;
        unsigned portid;
        unsigned char *slots; /* batch_slots buffers of slot_size */
        struct mmsghdr msgs[batch_slots];
        struct iovec iov[batch_slots];
        unsigned batch; /* datagrams read last */
        char *verdicts;
        size_t verdict_len;
        nfq_counts counts;
};

namespace
{

/* Sends one configuration message and waits for its acknowledgement. */
int config_send(nfq *q, struct nlmsghdr *nlh, uint32_t seq);

/* A packet that arrives while the queue is being set up passes at once. */
void accept_stray(nfq *q, const struct nlmsghdr *nlh)
{
        struct nlattr *attr[NFQA_MAX + 1] = {};
        if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR])
                return;
        auto *ph =
            static_cast<struct nfqnl_msg_packet_hdr *>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
        q->counts.received++;
        nfq_verdict(q, ntohl(ph->packet_id), true);
        nfq_flush(q);
}

int config_send(nfq *q, struct nlmsghdr *nlh, uint32_t seq)
{
        nlh->nlmsg_flags |= NLM_F_ACK;
        nlh->nlmsg_seq = seq;
        if (mnl_socket_sendto(q->nl, nlh, nlh->nlmsg_len) < 0)
                return -errno;
        char *buf = static_cast<char *>(malloc(slot_size));
        if (!buf)
                return -ENOMEM;
        int result = -ETIMEDOUT;
        for (int tries = 0; tries < 1000; tries++) {
                struct pollfd pfd = {q->fd, POLLIN, 0};
                if (poll(&pfd, 1, 2000) <= 0)
                        break;
                ssize_t n = recv(q->fd, buf, slot_size, 0);
                if (n < 0) {
                        if (errno == EINTR || errno == ENOBUFS)
                                continue;
                        result = -errno;
                        break;
                }
                bool done = false;
                int len = (int)n;
                for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buf);
                     mnl_nlmsg_ok(h, len); h = mnl_nlmsg_next(h, &len)) {
                        if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == seq) {
                                auto *e = static_cast<struct nlmsgerr *>(mnl_nlmsg_get_payload(h));
                                result = e->error;
                                done = true;
                        } else if (h->nlmsg_type == ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) {
                                accept_stray(q, h);
                        }
                }
                if (done)
                        break;
        }
        free(buf);
        return result;
}

void counts_refused(nfq *q, const struct nlmsghdr *h)
{
        auto *e = static_cast<const struct nlmsgerr *>(mnl_nlmsg_get_payload(h));
        if (e->error)
                q->counts.refused++;
}

} // namespace

int nfq_open(const nfq_config &cfg, nfq **out, std::string &why)
{
        nfq *q = static_cast<nfq *>(calloc(1, sizeof(nfq)));
        if (!q)
                return -ENOMEM;
        q->queue = cfg.queue;
        q->slots = static_cast<unsigned char *>(malloc(slot_size * batch_slots));
        q->verdicts = static_cast<char *>(malloc(verdict_buf_size));
        q->nl = mnl_socket_open(NETLINK_NETFILTER);
        int err = 0;
        char buf[MNL_SOCKET_BUFFER_SIZE];
        struct nlmsghdr *nlh;
        if (!q->slots || !q->verdicts) {
                why = "no memory for the queue's buffers";
                err = -ENOMEM;
                goto fail;
        }
        if (!q->nl) {
                err = -errno;
                why = "cannot open a netfilter netlink socket";
                goto fail;
        }
        if (mnl_socket_bind(q->nl, 0, MNL_SOCKET_AUTOPID) < 0) {
                err = -errno;
                why = "cannot bind the netlink socket";
                goto fail;
        }
        q->fd = mnl_socket_get_fd(q->nl);
        q->portid = mnl_socket_get_portid(q->nl);
        {
                /* A large buffer, past the system's limit where we may (root may). */
                int size = cfg.rcvbuf;
                if (setsockopt(q->fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) < 0)
                        setsockopt(q->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
                int on = 1;
                setsockopt(q->fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof(on));
        }

        nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, cfg.queue);
        nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
        if ((err = config_send(q, nlh, 1)) < 0) {
                /*
                 * The kernel answers EPERM when another socket holds the queue;
                 * the caller has checked our own right to bind beforehand.
                 */
                why = err == -EPERM || err == -EBUSY
                          ? "queue " + std::to_string(cfg.queue) +
                                " is already bound by another program"
                          : "cannot bind queue " + std::to_string(cfg.queue);
                goto fail;
        }
        nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, cfg.queue);
        nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, (int)cfg.copy_range);
        mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_FAIL_OPEN));
        mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO));
        nfq_nlmsg_cfg_put_qmaxlen(nlh, cfg.maxlen);
        if ((err = config_send(q, nlh, 2)) < 0) {
                why = "cannot set up queue " + std::to_string(cfg.queue);
                goto fail;
        }
        {
                /* Reads wake at least every so often, so a stop request is seen. */
                struct timeval tv = {0, 100 * 1000};
                setsockopt(q->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        }
        for (unsigned i = 0; i < batch_slots; i++) {
                q->iov[i].iov_base = q->slots + i * slot_size;
                q->iov[i].iov_len = slot_size;
                q->msgs[i].msg_hdr.msg_iov = &q->iov[i];
                q->msgs[i].msg_hdr.msg_iovlen = 1;
        }
        *out = q;
        return 0;
fail:
        if (q->nl)
                mnl_socket_close(q->nl);
        free(q->slots);
        free(q->verdicts);
        free(q);
        return err;
}

int nfq_stop_taking(nfq *q)
{
        char buf[MNL_SOCKET_BUFFER_SIZE];
        struct nlmsghdr *nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, q->queue);
        nfq_nlmsg_cfg_put_qmaxlen(nlh, 0);
        return config_send(q, nlh, 3);
}

void nfq_close(nfq *q)
{
        if (!q)
                return;
        nfq_flush(q);
        char buf[MNL_SOCKET_BUFFER_SIZE];
        struct nlmsghdr *nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, q->queue);
        nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_UNBIND);
        mnl_socket_sendto(q->nl, nlh, nlh->nlmsg_len);
        mnl_socket_close(q->nl);
        free(q->slots);
        free(q->verdicts);
        free(q);
}

int nfq_receive(nfq *q, int timeout_ms)
{
        q->batch = 0;
        struct pollfd pfd = {q->fd, POLLIN, 0};
        int r = poll(&pfd, 1, timeout_ms);
        if (r < 0)
                return errno == EINTR ? 0 : -errno;
        if (r == 0)
                return 0;
        int n = recvmmsg(q->fd, q->msgs, batch_slots, MSG_DONTWAIT, nullptr);
        if (n < 0) {
                if (errno == ENOBUFS) {
                        q->counts.overruns++;
                        return -ENOBUFS;
                }
                return errno == EAGAIN || errno == EINTR ? 0 : -errno;
        }
        q->batch = (unsigned)n;
        return n;
}

void nfq_for_each(nfq *q, void (*fn)(void *ctx, const nfq_packet &pkt), void *ctx)
{
        for (unsigned i = 0; i < q->batch; i++) {
                int len = (int)q->msgs[i].msg_len;
                for (struct nlmsghdr *h =
                         reinterpret_cast<struct nlmsghdr *>(q->slots + i * slot_size);
                     mnl_nlmsg_ok(h, len); h = mnl_nlmsg_next(h, &len)) {
                        if (h->nlmsg_type == NLMSG_ERROR) {
                                counts_refused(q, h);
                                continue;
                        }
                        if (h->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET))
                                continue;
                        struct nlattr *attr[NFQA_MAX + 1] = {};
                        if (nfq_nlmsg_parse(h, attr) < 0 || !attr[NFQA_PACKET_HDR])
                                continue;
                        auto *ph = static_cast<struct nfqnl_msg_packet_hdr *>(
                            mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
                        nfq_packet p = {};
                        p.id = ntohl(ph->packet_id);
                        if (attr[NFQA_IFINDEX_INDEV])
                                p.indev = ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_INDEV]));
                        if (attr[NFQA_IFINDEX_OUTDEV])
                                p.outdev = ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_OUTDEV]));
                        if (attr[NFQA_PAYLOAD]) {
                                p.payload = static_cast<const unsigned char *>(
                                    mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
                                p.len = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
                        }
                        /* A packet cut at the copy range comes with its own length. */
                        p.wire_len = p.len;
                        if (attr[NFQA_CAP_LEN]) {
                                uint32_t cap = ntohl(mnl_attr_get_u32(attr[NFQA_CAP_LEN]));
                                if (cap > p.len)
                                        p.wire_len = cap < nfq_copy_max ? cap : nfq_copy_max;
                        }
                        if (attr[NFQA_HWADDR]) {
                                auto *hw = static_cast<const struct nfqnl_msg_packet_hw *>(
                                    mnl_attr_get_payload(attr[NFQA_HWADDR]));
                                p.hwaddr = hw->hw_addr;
                                p.hwaddr_len = ntohs(hw->hw_addrlen);
                        }
                        q->counts.received++;
                        fn(ctx, p);
                }
        }
}

void nfq_verdict(nfq *q, uint32_t id, bool accept)
{
        if (q->verdict_len + verdict_msg_max > verdict_buf_size)
                nfq_flush(q);
        struct nlmsghdr *nlh =
            nfq_nlmsg_put(q->verdicts + q->verdict_len, NFQNL_MSG_VERDICT, q->queue);
        nfq_nlmsg_verdict_put(nlh, (int)id, accept ? NF_ACCEPT : NF_DROP);
        q->verdict_len += NLMSG_ALIGN(nlh->nlmsg_len);
        if (accept)
                q->counts.accepted++;
        else
                q->counts.dropped++;
}

void nfq_flush(nfq *q)
{
        if (!q->verdict_len)
                return;
        /*
         * The kernel copies the whole buffer before it reads a message, so
         * a failed send carried no verdict: try again rather than leave the
         * packets held.
         */
        for (int tries = 0; tries < 100; tries++) {
                if (mnl_socket_sendto(q->nl, q->verdicts, q->verdict_len) >= 0)
                        break;
                if (errno != ENOBUFS && errno != ENOMEM && errno != EINTR && errno != EAGAIN) {
                        q->counts.refused++;
                        break;
                }
                struct timespec pause = {0, 1000 * 1000};
                nanosleep(&pause, nullptr);
        }
        q->verdict_len = 0;
}

nfq_counts nfq_get_counts(const nfq *q)
{
        return q->counts;
}

} // namespace live
