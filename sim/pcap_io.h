/*
 * Capture files in and out, through libpcap. Kept apart from the kernel
 * layer's headers (the system's network headers clash with them): the
 * replay sees only this.
 */
#pragma once

#include <cstdint>
#include <string>

namespace sim
{

/* Link types the replay knows (libpcap's DLT values). */
enum capture_link {
        LINK_NULL = 0,
        LINK_ETHERNET = 1,
        LINK_RAW = 12,
        LINK_LOOP = 108,
        LINK_LINUX_SLL = 113,
        LINK_IPV4 = 228
};

struct capture_packet {
        int64_t sec = 0, usec = 0;
        uint32_t caplen = 0, len = 0;
        const uint8_t *data = nullptr;
};

class capture_reader
{
      public:
        ~capture_reader();
        /* "" or why the file cannot be read. */
        std::string open(const std::string &file);
        int linktype() const;
        std::string linktype_name() const;
        /* The next packet; false at the end (or on a broken file). */
        bool next(capture_packet &p);

      private:
        void *pcap = nullptr;
};

class capture_writer
{
      public:
        ~capture_writer();
        std::string open(const std::string &file, int linktype);
        void write(int64_t sec, int64_t usec, const uint8_t *data, uint32_t len);
        void close();

      private:
        void *dead = nullptr, *dumper = nullptr;
};

} // namespace sim
