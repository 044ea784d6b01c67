/*
 * Fuzz target: the sysfs switch and the three tuning parameters of a loaded
 * module that shapes traffic. The input is a series of writes, each one
 * byte naming the file and one byte its length, then the text (the switch
 * takes whole documents, as the device does). After each write the
 * parameters hold values in their ranges, the switch shows a status, the
 * engine is sound; time runs a few jiffies between writes.
 */
#include "fuzz/harness.h"

namespace
{

const char *const files[] = {
    "/sys/module/zet/tbq",
    "/sys/module/zet/parameters/tbq_max_backlog_packets",
    "/sys/module/zet/parameters/tbq_latency_shift",
    "/sys/module/zet/parameters/tbq_disable_timeout",
};

void check_settings()
{
        if (tbq.max_backlog_packets > 1000000 || tbq.latency_shift > 10 || tbq.disable_timeout > 60)
                fuzz::fail("sysfs_params", "a setting out of its range");
        std::string shown;
        vfs_read_file(files[0], shown);
        if (shown != "tbq status: running\n" && shown != "tbq status: stopped\n")
                fuzz::fail("sysfs_params", "the switch shows \"" + shown + "\"");
        for (size_t i = 1; i < sizeof(files) / sizeof(files[0]); i++) {
                std::string v;
                vfs_read_file(files[i], v);
                char *end;
                strtoul(v.c_str(), &end, 10);
                if (v.empty() || *end != '\n')
                        fuzz::fail("sysfs_params", std::string(files[i]) + " reads \"" + v + "\"");
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        fuzz::router r("sysfs_params");
        r.shape();
        size_t at = 0;
        for (int writes = 0; at + 2 <= size && writes < 64; writes++) {
                const char *file = files[data[at] % 4];
                size_t n = std::min<size_t>(data[at + 1], size - at - 2);
                std::string text(reinterpret_cast<const char *>(data) + at + 2, n);
                at += 2 + n;
                r.write(file, text);
                r.check("after a write");
                check_settings();
                r.advance(data[at - 2 - n] >> 4);
        }
        return 0;
}
