/*
 * zetd's metrics on the live host: the file for node_exporter and the
 * loopback port carry the users' counters, written whole or not at all.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "kernel/bh.h"
#include "kernel/misc.h"
#include "kmbase/kmbase.h"
#include "live/host.h"
#include "live/metrics.h"
#include "live/packets.h"
#include "packets.h"
#include "queue_packet.h"
#include "zet/frame/frame.h"

/* Loopback sockets (metrics_net.cpp, apart from the kernel's byte-order helpers). */
unsigned free_port();
std::string http_get(unsigned port, const std::string &request);
/* A port that another socket listens on (its descriptor in *fd). */
unsigned taken_port(int *fd);

namespace
{

// Takes the place of the verdict callback and drops what it is told, since these tests look at
// counters and not at the fate of a packet.
void no_verdicts(void *, u64, bool) {}

// A file that cannot be opened gives an empty string, so a caller that polls for text simply tries
// again.
std::string slurp(const std::string &path)
{
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
}

// Names with a leading dot are skipped, which covers "." and "..". A folder that cannot be opened
// gives an empty list.
std::vector<std::string> names_in(const std::string &dir)
{
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        /* The 64-bit entries: a 32-bit build under emulation cannot read the others. */
        while (struct dirent64 *e = d ? readdir64(d) : nullptr)
                if (e->d_name[0] != '.')
                        names.push_back(e->d_name);
        if (d)
                closedir(d);
        return names;
}

// Brings up the live host with the base module and the engine in this process, and gives each test
// an empty folder of its own.
struct live_metrics : ::testing::Test {
        static constexpr int lan = 1001, wan = 1002;
        std::string dir;
        void SetUp() override
        {
                // The order matters: the host comes up first, then the base module, then the
                // engine, and only then is the base module told that the engine is there.
                live::host_start({no_verdicts, nullptr, nullptr, nullptr});
                ASSERT_EQ(kmbase_init(), 0);
                ASSERT_EQ(kernel_module_load(&zet_module), 0);
                kmbase_engine_loaded();
                live::devices_declare(lan, "lan0", true, 0);
                live::devices_declare(wan, "wan0", false, 1);
                char tmpl[] = "/tmp/zet-metrics-XXXXXX";
                ASSERT_TRUE(mkdtemp(tmpl));
                dir = tmpl;
        }
        void TearDown() override
        {
                // Comes before the modules go, since the metrics report their counters. It also
                // runs after a test that stopped the metrics itself, and after one where they
                // never started.
                live::metrics_stop();
                kernel_module_unload(&zet_module);
                kmbase_engine_unloaded();
                kmbase_exit();
                live::devices_cleanup();
                live::host_stop();
                // rmdir takes an empty folder only, so whatever a test left in it goes first.
                for (const std::string &n : names_in(dir))
                        unlink((dir + "/" + n).c_str());
                rmdir(dir.c_str());
        }
        /* A download to 192.168.1.10 from the queue. */
        void download(u32 id, u32 len)
        {
                pkt::desc d = pkt::udp(53, 5000, pkt::bytes(len, 'x'));
                d.saddr = pkt::ip(203, 0, 113, 5);
                d.daddr = pkt::ip(192, 168, 1, 10);
                // In at wan0 and out at lan0 is what makes the packet count as "down" for the LAN
                // host.
                live_test::enter(id, d, wan, lan);
        }
};

TEST_F(live_metrics, the_file_and_the_port_carry_the_counters)
{
        // Three packets, hence the 3 at the end of the expected sample.
        for (u32 id = 1; id <= 3; id++)
                download(id, 100);
        const std::string sample =
            "zet_user_packets_total{host=\"192.168.1.10\",mac=\"00:00:00:00:00:00\",dir=\"down\","
            "class=\"unclassified\",outcome=\"passed\"} 3\n";

        live::metrics_options o;
        o.file = dir + "/zet.prom";
        o.interval_s = 1;
        o.port = free_port();
        std::string why;
        ASSERT_TRUE(live::metrics_start(o, why)) << why;
        /* Written at once, then every second. */
        auto t0 = std::chrono::steady_clock::now();
        // The writer works on its own time, so the test polls, for 5 s at most. The text is read
        // once as soon as the name exists, which holds only if the file appears under that name
        // complete.
        while (access(o.file.c_str(), R_OK) != 0 &&
               std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string text = slurp(o.file);
        EXPECT_NE(text.find(sample), std::string::npos) << text;
        struct stat st;
        ASSERT_EQ(stat(o.file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << "node_exporter reads it as another user";

        download(4, 100);
        std::string now = sample;
        // The sample ends in "3\n", so the character at size() - 2 is the count; replacing it
        // gives the same line with 4.
        now.replace(now.size() - 2, 1, "4");
        t0 = std::chrono::steady_clock::now();
        // With an interval of 1 s, the 5 s limit leaves room for several rewrites on a slow
        // machine.
        while (slurp(o.file).find(now) == std::string::npos &&
               std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_NE(slurp(o.file).find(now), std::string::npos) << "the file was not rewritten";
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"zet.prom"}) << "a temporary file left";

        std::string got = http_get(o.port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        // rfind with position 0 can match at the start only, so a result of 0 means "begins with".
        EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
        EXPECT_NE(got.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
        // The port must show the fourth packet too, the same line as in the file.
        EXPECT_NE(got.find(now), std::string::npos) << got;
        // Another path is answered with 404, and another method on the right path with 405.
        EXPECT_EQ(http_get(o.port, "GET /other HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 404", 0), 0u);
        EXPECT_EQ(http_get(o.port, "POST /metrics HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 405", 0), 0u);

        live::metrics_stop();
        EXPECT_NE(access(o.file.c_str(), F_OK), 0) << "a stopped zetd leaves no figures behind";
}

TEST_F(live_metrics, what_cannot_be_written_is_said_and_nothing_starts)
{
        std::string why;
        EXPECT_FALSE(live::metrics_write_file(dir + "/no/such/zet.prom", "x\n", why));
        EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
        // Only the file is set here and only the port in p below, so each refusal has a single
        // cause.
        live::metrics_options o;
        o.file = dir + "/no/such/zet.prom";
        EXPECT_FALSE(live::metrics_start(o, why));
        EXPECT_NE(why.find("no folder"), std::string::npos) << why;
        /* A port taken by another program. */
        int fd;
        live::metrics_options p;
        // The descriptor stays open until metrics_start has failed; closing it sooner would free
        // the port.
        p.port = taken_port(&fd);
        EXPECT_FALSE(live::metrics_start(p, why));
        EXPECT_NE(why.find("Address already in use"), std::string::npos) << why;
        close(fd);
}

} // namespace
