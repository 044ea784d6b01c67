/*
 * Capture files in and out: classic pcap (either byte order, microsecond
 * or nanosecond stamps) and pcapng (any number of sections, each in its own
 * byte order, any number of interfaces, each with its own link type, snap
 * length and time resolution; enhanced, simple and obsolete packet blocks;
 * every other block skipped).
 *
 * Reading is a stream: one record at a time in one buffer, so memory is
 * bounded by the largest packet a capture may hold (262,144 bytes), never
 * by what a record claims; a length that the rest of the file cannot hold
 * means the file was cut there. A reader stops at the first fault and says
 * where it is (byte offset, record number) and what is wrong.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sim
{

/* Link types, as capture files number them. */
enum capture_link : uint32_t {
        LINK_NULL = 0, /* BSD loopback: the address family in the capturing host's order */
        LINK_ETHERNET = 1,
        LINK_PPP = 9,
        LINK_RAW_12 = 12, /* raw IP, as some systems number it */
        LINK_RAW_14 = 14,
        LINK_PPP_HDLC = 50,
        LINK_PPP_ETHER = 51, /* PPPoE without the Ethernet header */
        LINK_RAW = 101,
        LINK_IEEE802_11 = 105,
        LINK_LOOP = 108, /* OpenBSD loopback: the family in network order */
        LINK_LINUX_SLL = 113,
        LINK_RADIOTAP = 127,
        LINK_IPV4 = 228,
        LINK_LINUX_SLL2 = 276,
};

/* "Ethernet", "raw IP", ... or "link type 147". */
std::string capture_link_name(uint32_t linktype);

/* The largest packet a capture holds: what libpcap and Wireshark allow. */
constexpr uint32_t CAPTURE_MAX_PACKET = 262144;

enum class capture_format { pcap, pcapng };

struct capture_interface {
        uint32_t linktype = 0;
        uint32_t snaplen = 0;     /* 0: none given */
        uint32_t section = 0;     /* pcapng: the section it belongs to, from 0 */
        uint32_t local = 0;       /* its number within its section */
        uint64_t offset = 0;      /* byte of its description */
        uint64_t units = 1000000; /* time stamps count 1/units of a second ... */
        int64_t ts_offset = 0;    /* ... from this many seconds */
};

struct capture_packet {
        uint64_t number = 0; /* from 1, in file order */
        uint64_t offset = 0; /* byte of its record */
        uint32_t iface = 0;  /* into capture_reader::interfaces() */
        bool timed = true;   /* false: a simple packet block, which carries no time */
        int64_t ns = 0;      /* time stamp: nanoseconds from the epoch */
        uint32_t caplen = 0; /* bytes at data */
        uint32_t len = 0;    /* bytes it had on the wire, at least caplen */
        bool cut = false;    /* the file ends inside it: caplen is what there is */
        const uint8_t *data = nullptr;
};

class capture_reader
{
      public:
        ~capture_reader();
        /* "" or why the file cannot be read as a capture at all. */
        std::string open(const std::string &file);
        capture_format format() const
        {
                return fmt;
        }
        /* Every interface described so far (all sections, in file order). */
        const std::vector<capture_interface> &interfaces() const
        {
                return ifaces;
        }
        uint32_t sections() const
        {
                return section_count;
        }
        /* The next packet; false at the end of the file or at a fault. The data stays valid
         * until the next call. */
        bool next(capture_packet &p);
        /* Why reading stopped before the end: "" when it reached the end cleanly. */
        const std::string &fault() const
        {
                return why;
        }
        uint64_t size() const
        {
                return file_size;
        }

      private:
        FILE *f = nullptr;
        capture_format fmt = capture_format::pcap;
        std::vector<capture_interface> ifaces;
        std::vector<uint8_t> buf;
        std::string why;
        uint64_t file_size = 0, pos = 0, packets = 0;
        uint32_t section_count = 0, section_first = 0; /* the section's first interface */
        bool swapped = false, nanosecond = false, done = false;

        uint32_t u32_at(const uint8_t *p) const;
        uint16_t u16_at(const uint8_t *p) const;
        bool read(void *to, uint64_t n);
        bool skip(uint64_t n);
        bool stop(const std::string &reason);
        /* Reads a packet's captured bytes into buf; p gets its number, place and bytes. */
        bool packet_bytes(uint64_t at, const std::string &which, uint32_t caplen,
                          capture_packet &p);
        bool next_pcap(capture_packet &p);
        bool next_pcapng(capture_packet &p);
        bool section_header(uint64_t at, uint32_t total);
        bool interface_block(uint64_t at, uint32_t total);
        bool packet_block(uint32_t type, uint64_t at, uint32_t total, capture_packet &p);
};

/*
 * A capture out. pcap holds one interface; pcapng as many as are added,
 * each with its own link type, so packets of several keep theirs.
 */
class capture_writer
{
      public:
        ~capture_writer();
        std::string open(const std::string &file, capture_format format);
        /* pcap, with its one interface. */
        std::string open(const std::string &file, uint32_t linktype);
        /* Describes an interface; its number for write(). pcap takes one only. */
        uint32_t add_interface(uint32_t linktype, uint32_t snaplen);
        void write(uint32_t iface, int64_t ns, const uint8_t *data, uint32_t caplen, uint32_t len);
        /* On the first interface, a packet captured whole. */
        void write(int64_t sec, int64_t usec, const uint8_t *data, uint32_t len);
        /* "" or why the file is incomplete. */
        std::string close();

      private:
        FILE *f = nullptr;
        std::string name;
        capture_format fmt = capture_format::pcap;
        uint32_t interfaces = 0;
        bool failed = false;
        void put(const void *p, size_t n);
};

} // namespace sim
