/*
 * NFQUEUE over libmnl, with libnetfilter_queue's message builders.
 *
 * A batch is read with one recvmmsg, which waits for the first datagram
 * itself: every queued packet is a datagram of its own, and a read per
 * packet would cost a system call each. Verdicts gather as (id, verdict)
 * pairs, become messages as the holder of the processor lets it go, and go
 * to the kernel with one send just after (verdict_outbox), so a batch of
 * packets costs two system calls however large it is, and neither is made
 * holding the processor. No verdict asks for an acknowledgement; the
 * kernel answers only those it refuses.
 *
 * The kernel finds each verdict's packet by walking its queue from the
 * oldest, under the queue's lock. A batch verdict accepts every packet up
 * to an id in one walk; it is used when it can only mean what the single
 * verdicts would: when no packet of the queue waits for a later verdict
 * (the engine holds none of them), every packet up to the newest accepted
 * is being answered now, so the drops go first, one message each, and one
 * batch accepts the rest. Messages leave in the order they were made, so
 * a verdict made earlier reaches the kernel before a batch made later.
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

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kernel/bug.h"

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
/*
 * A read's datagram holds the copy range and the packet's attributes (a
 * few hundred bytes): slots that size keep a batch of small packets in a
 * few pages rather than one page each 68 KiB apart, as whole-packet slots
 * would. A datagram larger than its slot would be cut, and its packet lose
 * its verdict, so the room for attributes is generous.
 */
constexpr size_t slot_for(uint32_t copy_range)
{
        return ((size_t)copy_range + 4096 + 63) & ~(size_t)63;
}
constexpr unsigned batch_slots = 64;
/* A verdict message is 32 bytes; room for them all is kept from the start. */
constexpr size_t verdict_msg_max = 64;
constexpr size_t verdicts_reserved = 64 * 1024;
/* Verdicts given and not yet made into messages, at most. */
constexpr unsigned decided_max = 2048;

} // namespace

struct nfq {
        struct mnl_socket *nl;
        int fd;
        uint16_t queue;
        unsigned portid;
        unsigned char *slots; /* batch_slots buffers of `slot` bytes */
        size_t slot;
        struct mmsghdr msgs[batch_slots];
        struct iovec iov[batch_slots];
        unsigned batch; /* datagrams read last */
        int timeout_ms; /* the socket's receive time-out, 0 until set */
        /*
         * The reader's: the batch read last, parsed as it was read (outside
         * the processor), and what of it is counted once the processor is
         * held: packets of cut datagrams, refusals.
         */
        std::vector<nfq_packet> parsed;
        std::vector<uint32_t> cut_ids;
        unsigned refused_read;
        /* The processor's: verdicts given since they last became messages, and room for those. */
        nfq_decided decided[decided_max];
        unsigned n_decided;
        char made[decided_max * verdict_msg_max];
        verdict_outbox out;
        /* The processor's, but for overruns, which the reader counts before it takes it. */
        nfq_counts counts;
        std::atomic<uint64_t> overruns{0};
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
        nfq_hand_over(q);
        nfq_send(q, true);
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

long socket_send(void *ctx, const void *buf, size_t len)
{
        return (long)mnl_socket_sendto(static_cast<nfq *>(ctx)->nl, buf, len);
}

/* Grows only past the largest burst of verdicts seen so far. */
void append(std::vector<char> &to, const void *bytes, size_t len)
{
        size_t at = to.size();
        to.resize(at + len);
        memcpy(to.data() + at, bytes, len);
}

void nfq_free(nfq *q)
{
        if (q->nl)
                mnl_socket_close(q->nl);
        free(q->slots);
        delete q;
}

} // namespace

void verdicts_add(verdict_outbox &o, const void *msg, size_t len)
{
        if (!o.msg_len)
                o.msg_len = len;
        BUG_ON(len != o.msg_len);
        append(o.gathered, msg, len);
}

void verdicts_hand_over(verdict_outbox &o)
{
        if (o.gathered.empty())
                return;
        std::lock_guard<std::mutex> l(o.lock);
        append(o.box, o.gathered.data(), o.gathered.size());
        o.gathered.clear();
        o.pending.store(true, std::memory_order_relaxed);
}

bool verdicts_send(verdict_outbox &o, long (*send)(void *ctx, const void *buf, size_t len),
                   void *ctx, bool owner)
{
        /*
         * Nothing waits: no lock touched, so the readers of other queues,
         * which look at every queue as they let the processor go, do not
         * pass this queue's locks between their CPUs.
         */
        if (!o.pending.load(std::memory_order_relaxed))
                return true;
        for (;;) {
                if (owner)
                        o.sending.lock();
                else if (!o.sending.try_lock())
                        return true; /* the thread at it sends ours, or the owner will */
                bool failed = false;
                for (bool swapped = false;;) {
                        if (o.flight_at == o.flight.size()) {
                                /* Another thread's turn ends with what it found. */
                                if (swapped && !owner)
                                        break;
                                /* The two buffers trade places: no allocation once warm. */
                                o.flight.clear();
                                o.flight_at = 0;
                                std::lock_guard<std::mutex> l(o.lock);
                                o.flight.swap(o.box);
                                swapped = true;
                                if (o.flight.empty())
                                        o.pending.store(false, std::memory_order_relaxed);
                        }
                        if (o.flight.empty())
                                break;
                        size_t piece = verdict_outbox::piece_max / o.msg_len * o.msg_len;
                        size_t n = std::min(piece, o.flight.size() - o.flight_at);
                        if (send(ctx, o.flight.data() + o.flight_at, n) < 0) {
                                /* Nothing of it reached the kernel: all of it again, later. */
                                o.failed_sends.fetch_add(1, std::memory_order_relaxed);
                                failed = true;
                                break;
                        }
                        o.flight_at += n;
                }
                o.sending.unlock();
                if (failed)
                        return false;
                if (!owner)
                        return true;
                /* Verdicts handed over while we sent, by a thread that left them to us. */
                std::lock_guard<std::mutex> l(o.lock);
                if (o.box.empty()) {
                        o.pending.store(false, std::memory_order_relaxed);
                        return true;
                }
        }
}

size_t verdicts_waiting(verdict_outbox &o)
{
        if (!o.msg_len)
                return 0;
        std::lock_guard<std::mutex> s(o.sending);
        std::lock_guard<std::mutex> l(o.lock);
        return (o.gathered.size() + o.box.size() + o.flight.size() - o.flight_at) / o.msg_len;
}

int nfq_open(const nfq_config &cfg, nfq **out, std::string &why)
{
        nfq *q = new (std::nothrow) nfq{};
        if (!q)
                return -ENOMEM;
        q->queue = cfg.queue;
        q->slot = slot_for(cfg.copy_range);
        q->slots = static_cast<unsigned char *>(malloc(q->slot * batch_slots));
        q->out.gathered.reserve(verdicts_reserved);
        q->out.box.reserve(verdicts_reserved);
        q->out.flight.reserve(verdicts_reserved);
        q->parsed.reserve(batch_slots);
        q->cut_ids.reserve(batch_slots);
        q->nl = mnl_socket_open(NETLINK_NETFILTER);
        int err = 0;
        char buf[MNL_SOCKET_BUFFER_SIZE];
        struct nlmsghdr *nlh;
        if (!q->slots) {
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
        mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(cfg.fail_open ? NFQA_CFG_F_FAIL_OPEN : 0));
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
                q->iov[i].iov_base = q->slots + i * q->slot;
                q->iov[i].iov_len = q->slot;
                q->msgs[i].msg_hdr.msg_iov = &q->iov[i];
                q->msgs[i].msg_hdr.msg_iovlen = 1;
        }
        *out = q;
        return 0;
fail:
        nfq_free(q);
        return err;
}

/*
 * No acknowledgement is waited for: the packets that come meanwhile are
 * the reader's to answer, in its own loop, and a refusal comes back as an
 * error message that loop counts.
 */
int nfq_stop_taking(nfq *q)
{
        char buf[MNL_SOCKET_BUFFER_SIZE];
        struct nlmsghdr *nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, q->queue);
        /* Full from now on, and a full queue lets packets pass: nothing is dropped for our stop. */
        mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_FAIL_OPEN));
        mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN));
        nfq_nlmsg_cfg_put_qmaxlen(nlh, 0);
        return mnl_socket_sendto(q->nl, nlh, nlh->nlmsg_len) < 0 ? -errno : 0;
}

void nfq_finish(nfq *q)
{
        nfq_hand_over(q);
        for (int tries = 0; tries < 1000; tries++) {
                if (verdicts_send(q->out, socket_send, q) && !verdicts_waiting(q->out))
                        break;
                struct timespec pause = {0, 1000 * 1000};
                nanosleep(&pause, nullptr);
        }
        q->counts.unsent = verdicts_waiting(q->out);
}

void nfq_close(nfq *q)
{
        if (!q)
                return;
        char buf[MNL_SOCKET_BUFFER_SIZE];
        struct nlmsghdr *nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, q->queue);
        nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_UNBIND);
        mnl_socket_sendto(q->nl, nlh, nlh->nlmsg_len);
        nfq_free(q);
}

static void parse_batch(nfq *q);

int nfq_receive(nfq *q, int timeout_ms)
{
        q->batch = 0;
        /* The wait is the socket's own: one call waits for the first datagram and takes the rest.
         */
        if (timeout_ms > 0 && timeout_ms != q->timeout_ms) {
                struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
                setsockopt(q->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                q->timeout_ms = timeout_ms;
        }
        int n = recvmmsg(q->fd, q->msgs, batch_slots,
                         timeout_ms > 0 ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
        if (n < 0) {
                if (errno == ENOBUFS) {
                        q->overruns.fetch_add(1, std::memory_order_relaxed);
                        return -ENOBUFS;
                }
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -errno;
        }
        q->batch = (unsigned)n;
        parse_batch(q);
        return n;
}

/*
 * A datagram cut at its slot (it should not happen: see slot_for) still
 * names its packet in the first attribute, which the kernel puts first:
 * the packet passes rather than wait for a verdict that never comes.
 */
static void note_cut(nfq *q, const unsigned char *d, size_t len)
{
        auto *h = reinterpret_cast<const struct nlmsghdr *>(d);
        size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(struct nfgenmsg));
        auto *a = reinterpret_cast<const struct nlattr *>(d + at);
        if (len < at + sizeof(*a) + sizeof(struct nfqnl_msg_packet_hdr) ||
            h->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET) ||
            (a->nla_type & NLA_TYPE_MASK) != NFQA_PACKET_HDR)
                return;
        auto *ph = reinterpret_cast<const struct nfqnl_msg_packet_hdr *>(a + 1);
        q->cut_ids.push_back(ntohl(ph->packet_id));
}

/* The datagrams just read, as packets: the reader's work, done before the processor is taken. */
static void parse_batch(nfq *q)
{
        q->parsed.clear();
        q->cut_ids.clear();
        q->refused_read = 0;
        for (unsigned i = 0; i < q->batch; i++) {
                int len = (int)q->msgs[i].msg_len;
                if (q->msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
                        note_cut(q, q->slots + i * q->slot, q->slot);
                        continue;
                }
                for (struct nlmsghdr *h =
                         reinterpret_cast<struct nlmsghdr *>(q->slots + i * q->slot);
                     mnl_nlmsg_ok(h, len); h = mnl_nlmsg_next(h, &len)) {
                        if (h->nlmsg_type == NLMSG_ERROR) {
                                auto *e =
                                    static_cast<const struct nlmsgerr *>(mnl_nlmsg_get_payload(h));
                                q->refused_read += e->error != 0;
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
                        p.queue = q->queue;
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
                        q->parsed.push_back(p);
                }
        }
}

void nfq_for_each(nfq *q, void (*fn)(void *ctx, const nfq_packet &pkt), void *ctx)
{
        q->counts.refused += q->refused_read;
        for (uint32_t id : q->cut_ids) {
                q->counts.received++;
                q->counts.cut++;
                nfq_verdict(q, id, true);
        }
        for (const nfq_packet &p : q->parsed) {
                q->counts.received++;
                fn(ctx, p);
        }
        q->parsed.clear();
        q->cut_ids.clear();
        q->refused_read = 0;
}

namespace
{

size_t verdict_put(char *buf, int type, uint16_t queue, uint32_t id, bool accept)
{
        struct nlmsghdr *nlh = nfq_nlmsg_put(buf, type, queue);
        nfq_nlmsg_verdict_put(nlh, (int)id, accept ? NF_ACCEPT : NF_DROP);
        return NLMSG_ALIGN(nlh->nlmsg_len);
}

/* The verdicts given so far become messages in the outbox (the processor is held). */
void make_messages(nfq *q)
{
        if (!q->n_decided)
                return;
        /* Read and answered alike: what is left still waits for a verdict. */
        uint64_t waiting = q->counts.received - q->counts.accepted - q->counts.dropped;
        size_t len = nfq_verdict_messages(q->made, q->queue, q->decided, q->n_decided, waiting);
        q->n_decided = 0;
        for (size_t at = 0; at < len;) {
                auto *nlh = reinterpret_cast<const struct nlmsghdr *>(q->made + at);
                size_t n = NLMSG_ALIGN(nlh->nlmsg_len);
                verdicts_add(q->out, nlh, n);
                at += n;
        }
}

} // namespace

size_t nfq_verdict_messages(char *buf, uint16_t queue, const nfq_decided *v, unsigned n,
                            uint64_t waiting)
{
        size_t len = 0;
        unsigned accepts = 0;
        uint32_t newest = 0;
        for (unsigned i = 0; i < n; i++)
                if (v[i].accept && (!accepts++ || (int32_t)(v[i].id - newest) > 0))
                        newest = v[i].id;
        if (waiting || accepts < 2) {
                for (unsigned i = 0; i < n; i++)
                        len +=
                            verdict_put(buf + len, NFQNL_MSG_VERDICT, queue, v[i].id, v[i].accept);
                return len;
        }
        for (unsigned i = 0; i < n; i++)
                if (!v[i].accept)
                        len += verdict_put(buf + len, NFQNL_MSG_VERDICT, queue, v[i].id, false);
        return len + verdict_put(buf + len, NFQNL_MSG_VERDICT_BATCH, queue, newest, true);
}

void nfq_verdict(nfq *q, uint32_t id, bool accept)
{
        if (q->n_decided == decided_max)
                make_messages(q);
        q->decided[q->n_decided++] = {id, accept};
        if (accept)
                q->counts.accepted++;
        else
                q->counts.dropped++;
}

void nfq_hand_over(nfq *q)
{
        make_messages(q);
        verdicts_hand_over(q->out);
}

void nfq_send(nfq *q, bool own)
{
        verdicts_send(q->out, socket_send, q, own);
}

/*
 * A line per queue: number, peer port id, packets held, copy mode, copy
 * range, queue_dropped, user_dropped, the last packet id, 1.
 */
bool nfq_kernel_counts_of(uint16_t queue, nfq_kernel_counts &out)
{
        FILE *f = fopen("/proc/net/netfilter/nfnetlink_queue", "re");
        if (!f)
                return false;
        char line[256];
        bool found = false;
        while (!found && fgets(line, sizeof(line), f)) {
                unsigned long long num, portid, held, mode, range, full, user, given;
                if (sscanf(line, "%llu %llu %llu %llu %llu %llu %llu %llu", &num, &portid, &held,
                           &mode, &range, &full, &user, &given) == 8 &&
                    num == queue) {
                        out = {held, full, user, given};
                        found = true;
                }
        }
        fclose(f);
        return found;
}

nfq_counts nfq_get_counts(const nfq *q)
{
        nfq_counts c = q->counts;
        c.overruns = q->overruns.load(std::memory_order_relaxed);
        c.resent = q->out.failed_sends.load(std::memory_order_relaxed);
        return c;
}

} // namespace live
