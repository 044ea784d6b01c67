/*
 * Capture files on the cross-built target: the savefile part of the
 * libpcap interface that the simulator uses (read and write classic pcap
 * files), for test builds where the target has no libpcap of its own.
 * Live capture is not offered. The router itself never reads captures.
 */
#ifndef ZET_TARGET_PCAP_H
#define ZET_TARGET_PCAP_H

#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PCAP_ERRBUF_SIZE 256

typedef unsigned char u_char;
typedef uint32_t bpf_u_int32;
typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

struct pcap_pkthdr {
        struct timeval ts;
        bpf_u_int32 caplen; /* bytes present */
        bpf_u_int32 len;    /* bytes on the wire */
};

pcap_t *pcap_open_offline(const char *fname, char *errbuf);
pcap_t *pcap_open_dead(int linktype, int snaplen);
int pcap_datalink(pcap_t *p);
const char *pcap_datalink_val_to_name(int dlt);
/* 1 a packet, -2 the end of the file, -1 an error. */
int pcap_next_ex(pcap_t *p, struct pcap_pkthdr **header, const u_char **data);
char *pcap_geterr(pcap_t *p);
void pcap_close(pcap_t *p);

pcap_dumper_t *pcap_dump_open(pcap_t *p, const char *fname);
void pcap_dump(u_char *user, const struct pcap_pkthdr *h, const u_char *sp);
void pcap_dump_close(pcap_dumper_t *d);

#ifdef __cplusplus
}
#endif

#endif
