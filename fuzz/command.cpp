/*
 * Fuzz target: the command interpreter on whole documents, written to the
 * control device of a loaded module that shapes traffic, as a writer does:
 * open, writes of at most 64 KiB each (262,144 bytes in all are taken; a
 * longer document meets the overflow), close. Whatever the document says
 * (a switch, group rules swapped under queued packets, single rules, valid
 * WANs, settings, debug dumps), the engine stays sound, every queued packet
 * ends exactly once, and unload leaves nothing.
 *
 * An input that starts with a zero byte stands for a document at the
 * limit: its second byte picks a length of 262,143, 262,144 or 262,145
 * bytes, made of the rest of the input after as many spaces as it takes
 * (white space before a document is allowed), so that small inputs reach
 * the limit and the overflow. Other inputs are the document as it is
 * (-max_len in command.options lets them grow to the limit too).
 */
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        std::string padded;
        if (size >= 2 && data[0] == 0) {
                size_t want = 262143 + data[1] % 3, body = size - 2;
                if (body > want)
                        body = want;
                padded.assign(want - body, ' ');
                padded.append(reinterpret_cast<const char *>(data) + 2, body);
                data = reinterpret_cast<const uint8_t *>(padded.data());
                size = padded.size();
        }
        fuzz::router r("command");
        r.shape();
        struct vfs_handle *h;
        if (vfs_open("/dev/tbq", 1, &h) < 0)
                fuzz::fail("command", "the device does not open");
        size_t taken = 0;
        for (size_t at = 0; at < size;) {
                size_t n = std::min<size_t>(size - at, 65536);
                long w = vfs_write(h, reinterpret_cast<const char *>(data) + at, n);
                if (w > 0)
                        taken += (size_t)w;
                else if (taken + n <= 262144)
                        fuzz::fail("command", "a write within the limit failed");
                at += n;
        }
        if (taken > 262144)
                fuzz::fail("command", "more than the limit was taken");
        vfs_close(h);
        r.check("after the document");
        r.advance(50);
        return 0;
}
