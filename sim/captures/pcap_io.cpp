/*
 * The capture reader and writer.
 *
 * Every length a record gives is checked against the file before anything
 * is read for it: a packet block is read up to its captured bytes (at most
 * CAPTURE_MAX_PACKET), the blocks that describe the capture up to a
 * mebibyte, and everything else is skipped over without being read. Both
 * lengths of a pcapng block must agree, or the file is damaged there.
 */
#include "sim/captures/pcap_io.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace sim
{

namespace
{

constexpr uint32_t PCAP_US = 0xa1b2c3d4, PCAP_NS = 0xa1b23c4d;
constexpr uint32_t NG_SHB = 0x0a0d0d0a, NG_IDB = 1, NG_PB = 2, NG_SPB = 3, NG_EPB = 6;
constexpr uint32_t NG_BOM = 0x1a2b3c4d;
/* A section or interface description is a few dozen bytes; a mebibyte is a broken file. */
constexpr uint32_t NG_MAX_DESCRIPTION = 1u << 20;
constexpr uint32_t NG_OPT_TSRESOL = 9, NG_OPT_TSOFFSET = 14;

uint32_t swap32(uint32_t v)
{
        // Reverses the four bytes of a word, so 0x1a2b3c4d becomes 0x4d3c2b1a. It turns a value
        // that le32() put together into what it means in a big-endian file.
        return __builtin_bswap32(v);
}

uint32_t le32(const uint8_t *p)
{
        // Builds the value byte by byte, so the result does not depend on the host's byte order
        // and p needs no alignment. Each byte is widened before the shift, since a promoted int
        // could not hold p[3] << 24 for values from 0x80 up.
        return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

std::string byte_at(uint64_t off)
{
        return "byte " + std::to_string(off);
}

/*
 * Units of 1/per_second s from an offset in seconds, as nanoseconds,
 * saturated. Whole seconds and the fraction go apart: no 128-bit
 * arithmetic, which the router's 32-bit compiler lacks.
 */
int64_t stamp_ns(uint64_t units, uint64_t per_second, int64_t offset_s)
{
        // The fraction is computed from the remainder and is not negative, so it is added even
        // when the seconds are negative. With 1500000 units at 1000000 a second and an offset of
        // -2, whole is 1, rem is 500000, secs is -1 and frac is 500000000. The result is
        // -500000000 ns, half a second before the epoch.
        const int64_t ns_per_s = 1000000000;
        uint64_t whole = units / per_second;
        uint64_t rem = units % per_second;
        /* rem < per_second, so the fraction is below a second. */
        int64_t frac = per_second <= UINT64_MAX / ns_per_s
                           ? (int64_t)(rem * ns_per_s / per_second)
                           : (int64_t)((long double)rem * ns_per_s / per_second);
        int64_t secs, ns;
        if (whole > (uint64_t)INT64_MAX || __builtin_add_overflow((int64_t)whole, offset_s, &secs))
                return offset_s < 0 && whole <= (uint64_t)INT64_MAX ? INT64_MIN : INT64_MAX;
        // Nanoseconds in 64 bits reach about 292 years either side of the epoch. A stamp beyond
        // that is pinned to the end its seconds point to instead of wrapping round to a plausible
        // date.
        if (__builtin_mul_overflow(secs, ns_per_s, &ns) || __builtin_add_overflow(ns, frac, &ns))
                return secs < 0 ? INT64_MIN : INT64_MAX;
        return ns;
}

} // namespace

// Several link types share one name, the three raw IP numbers for instance, so the text is for
// people and cannot be turned back into a number. An unlisted type still gets a text, with its
// number in it.
std::string capture_link_name(uint32_t lt)
{
        switch (lt) {
        case LINK_NULL:
                return "BSD loopback";
        case LINK_ETHERNET:
                return "Ethernet";
        case LINK_PPP:
                return "PPP";
        case LINK_RAW_12:
        case LINK_RAW_14:
        case LINK_RAW:
                return "raw IP";
        case LINK_PPP_HDLC:
                return "PPP in HDLC framing";
        case LINK_PPP_ETHER:
                return "PPPoE";
        case LINK_IEEE802_11:
                return "802.11";
        case LINK_LOOP:
                return "OpenBSD loopback";
        case LINK_LINUX_SLL:
                return "Linux cooked";
        case LINK_RADIOTAP:
                return "802.11 with radiotap";
        case LINK_IPV4:
                return "raw IPv4";
        case LINK_LINUX_SLL2:
                return "Linux cooked v2";
        default:
                return "link type " + std::to_string(lt);
        }
}

/* ---- reading ---- */

capture_reader::~capture_reader()
{
        if (f)
                fclose(f);
}

// Decodes a field in the file's own byte order. `swapped` is relative to little-endian, not to the
// host, because le32() gives the little-endian reading on any machine. It must be set before the
// first call, and in pcapng it can change at each section header.
uint32_t capture_reader::u32_at(const uint8_t *p) const
{
        uint32_t v = le32(p);
        return swapped ? swap32(v) : v;
}

uint16_t capture_reader::u16_at(const uint8_t *p) const
{
        uint16_t v = (uint16_t)(p[0] | p[1] << 8);
        return swapped ? (uint16_t)(v >> 8 | v << 8) : v;
}

// Reads exactly n bytes or fails. `pos` moves only on success, and the callers work out what is
// left of the file from it, so reading past this helper means advancing `pos` by hand, as
// packet_bytes() does.
bool capture_reader::read(void *to, uint64_t n)
{
        if (n && fread(to, 1, n, f) != n)
                return false;
        pos += n;
        return true;
}

// Seeks rather than reads, so it needs a seekable file. Seeking past the end of a file is no
// error, so callers compare the length with the file size first or read the bytes that follow.
bool capture_reader::skip(uint64_t n)
{
        if (n && fseeko(f, (off_t)n, SEEK_CUR) != 0)
                return false;
        pos += n;
        return true;
}

// Records the fault and ends the stream, since next() returns false once `done` is set. It returns
// false so that a caller can write `return stop(...)`. The callers that ignore the result do so to
// hand out one last, cut packet before the stream ends.
bool capture_reader::stop(const std::string &reason)
{
        why = reason;
        done = true;
        return false;
}

// Tells the format from the first four bytes. For pcap it reads the whole file header, so
// interfaces() has its one entry on return. For pcapng it reads no block, so interfaces() and
// sections() stay empty until next() comes to the blocks.
std::string capture_reader::open(const std::string &file)
{
        f = fopen(file.c_str(), "rb");
        if (!f)
                return file + ": " + strerror(errno);
        struct stat st;
        if (fstat(fileno(f), &st) != 0)
                return file + ": " + strerror(errno);
        // Opening a directory for reading can succeed and fail only at the first read, so it is
        // turned away here with a clearer reason.
        if (S_ISDIR(st.st_mode))
                return file + ": is a directory";
        // A pipe or device has no size to go by. The largest value lets the checks against the
        // remaining bytes pass, and the end is then found by a read that comes up short.
        file_size = S_ISREG(st.st_mode) ? (uint64_t)st.st_size : UINT64_MAX;
        if (file_size == 0)
                return file + ": the file is empty";
        uint8_t head[24];
        if (!read(head, 4))
                return file + ": too short to be a capture (" + std::to_string(file_size) +
                       " bytes)";
        uint32_t m = le32(head);
        if (m == NG_SHB) {
                fmt = capture_format::pcapng;
                // Goes back to the start so that next_pcapng() reads the first section header by
                // the same path as any later one, byte order included.
                if (fseeko(f, 0, SEEK_SET) != 0)
                        return file + ": " + strerror(errno);
                pos = 0;
                return "";
        }
        // The magic also gives the byte order. Read as little-endian, a big-endian microsecond
        // file gives 0xd4c3b2a1, which is PCAP_US swapped, so every later field needs swapping.
        if (m == PCAP_US || m == PCAP_NS) {
                swapped = false;
        } else if (m == swap32(PCAP_US) || m == swap32(PCAP_NS)) {
                swapped = true;
        } else {
                char b[64];
                snprintf(b, sizeof(b), "%02x %02x %02x %02x", head[0], head[1], head[2], head[3]);
                return file + ": not a pcap or pcapng capture (it begins with " + b + ")";
        }
        nanosecond = (swapped ? swap32(m) : m) == PCAP_NS;
        if (!read(head + 4, 20))
                return file + ": the file ends inside its 24-byte header";
        // Only the major version is tested; the minor one appears just in the message. u16_at()
        // can be used from here on because `swapped` is now settled.
        if (u16_at(head + 4) != 2)
                return file + ": pcap version " + std::to_string(u16_at(head + 4)) + "." +
                       std::to_string(u16_at(head + 6)) + ", zetsim reads version 2";
        capture_interface i;
        i.snaplen = u32_at(head + 16);
        i.linktype = u32_at(head + 20) & 0x03ffffff; /* the high bits tell of an FCS */
        i.units = nanosecond ? 1000000000 : 1000000;
        ifaces.push_back(i);
        section_count = 1;
        return "";
}

bool capture_reader::next(capture_packet &p)
{
        if (done || !f)
                return false;
        return fmt == capture_format::pcap ? next_pcap(p) : next_pcapng(p);
}

// Shared by both formats. It resets p completely, so the callers must fill in interface, time and
// length after this call, not before. A short read is no failure here: p.caplen tells what was
// got, and the caller compares it with the length claimed. p.data points into `buf`, which the
// next block or record overwrites.
bool capture_reader::packet_bytes(uint64_t at, const std::string &which, uint32_t caplen,
                                  capture_packet &p)
{
        if (caplen > CAPTURE_MAX_PACKET)
                return stop(byte_at(at) + ": " + which + " claims " + std::to_string(caplen) +
                            " captured bytes, more than a capture holds (" +
                            std::to_string(CAPTURE_MAX_PACKET) + "): the file is damaged there");
        /* What the file still holds of them, no more: a cut file gives a packet cut short. */
        uint64_t have = std::min<uint64_t>(caplen, file_size - pos);
        buf.resize(have);
        size_t got = have ? fread(buf.data(), 1, have, f) : 0;
        pos += got;
        p = capture_packet{};
        p.number = ++packets;
        p.offset = at;
        p.caplen = (uint32_t)got;
        p.data = buf.data();
        return true;
}

// Reads one 16-byte record header and its bytes. The header holds seconds, the fraction, the
// captured length and the length on the wire, in that order.
bool capture_reader::next_pcap(capture_packet &p)
{
        uint64_t at = pos, left = file_size - pos;
        std::string which = "record " + std::to_string(packets + 1);
        // Ending exactly between two records is the normal end, so `done` is set without a reason
        // and fault() stays empty.
        if (left == 0 || feof(f)) {
                done = true;
                return false;
        }
        uint8_t h[16];
        if (left < 16 || !read(h, 16)) {
                if (file_size == UINT64_MAX && feof(f)) {
                        done = true;
                        return false;
                }
                return stop(byte_at(at) + ": the file ends inside the header of " + which);
        }
        uint32_t incl = u32_at(h + 8), orig = u32_at(h + 12);
        if (!packet_bytes(at, which, incl, p))
                return false;
        uint32_t got = p.caplen;
        p.iface = 0;
        // Joins both fields into one count of the file's units. In a microsecond file, 10 s and 5
        // us make 10000005 units, which stamp_ns() turns into 10000005000 ns. The product is made
        // in 64 bits, where even the largest 32-bit seconds times 1000000000 fits.
        p.ns = stamp_ns((uint64_t)u32_at(h) * (nanosecond ? 1000000000 : 1000000) + u32_at(h + 4),
                        ifaces[0].units, 0);
        p.len = std::max(orig, incl);
        if (got < incl) {
                p.cut = true;
                // The result of stop() is dropped on purpose: this packet still goes to the
                // caller, marked as cut, and the next call returns false with the reason in
                // fault().
                stop(byte_at(at) + ": the file ends inside packet " + std::to_string(p.number) +
                     ": " + std::to_string(got) + " of its " + std::to_string(incl) +
                     " captured bytes are there");
        }
        return true;
}

bool capture_reader::next_pcapng(capture_packet &p)
{
        // Goes from block to block until one yields a packet, the file ends or a fault stops it.
        // Section and interface blocks change the reader's state on the way, so packets are
        // decoded by the descriptions that came before them.
        for (;;) {
                uint64_t at = pos, left = file_size - pos;
                if (left == 0) {
                        done = true;
                        return false;
                }
                uint8_t h[12];
                if (left < 12 || !read(h, 8))
                        return stop(byte_at(at) + ": the file ends inside a block's header");
                // The section header must be recognised before the byte order is known. That works
                // because 0x0a0d0d0a reads the same in both directions. The byte-order magic after
                // the length then sets `swapped`, and only after that can the length at h + 4 be
                // decoded.
                if (le32(h) == NG_SHB) {
                        if (!read(h + 8, 4))
                                return stop(byte_at(at) +
                                            ": the file ends inside a section header");
                        if (le32(h + 8) == NG_BOM)
                                swapped = false;
                        else if (le32(h + 8) == swap32(NG_BOM))
                                swapped = true;
                        else
                                return stop(byte_at(at) +
                                            ": a section header without the byte-order magic");
                        if (!section_header(at, u32_at(h + 4)))
                                return false;
                        continue;
                }
                uint32_t type = u32_at(h), total = u32_at(h + 4);
                // A block with an empty body still has 12 bytes: type, length and the length
                // repeated at its end. The lower bound also keeps `total - 12` below from wrapping
                // round.
                if (total < 12 || total % 4)
                        return stop(byte_at(at) + ": a block claims " + std::to_string(total) +
                                    " bytes (blocks are a multiple of 4, at least 12): the file "
                                    "is damaged there");
                // Packet blocks branch off before the check against the rest of the file, so that
                // a packet the file ends in can still be handed out with the bytes that are there.
                if (type == NG_EPB || type == NG_SPB || type == NG_PB)
                        return packet_block(type, at, total, p);
                if (total > left)
                        return stop(byte_at(at) + ": the file ends inside a block of " +
                                    std::to_string(total) + " bytes (" + std::to_string(left) +
                                    " are there)");
                if (type == NG_IDB) {
                        if (!interface_block(at, total))
                                return false;
                        continue;
                }
                /* Any other block (names, statistics, journals, custom) tells nothing we use. */
                uint8_t tail[4];
                if (!skip(total - 12) || !read(tail, 4))
                        return stop(byte_at(at) + ": cannot read past a block");
                if (u32_at(tail) != total)
                        return stop(byte_at(at) + ": a block's two lengths differ (" +
                                    std::to_string(total) + " and " + std::to_string(u32_at(tail)) +
                                    "): the file is damaged there");
        }
}

// Called with 12 bytes of the block already read, so buf[0] is byte 12 of the block, the version.
// The closing length is therefore at total - 16. The minimum of 28 bytes is those 12, the version
// (4), the section length (8) and the closing length (4).
bool capture_reader::section_header(uint64_t at, uint32_t total)
{
        uint64_t left = file_size - at;
        if (total < 28 || total % 4 || total > NG_MAX_DESCRIPTION)
                return stop(byte_at(at) + ": a section header of " + std::to_string(total) +
                            " bytes: the file is damaged there");
        if (total > left)
                return stop(byte_at(at) + ": the file ends inside a section header");
        buf.resize(total - 12);
        if (!read(buf.data(), total - 12))
                return stop(byte_at(at) + ": cannot read a section header");
        if (u32_at(buf.data() + total - 16) != total)
                return stop(byte_at(at) + ": a section header's two lengths differ");
        uint16_t major = u16_at(buf.data()), minor = u16_at(buf.data() + 2);
        if (major != 1)
                return stop(byte_at(at) + ": section " + std::to_string(section_count + 1) +
                            " is pcapng version " + std::to_string(major) + "." +
                            std::to_string(minor) + ", which zetsim does not read (it reads 1.x)");
        section_count++;
        // Interface numbers start again from 0 in each section while `ifaces` keeps them all. If
        // two were described before this section, its interface 0 is ifaces[2].
        section_first = (uint32_t)ifaces.size();
        return true;
}

// Called after the 8 bytes of type and length, so the body starts at b[0] and the closing length
// is at total - 12. The fixed part is link type, two bytes not used here and snap length, which is
// why options start at 8 and a block has at least 20 bytes.
bool capture_reader::interface_block(uint64_t at, uint32_t total)
{
        if (total < 20 || total > NG_MAX_DESCRIPTION)
                return stop(byte_at(at) + ": an interface description of " + std::to_string(total) +
                            " bytes: the file is damaged there");
        buf.resize(total - 8);
        if (!read(buf.data(), total - 8))
                return stop(byte_at(at) + ": cannot read an interface description");
        const uint8_t *b = buf.data();
        if (u32_at(b + total - 12) != total)
                return stop(byte_at(at) + ": an interface description's two lengths differ");
        capture_interface i;
        i.linktype = u16_at(b);
        i.snaplen = u32_at(b + 4);
        i.section = section_count - 1;
        i.local = (uint32_t)ifaces.size() - section_first;
        i.offset = at;
        /* Options: code, length, value padded to 4 bytes; up to the closing length. */
        uint32_t o = 8, end = total - 12;
        while (o + 4 <= end) {
                uint16_t code = u16_at(b + o), len = u16_at(b + o + 2);
                o += 4;
                if (code == 0)
                        break;
                // `o` is at most `end` here, so the subtraction cannot wrap. Checking the value's
                // length before any option is decoded keeps the reads below inside the block.
                if (len > end - o)
                        return stop(byte_at(at) + ": an interface option runs past its block");
                if (code == NG_OPT_TSRESOL && len >= 1) {
                        // The top bit chooses a power of two, otherwise it is a power of ten. 0x06
                        // gives 1000000 units a second, 0x8a gives 2^10 = 1024. The limits are the
                        // largest powers that fit in 64 bits, 2^63 and 10^19, so the loop cannot
                        // overflow, and `units` cannot become the zero that stamp_ns() would
                        // divide by.
                        uint8_t v = b[o];
                        uint32_t e = v & 0x7f;
                        if (v & 0x80 ? e > 63 : e > 19)
                                return stop(byte_at(at) + ": a time resolution of " +
                                            (v & 0x80 ? "2^-" : "10^-") + std::to_string(e) +
                                            " per second, finer than any clock");
                        uint64_t u = 1;
                        for (uint32_t k = 0; k < e; k++)
                                u *= v & 0x80 ? 2 : 10;
                        i.units = u;
                } else if (code == NG_OPT_TSOFFSET && len == 8) {
                        // u32_at() has put each half right, but the order of the halves also
                        // follows the section: low word first in little-endian, high word first
                        // when swapped.
                        uint64_t lo = u32_at(b + o), hi = u32_at(b + o + 4);
                        i.ts_offset = (int64_t)(swapped ? lo << 32 | hi : hi << 32 | lo);
                }
                o += (len + 3u) & ~3u;
        }
        ifaces.push_back(i);
        return true;
}

bool capture_reader::packet_block(uint32_t type, uint64_t at, uint32_t total, capture_packet &p)
{
        // Bytes between the block header and the packet data. A simple block has just the original
        // length; the other two have interface, time stamp (8 bytes), captured length and original
        // length, 20 in all.
        uint32_t fixed = type == NG_SPB ? 4 : 20;
        uint64_t number = packets + 1;
        std::string which = "packet " + std::to_string(number);
        if (total < 12 + fixed)
                return stop(byte_at(at) + ": the block of " + which + " is " +
                            std::to_string(total) + " bytes, too short: the file is damaged there");
        uint8_t b[20];
        if (file_size - pos < fixed || !read(b, fixed))
                return stop(byte_at(at) + ": the file ends inside the header of " + which);
        uint32_t local, caplen, orig;
        uint64_t units = 0;
        if (type == NG_SPB) {
                local = 0;
                orig = u32_at(b);
                // A simple block gives no captured length, so it is the smallest of the original
                // length, the room in the block (16 bytes are framing and length field) and,
                // further down, the interface's snap length. Without the last, padding after a
                // truncated packet would count as data.
                caplen = std::min<uint32_t>(orig, total - 16);
        } else {
                // The obsolete block has a 16-bit interface number with another 16-bit field after
                // it, so reading 32 bits would mix the two. The fields from b + 4 on lie the same
                // in both kinds.
                local = type == NG_PB ? u16_at(b) : u32_at(b);
                units = (uint64_t)u32_at(b + 4) << 32 | u32_at(b + 8);
                caplen = u32_at(b + 12);
                orig = u32_at(b + 16);
        }
        // Compares with this section's interfaces only, so a packet cannot take the link type or
        // clock of an earlier section, and the index below stays inside `ifaces`.
        uint32_t described = (uint32_t)ifaces.size() - section_first;
        if (section_count == 0 || local >= described)
                return stop(byte_at(at) + ": " + which + " names interface " +
                            std::to_string(local) + ", but its section describes " +
                            std::to_string(described));
        const capture_interface &i = ifaces[section_first + local];
        if (type == NG_SPB && i.snaplen && caplen > i.snaplen)
                caplen = i.snaplen;
        if (caplen > total - 12 - fixed)
                return stop(byte_at(at) + ": " + which + " claims " + std::to_string(caplen) +
                            " captured bytes in a block of " + std::to_string(total) +
                            ": the file is damaged there");
        if (!packet_bytes(at, which, caplen, p))
                return false;
        uint32_t got = p.caplen;
        p.iface = section_first + local;
        p.timed = type != NG_SPB;
        p.ns = p.timed ? stamp_ns(units, i.units, i.ts_offset) : 0;
        p.len = std::max(orig, caplen);
        // The block runs past the end of the file, so there is no closing length to check. The
        // loss may be only padding, options or the closing length; then `cut` stays false, though
        // the stream stops with a reason either way.
        if (at + total > file_size) {
                p.cut = got < caplen;
                stop(byte_at(at) + ": the file ends inside the block of " + which +
                     (p.cut ? ": " + std::to_string(got) + " of its " + std::to_string(caplen) +
                                  " captured bytes are there"
                            : " (its bytes are all there)"));
                return true;
        }
        uint8_t tail[4];
        // Passes over the padding and any options. For a block at 1000 of 100 bytes with 61
        // captured, pos is 1089 and 7 bytes are skipped, up to the closing length at 1096. The
        // captured length was checked against the block, so the difference cannot be negative.
        if (!skip(at + total - 4 - pos) || !read(tail, 4))
                return stop(byte_at(at) + ": cannot read past the block of " + which);
        // A mismatch returns false although p is already filled in, so the caller must go by the
        // result and not by p.
        if (u32_at(tail) != total)
                return stop(byte_at(at) + ": the block of " + which + " has two lengths (" +
                            std::to_string(total) + " and " + std::to_string(u32_at(tail)) +
                            "): the file is damaged there");
        return true;
}

/* ---- writing ---- */

capture_writer::~capture_writer()
{
        // The result is lost here. A caller that needs to know whether the file is complete must
        // call close() itself.
        close();
}

// The first failed write sets `failed`, and later ones are then dropped, so nothing is appended
// after a gap. The writing methods report nothing; the error comes out of close().
void capture_writer::put(const void *p, size_t n)
{
        if (f && !failed && fwrite(p, 1, n, f) != n)
                failed = true;
}

// Finishes any earlier file first and starts the interface count afresh, so one writer can serve
// for several files. For pcap nothing is written yet: its file header needs the link type, which
// add_interface() brings.
std::string capture_writer::open(const std::string &file, capture_format format)
{
        close();
        f = fopen(file.c_str(), "wb");
        if (!f)
                return file + ": " + strerror(errno);
        name = file;
        fmt = format;
        interfaces = 0;
        failed = false;
        if (fmt == capture_format::pcapng) {
                /* One section, in this machine's byte order, of a length not given. */
                const uint32_t head[3] = {NG_SHB, 28, NG_BOM};
                const uint16_t version[2] = {1, 0};
                const uint64_t length = ~0ull;
                const uint32_t total = 28;
                put(head, sizeof(head));
                put(version, sizeof(version));
                put(&length, sizeof(length));
                put(&total, sizeof(total));
        }
        return "";
}

std::string capture_writer::open(const std::string &file, uint32_t linktype)
{
        std::string err = open(file, capture_format::pcap);
        if (err.empty())
                add_interface(linktype, CAPTURE_MAX_PACKET);
        return err;
}

// Must come before the first write(). In pcap the first call writes the 24-byte file header, and
// later calls change nothing and return 0, so packets for them go under the first link type. In
// pcapng each call adds a block and returns the next number.
uint32_t capture_writer::add_interface(uint32_t linktype, uint32_t snaplen)
{
        if (!snaplen)
                snaplen = CAPTURE_MAX_PACKET;
        if (fmt == capture_format::pcap) {
                if (interfaces == 0) {
                        const uint32_t magic = PCAP_US;
                        const uint16_t version[2] = {2, 4};
                        const uint32_t rest[4] = {0, 0, snaplen, linktype};
                        put(&magic, sizeof(magic));
                        put(version, sizeof(version));
                        put(rest, sizeof(rest));
                        interfaces = 1;
                }
                return 0;
        }
        // The 20 bytes are the whole block, without options. With no time resolution given, pcapng
        // stamps count microseconds, which is what write() puts in.
        const uint32_t head[2] = {NG_IDB, 20};
        const uint16_t type[2] = {(uint16_t)linktype, 0};
        const uint32_t tail[2] = {snaplen, 20};
        put(head, sizeof(head));
        put(type, sizeof(type));
        put(tail, sizeof(tail));
        return interfaces++;
}

void capture_writer::write(uint32_t iface, int64_t ns, const uint8_t *data, uint32_t caplen,
                           uint32_t len)
{
        if (!f)
                return;
        // Both formats are written in microseconds: the last three digits of the nanoseconds are
        // dropped, and a time before the epoch becomes 0, as the fields are unsigned.
        uint64_t us = ns > 0 ? (uint64_t)ns / 1000 : 0;
        len = std::max(len, caplen);
        if (fmt == capture_format::pcap) {
                // pcap has 32 bits for the seconds, so a later time is held at the largest value
                // instead of wrapping.
                const uint32_t h[4] = {(uint32_t)std::min<uint64_t>(us / 1000000, UINT32_MAX),
                                       (uint32_t)(us % 1000000), caplen, len};
                put(h, sizeof(h));
                put(data, caplen);
                return;
        }
        // Packet data is padded to a multiple of 4, and 32 is the 28 bytes of h plus the closing
        // length. 61 captured bytes are padded to 64 with 3 zeros, and total is 96. The captured
        // length in h stays 61, so a reader can tell data from padding.
        uint32_t padded = (caplen + 3) & ~3u, total = 32 + padded;
        const uint32_t h[7] = {NG_EPB,       total,  iface, (uint32_t)(us >> 32),
                               (uint32_t)us, caplen, len};
        const uint8_t zeros[4] = {};
        put(h, sizeof(h));
        put(data, caplen);
        put(zeros, padded - caplen);
        put(&total, sizeof(total));
}

void capture_writer::write(int64_t sec, int64_t usec, const uint8_t *data, uint32_t len)
{
        write(0, sec * 1000000000 + usec * 1000, data, len, len);
}

// Buffered data may reach the disk only now, so both the flush and fclose() can bring up a write
// error such as a full disk. `f` is cleared whatever happens, so a second call, or the destructor
// after this, does nothing and returns "".
std::string capture_writer::close()
{
        if (!f)
                return "";
        int err = 0;
        if (fflush(f) != 0 || ferror(f))
                failed = true;
        if (failed)
                err = errno;
        if (fclose(f) != 0 && !failed) {
                failed = true;
                err = errno;
        }
        f = nullptr;
        return failed ? name + ": " + strerror(err ? err : EIO) : "";
}

} // namespace sim
