/*
 * Classic pcap savefiles: a 24-byte file header (magic, version 2.4,
 * zone, accuracy, snapshot length, link type), then per packet a 16-byte
 * header (seconds, micro- or nanoseconds, captured and original length)
 * and the captured bytes. Files of either byte order are read; files are
 * written in the machine's order with microsecond stamps. Link types in
 * the file are LINKTYPE values; the interface speaks DLT values, which
 * differ only for raw IP.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pcap/pcap.h"

/* The reader compares a file's first word with both magics, as stored and byte-swapped, which
   settles the byte order and the unit of the time fraction together. The writer emits only the
   microsecond one. */
#define MAGIC_USEC 0xa1b2c3d4u
#define MAGIC_NSEC 0xa1b23c4du
#define DLT_RAW 12
#define LINKTYPE_RAW 101
/* Both the size of a reader's single packet buffer and the largest captured length it accepts. The
   two must stay equal, or a length taken from the file could overrun the buffer. */
#define MAX_CAPLEN (256u * 1024u)

/* A handle from pcap_open_offline has f and buf set. One from pcap_open_dead leaves both null and
   only carries the link type and snapshot length to pcap_dump_open. Each read overwrites hdr and
   buf, so pointers handed out by pcap_next_ex hold only until the next read or pcap_close. */
struct pcap {
        FILE *f;
        int linktype; /* DLT */
        int snaplen;
        /* Set when the file's byte order is the opposite of the machine's; header words then go
           through swap32, while packet bytes are left as they are. */
        int swapped;
        int nsec;
        struct pcap_pkthdr hdr;
        u_char *buf;
        char err[PCAP_ERRBUF_SIZE];
};

struct pcap_dumper {
        FILE *f;
};

/* Reverses the four bytes: 0xd4c3b2a1 becomes 0xa1b2c3d4. */
static uint32_t swap32(uint32_t v)
{
        return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

static int dlt_of_linktype(uint32_t lt)
{
        return lt == LINKTYPE_RAW ? DLT_RAW : (int)lt;
}

static uint32_t linktype_of_dlt(int dlt)
{
        return dlt == DLT_RAW ? LINKTYPE_RAW : (uint32_t)dlt;
}

/* On failure the reason goes to errbuf, which must have room for PCAP_ERRBUF_SIZE bytes, since no
   handle exists yet to hold it. */
pcap_t *pcap_open_offline(const char *fname, char *errbuf)
{
        FILE *f = strcmp(fname, "-") ? fopen(fname, "rb") : stdin;
        if (!f) {
                snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", strerror(errno));
                return NULL;
        }
        uint32_t h[6];
        if (fread(h, sizeof(h), 1, f) != 1) {
                snprintf(errbuf, PCAP_ERRBUF_SIZE, "truncated dump file");
                goto fail;
        }
        int swapped = h[0] == swap32(MAGIC_USEC) || h[0] == swap32(MAGIC_NSEC);
        uint32_t magic = swapped ? swap32(h[0]) : h[0];
        if (magic != MAGIC_USEC && magic != MAGIC_NSEC) {
                snprintf(errbuf, PCAP_ERRBUF_SIZE, "unknown file format");
                goto fail;
        }
        pcap_t *p = calloc(1, sizeof(*p));
        /* The buffer is allocated once, at full size, so reading packets needs no further
           allocation. If only the buffer fails, the handle is freed here; the file is closed at
           the label. */
        if (!p || !(p->buf = malloc(MAX_CAPLEN))) {
                free(p);
                snprintf(errbuf, PCAP_ERRBUF_SIZE, "out of memory");
                goto fail;
        }
        p->f = f;
        p->swapped = swapped;
        p->nsec = magic == MAGIC_NSEC;
        /* Words 4 and 5 are the snapshot length and link type; the version, zone and accuracy in
           words 1 to 3 are not examined. */
        p->snaplen = (int)(swapped ? swap32(h[4]) : h[4]);
        p->linktype = dlt_of_linktype(swapped ? swap32(h[5]) : h[5]);
        return p;
fail:
        if (f != stdin)
                fclose(f);
        return NULL;
}

pcap_t *pcap_open_dead(int linktype, int snaplen)
{
        pcap_t *p = calloc(1, sizeof(*p));
        if (!p)
                return NULL;
        p->linktype = linktype;
        p->snaplen = snaplen;
        return p;
}

int pcap_datalink(pcap_t *p)
{
        return p->linktype;
}

const char *pcap_datalink_val_to_name(int dlt)
{
        switch (dlt) {
        case 0:
                return "NULL";
        case 1:
                return "EN10MB";
        case DLT_RAW:
                return "RAW";
        case 108:
                return "LOOP";
        case 113:
                return "LINUX_SLL";
        case 228:
                return "IPV4";
        default:
                return NULL;
        }
}

int pcap_next_ex(pcap_t *p, struct pcap_pkthdr **header, const u_char **data)
{
        uint32_t h[4];
        if (!p->f)
                return -1;
        size_t n = fread(h, 1, sizeof(h), p->f);
        /* No bytes at a record boundary is the normal end of the file, whereas 1 to 15 bytes mean
           a header cut short. */
        if (n == 0)
                return -2;
        if (n != sizeof(h)) {
                snprintf(p->err, sizeof(p->err), "truncated dump file");
                return -1;
        }
        if (p->swapped)
                for (int i = 0; i < 4; i++)
                        h[i] = swap32(h[i]);
        /* This must follow the swap and precede the read, because the length comes straight from
           the file and buf holds MAX_CAPLEN bytes. */
        if (h[2] > MAX_CAPLEN) {
                snprintf(p->err, sizeof(p->err), "bogus savefile header");
                return -1;
        }
        if (fread(p->buf, 1, h[2], p->f) != h[2]) {
                snprintf(p->err, sizeof(p->err), "truncated dump file");
                return -1;
        }
        p->hdr.ts.tv_sec = (time_t)h[0];
        /* Callers always get microseconds: a nanosecond file's 1234567 becomes 1234, the remainder
           being dropped. */
        p->hdr.ts.tv_usec = (suseconds_t)(p->nsec ? h[1] / 1000 : h[1]);
        p->hdr.caplen = h[2];
        p->hdr.len = h[3];
        *header = &p->hdr;
        *data = p->buf;
        return 1;
}

char *pcap_geterr(pcap_t *p)
{
        return p->err;
}

void pcap_close(pcap_t *p)
{
        if (!p)
                return;
        /* Standard input belongs to the process, so it is left open; a handle from pcap_open_dead
           has no file at all. */
        if (p->f && p->f != stdin)
                fclose(p->f);
        free(p->buf);
        free(p);
}

/* Errors are reported through p. The dumper copies what it needs into the file header and keeps no
   pointer to p, so p may be closed before the dumper is. */
pcap_dumper_t *pcap_dump_open(pcap_t *p, const char *fname)
{
        FILE *f = strcmp(fname, "-") ? fopen(fname, "wb") : stdout;
        if (!f) {
                snprintf(p->err, sizeof(p->err), "%s: %s", fname, strerror(errno));
                return NULL;
        }
        /* The fields add up to 24 bytes with no padding between them (4+2+2+4+4+4+4), so the
           struct can be written as it lies in memory. */
        struct {
                uint32_t magic;
                uint16_t major, minor;
                int32_t zone;
                uint32_t sigfigs, snaplen, linktype;
        } h = {MAGIC_USEC, 2, 4, 0, 0, (uint32_t)p->snaplen, linktype_of_dlt(p->linktype)};
        pcap_dumper_t *d = calloc(1, sizeof(*d));
        if (!d || fwrite(&h, sizeof(h), 1, f) != 1) {
                snprintf(p->err, sizeof(p->err), "%s: cannot write", fname);
                free(d);
                if (f != stdout)
                        fclose(f);
                return NULL;
        }
        d->f = f;
        return d;
}

/* The dumper arrives as a u_char pointer to match libpcap's packet callback signature. sp must
   point to at least caplen readable bytes. */
void pcap_dump(u_char *user, const struct pcap_pkthdr *h, const u_char *sp)
{
        pcap_dumper_t *d = (pcap_dumper_t *)user;
        uint32_t r[4] = {(uint32_t)h->ts.tv_sec, (uint32_t)h->ts.tv_usec, h->caplen, h->len};
        fwrite(r, sizeof(r), 1, d->f);
        fwrite(sp, 1, h->caplen, d->f);
}

void pcap_dump_close(pcap_dumper_t *d)
{
        if (!d)
                return;
        /* Standard output stays open, so buffered packets have to be flushed explicitly; fclose
           does that for other files. */
        if (d->f != stdout)
                fclose(d->f);
        else
                fflush(d->f);
        free(d);
}
