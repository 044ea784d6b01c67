/*
 * libpcap behind the capture reader and writer.
 */
#include "sim/pcap_io.h"

#include <pcap/pcap.h>

namespace sim
{

capture_reader::~capture_reader()
{
        // pcap is null until open() succeeds, so a reader that never opened a file, or failed to,
        // is destroyed without a call into libpcap.
        if (pcap)
                pcap_close(static_cast<pcap_t *>(pcap));
}

std::string capture_reader::open(const std::string &file)
{
        char errbuf[PCAP_ERRBUF_SIZE];
        // On failure libpcap returns null and puts its reason in errbuf; linktype() and next()
        // need the handle, so they are for use after an open() that returned "".
        pcap = pcap_open_offline(file.c_str(), errbuf);
        return pcap ? "" : file + ": " + errbuf;
}

int capture_reader::linktype() const
{
        return pcap_datalink(static_cast<pcap_t *>(pcap));
}

std::string capture_reader::linktype_name() const
{
        const char *n = pcap_datalink_val_to_name(linktype());
        // A link type libpcap has no name for is shown as its number.
        return n ? n : std::to_string(linktype());
}

bool capture_reader::next(capture_packet &p)
{
        struct pcap_pkthdr *h;
        const u_char *d;
        if (pcap_next_ex(static_cast<pcap_t *>(pcap), &h, &d) != 1)
                return false;
        p.sec = h->ts.tv_sec;
        p.usec = h->ts.tv_usec;
        p.caplen = h->caplen;
        p.len = h->len;
        // The bytes stay libpcap's and hold only until the next read or the close; a caller that
        // needs them longer copies them.
        p.data = d;
        return true;
}

capture_writer::~capture_writer()
{
        close();
}

std::string capture_writer::open(const std::string &file, int linktype)
{
        // A handle with no capture behind it, there to give the dumper its link type and snapshot
        // length.
        pcap_t *d = pcap_open_dead(linktype, 262144);
        if (!d)
                return file + ": no memory";
        pcap_dumper_t *w = pcap_dump_open(d, file.c_str());
        if (!w) {
                // The error text lives inside the handle, so it is copied out before the close.
                std::string e = file + ": " + pcap_geterr(d);
                pcap_close(d);
                return e;
        }
        dead = d;
        dumper = w;
        return "";
}

void capture_writer::write(int64_t sec, int64_t usec, const uint8_t *data, uint32_t len)
{
        if (!dumper)
                return;
        struct pcap_pkthdr h {
        };
        h.ts.tv_sec = (time_t)sec;
        h.ts.tv_usec = (suseconds_t)usec;
        h.caplen = h.len = len;
        pcap_dump(static_cast<u_char *>(dumper), &h, data);
}

void capture_writer::close()
{
        if (dumper)
                pcap_dump_close(static_cast<pcap_dumper_t *>(dumper));
        if (dead)
                pcap_close(static_cast<pcap_t *>(dead));
        // Cleared so that the destructor may run close() again after an explicit one.
        dumper = dead = nullptr;
}

} // namespace sim
