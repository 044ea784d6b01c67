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

#include <cstdint>
#include <string>

namespace live
{

/* One queued packet as the kernel handed it; the bytes live until the next batch. */
struct nfq_packet {
        uint32_t id;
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
};

struct nfq_counts {
        uint64_t received;
        uint64_t accepted;
        uint64_t dropped;
        uint64_t overruns; /* receive buffer overruns the kernel still reported */
        uint64_t refused;  /* verdicts or messages the kernel answered with an error */
};

struct nfq;

/*
 * Binds the queue: packets copied up to the copy range, fail-open (what the queue cannot
 * hold the kernel accepts), no-ENOBUFS. 0, or a negative errno with `why`
 * saying which step failed; -EPERM at the bind is another program holding
 * the queue (or no CAP_NET_ADMIN, which the caller checks first).
 */
int nfq_open(const nfq_config &cfg, nfq **out, std::string &why);
/*
 * Closes the queue to new packets: the kernel passes them itself from now
 * on (fail-open with no room), while what it holds still comes to us.
 * Packets read meanwhile are accepted. The processor is held.
 */
int nfq_stop_taking(nfq *q);
/* Gives every pending verdict, unbinds the queue and closes it. */
void nfq_close(nfq *q);

/*
 * Waits up to `timeout_ms` for messages and reads what has come, up to a
 * batch. The count of datagrams read (0 on time-out), or a negative errno.
 */
int nfq_receive(nfq *q, int timeout_ms);
/* Hands every packet of the batch read last to fn. */
void nfq_for_each(nfq *q, void (*fn)(void *ctx, const nfq_packet &pkt), void *ctx);

/*
 * Queues a verdict; sent with the next flush. The caller serialises these
 * calls (they run with the processor held).
 */
void nfq_verdict(nfq *q, uint32_t id, bool accept);
/* Sends the queued verdicts in one message. */
void nfq_flush(nfq *q);

nfq_counts nfq_get_counts(const nfq *q);

} // namespace live
