/*
 * Fuzz target: the capture reader on any file.
 *
 * The input is laid in an in-memory file and read to its end as pcap or
 * pcapng. Whatever the records claim, each packet must lie within what
 * the reader holds (AddressSanitizer sees every byte touched), hold no more
 * than a capture may, name an interface the reader described, and the
 * reader's memory stays bounded by that (the fuzzer's RSS limit).
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "sim/captures/pcap_io.h"

namespace
{

[[noreturn]] void fail(const char *what)
{
        fprintf(stderr, "capture fuzz: %s\n", what);
        abort();
}

int memory_file()
{
        static int fd = memfd_create("capture", 0);
        if (fd < 0)
                fail("no in-memory file");
        return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        int fd = memory_file();
        if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size)
                fail("cannot lay the input out");
        sim::capture_reader r;
        if (!r.open("/proc/self/fd/" + std::to_string(fd)).empty())
                return 0;
        sim::capture_packet p;
        uint64_t n = 0;
        volatile uint8_t sum = 0;
        while (r.next(p)) {
                if (p.caplen > sim::CAPTURE_MAX_PACKET || p.caplen > size)
                        fail("a packet larger than a capture holds");
                if (p.len < p.caplen)
                        fail("a packet shorter on the wire than captured");
                if (p.iface >= r.interfaces().size())
                        fail("a packet on an interface never described");
                if (++n != p.number)
                        fail("packets out of order");
                for (uint32_t i = 0; i < p.caplen; i++)
                        sum = (uint8_t)(sum + p.data[i]);
        }
        return 0;
}
