/*
 * The kernel's packet queue (netfilter's NFQUEUE), seen from user space:
 * one bound queue, packets in by batches of messages, verdicts out.
 *
 * Only this file's implementation speaks netlink; what it hands up is a
 * plain record per packet, so the host above it never sees the socket.
 * Every packet read from the queue must get exactly one verdict: the
 * kernel holds it until then, and drops whatever is still held when the
 * queue is let go.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace live
{

/* One queued packet as the kernel handed it; the bytes live until the next batch. */
struct nfq_packet {
        uint32_t id;
        uint16_t queue;               /* the queue's number */
        uint32_t indev, outdev;       /* interface indexes, 0 for none */
        const unsigned char *payload; /* the IP header and on, the first `len` bytes of it */
        uint32_t len;                 /* bytes copied: the packet's length, or the copy range */
        uint32_t wire_len;            /* the packet's own length, len or more */
        const unsigned char *hwaddr;  /* the frame's source address, or null */
        uint32_t hwaddr_len;
};

/*
 * The copy the engine needs: the IP and transport headers (at most 120
 * bytes with options) and the payload bytes the classifier looks at. Its
 * fixed-offset recognisers read within the first 65 payload bytes; an HTTP
 * response's Content-Type and Content-Length and a TLS ClientHello's
 * server name, the deep reads, sit in the first few hundred bytes of the
 * first segments in practice. 512 bytes hold all of that, and a full-size
 * packet then crosses to us at a third of its size. Bytes past the copy
 * read as zero; a packet that fits is whole.
 */
constexpr uint32_t nfq_copy_default = 512;
constexpr uint32_t nfq_copy_min = 128;
constexpr uint32_t nfq_copy_max = 0xffff;

struct nfq_config {
        uint16_t queue = 0;
        /*
         * Packets the kernel keeps waiting for our verdict: the engine's own
         * limit of held packets (10000 unless a policy says otherwise) with
         * room for a batch in flight. The kernel's default is 1024.
         */
        uint32_t maxlen = 16384;
        /* Receive buffer, bytes: a burst waits here while a batch is being handled. */
        int rcvbuf = 8 << 20;
        /*
         * Bytes of each packet the kernel copies to us, from its IP header:
         * what the base module and the classifier read (see nfq_copy_default).
         * The packet goes back unchanged whatever the range, and is charged
         * its own length.
         */
        uint32_t copy_range = nfq_copy_default;
        /*
         * What the kernel does with a packet when the queue is full (or our
         * receive buffer is): false, drop it, so that everything that passes
         * has been shaped, as a qdisc drops at its limit; true, let it pass
         * unshaped. Either way a packet passes when no program holds the
         * queue only if the rule says --queue-bypass.
         */
        bool fail_open = false;
};

struct nfq_counts {
        uint64_t received;
        uint64_t accepted;
        uint64_t dropped;
        uint64_t overruns; /* receive buffer overruns the kernel still reported */
        uint64_t refused;  /* verdicts or messages the kernel answered with an error */
        uint64_t cut;      /* datagrams larger than their slot: their packets passed */
        uint64_t resent;   /* verdict sends that failed and were tried again later */
        uint64_t unsent;   /* verdicts still not sent when the queue was let go */
};

/*
 * Verdicts on their way to the kernel, and the rule that no verdict is
 * sent while the processor is held nor ever thrown away.
 *
 * Whoever holds the processor gathers verdicts (`gathered` is the
 * processor's, like the engine's records) and, as it lets the processor
 * go, hands them over to the box: a copy under `lock`, a lock held for
 * nothing else, so handing over never waits on a system call. Once the
 * processor is let go the same thread sends the box. One thread sends at a
 * time. The queue's own reader (the owner) waits for a send under way and
 * then sends until the box is empty, what others left to it included.
 * Any other thread (the timer, another queue's reader) sends only if
 * nobody is at it, and only what the box held when it began: the rest is
 * the owner's, or its own next turn's (the timer's, within a jiffy, since
 * the timer thread lets the processor go every jiffy). Another thread so
 * never becomes a busy queue's sender for good, paying for the forwarding
 * of that queue's packets on its own CPU. A send that fails keeps what it
 * carried for the next one, and counts the failure.
 *
 * Messages are sent in pieces of at most `piece_max` bytes, cut between
 * messages; every message handed in has the same length.
 */
struct verdict_outbox {
        static constexpr size_t piece_max = 64 * 1024;
        /* The processor's. */
        std::vector<char> gathered;
        /* Under `lock`. */
        std::mutex lock;
        std::vector<char> box;
        /* Under `sending`: the bytes in flight, from `flight_at` on. */
        std::mutex sending;
        std::vector<char> flight;
        size_t flight_at = 0;
        size_t msg_len = 0; /* the length of every message, once one came */
        /*
         * Something waits in the box or in flight: set as verdicts are
         * handed over, cleared by the sender that finds nothing left (both
         * under `lock`); read without it, so that a thread with nothing to
         * send here takes no lock.
         */
        std::atomic<bool> pending{false};
        std::atomic<uint64_t> failed_sends{0};
};

/* A message to send (the processor is held). */
void verdicts_add(verdict_outbox &o, const void *msg, size_t len);
/* As the processor is let go: what was gathered goes to the box. */
void verdicts_hand_over(verdict_outbox &o);
/*
 * With the processor let go: sends the box through `send` (bytes sent, or
 * -1 with errno), as its owner or as another thread (see above). False if
 * a send failed and left verdicts for later.
 */
bool verdicts_send(verdict_outbox &o, long (*send)(void *ctx, const void *buf, size_t len),
                   void *ctx, bool owner = true);
/* Messages not yet sent, wherever they wait (no thread may be adding or sending). */
size_t verdicts_waiting(verdict_outbox &o);

struct nfq;

/*
 * Binds the queue: packets copied up to the copy range, fail-open only if
 * asked, no-ENOBUFS (an overflow is counted by the kernel, see
 * nfq_kernel_counts, rather than reported to the socket). 0, or a negative errno with `why`
 * saying which step failed; -EPERM at the bind is another program holding
 * the queue (or no CAP_NET_ADMIN, which the caller checks first).
 */
int nfq_open(const nfq_config &cfg, nfq **out, std::string &why);
/*
 * Closes the queue to new packets: the kernel passes them itself from now
 * on (the queue turns fail-open with no room), while what it holds still
 * comes to us.
 * Called by the queue's reader, which goes on reading and answering; it
 * waits for nothing (a refusal comes back as an error message it counts).
 */
int nfq_stop_taking(nfq *q);
/*
 * Sends every verdict still waiting, trying again for up to a second if
 * the kernel has no room; what is left then is counted as unsent (the
 * kernel drops those packets when the queue goes). No other thread may
 * run kernel code any more.
 */
void nfq_finish(nfq *q);
/* Unbinds the queue and closes it (after nfq_finish). */
void nfq_close(nfq *q);

/*
 * Waits up to `timeout_ms` for messages and reads what has come, up to a
 * batch, and parses it: all of it the reader's own work, done before the
 * processor is taken. The count of datagrams read (0 on time-out), or a
 * negative errno.
 */
int nfq_receive(nfq *q, int timeout_ms);
/* Hands every packet of the batch read last to fn, and counts them (the processor is held). */
void nfq_for_each(nfq *q, void (*fn)(void *ctx, const nfq_packet &pkt), void *ctx);

/*
 * Gathers a verdict (the processor is held); it goes to the kernel after
 * the processor is let go: nfq_hand_over as it is let go, nfq_send once it
 * is.
 */
void nfq_verdict(nfq *q, uint32_t id, bool accept);
void nfq_hand_over(nfq *q);
/* `own`: the caller is the queue's reader (verdict_outbox). */
void nfq_send(nfq *q, bool own);

nfq_counts nfq_get_counts(const nfq *q);

/*
 * The kernel's own counts for a queue, from /proc/net/netfilter/nfnetlink_queue
 * (a file read: never with the processor held). They start at 0 when the
 * queue is bound. A packet the kernel passes fail-open is counted nowhere.
 */
struct nfq_kernel_counts {
        uint64_t held;         /* packets waiting for our verdict now */
        uint64_t full_dropped; /* dropped: the queue held its maximum (queue_dropped) */
        uint64_t user_dropped; /* dropped: our receive buffer had no room (user_dropped) */
        uint64_t given;        /* packets the kernel sent us (the last packet id) */
};
/* False if the kernel lists no such queue (nobody holds it). */
bool nfq_kernel_counts_of(uint16_t queue, nfq_kernel_counts &out);

/* A verdict given and not yet sent. */
struct nfq_decided {
        uint32_t id;
        bool accept;
};
/*
 * The messages that carry n verdicts of one queue, written to buf (room
 * for n single verdicts, 64 bytes each): one each, or, with no other
 * packet of the queue `waiting` for a verdict, the drops one each and one
 * batch verdict for the accepted. Their length in bytes.
 */
size_t nfq_verdict_messages(char *buf, uint16_t queue, const nfq_decided *v, unsigned n,
                            uint64_t waiting);

} // namespace live
