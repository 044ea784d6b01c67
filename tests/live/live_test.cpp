/*
 * The live host: the processor lock shared by threads, jiffies and the
 * timer thread in real time, real waits, one verdict per queued packet,
 * and the control socket. Real time is measured here with generous
 * bounds: these are behaviours, not timings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "kernel/bh.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/sysfs.h"
#include "kernel/vfs.h"
#include "kmbase/kmbase.h"
#include "live/control.h"
#include "live/host.h"
#include "live/packets.h"
#include "packets.h"
#include "queue_packet.h"
#include "zet/frame/frame.h"

namespace
{

using clk = std::chrono::steady_clock;

long ms_since(clk::time_point t)
{
        return (long)std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t).count();
}

/* Verdicts as the queue would get them, by packet id. */
std::map<u32, std::vector<bool>> verdicts;
void record_verdict(void *, u32 id, bool accept)
{
        verdicts[id].push_back(accept);
}

struct LiveHost : ::testing::Test {
        void SetUp() override
        {
                verdicts.clear();
                live::host_start({record_verdict, nullptr, nullptr});
        }
        void TearDown() override
        {
                live::host_stop();
        }
};

/* Another thread holds the processor in a section for 80 ms from the moment it is made. */
struct section_elsewhere {
        std::atomic<bool> inside{false}, left{false};
        std::thread other;

        section_elsewhere()
            : other([this] {
                      local_bh_disable();
                      inside = true;
                      std::this_thread::sleep_for(std::chrono::milliseconds(80));
                      left = true;
                      local_bh_enable();
              })
        {
                while (!inside)
                        std::this_thread::yield();
        }
        ~section_elsewhere()
        {
                other.join();
        }
};

TEST_F(LiveHost, ASectionOnOneThreadExcludesTheOthers)
{
        section_elsewhere held;
        local_bh_disable();
        EXPECT_TRUE(held.left) << "two threads held the processor at once";
        /* Sections nest on one thread without taking the lock again. */
        local_bh_disable();
        EXPECT_EQ(kernel_bh_depth(), 2);
        local_bh_enable();
        local_bh_enable();
}

TEST_F(LiveHost, AGracePeriodWaitsForTheSectionThatHoldsTheProcessor)
{
        section_elsewhere held;
        synchronize_sched();
        EXPECT_TRUE(held.left);
}

/* A timer that re-arms itself for the next jiffy, counting its runs. */
struct every_jiffy {
        struct timer_list t;
        std::atomic<u32> runs{0};
        static void fire(unsigned long data)
        {
                auto *e = reinterpret_cast<every_jiffy *>(data);
                e->runs++;
                mod_timer(&e->t, jiffies + 1);
        }
        void start()
        {
                setup_timer(&t, fire, (unsigned long)this);
                mod_timer(&t, jiffies + 1);
        }
        void stop()
        {
                del_timer(&t);
        }
};

TEST_F(LiveHost, JiffiesFollowTheClockAtHz100AndStartBeforeTheWrap)
{
        u32 j0 = jiffies;
        EXPECT_GT(j0, 0xffffffffu - 300u * HZ - 10u)
            << "jiffies start five minutes before the wrap";
        auto t0 = clk::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long ms = ms_since(t0);
        u32 ran = jiffies - j0;
        /* A busy machine may wake the timer thread late; it catches up, so only lag is allowed. */
        EXPECT_GE(ran, (u32)(ms / 10) - 10);
        EXPECT_LE(ran, (u32)(ms / 10) + 2);
}

TEST_F(LiveHost, ALateTimerThreadRunsEveryJiffyItMissed)
{
        every_jiffy e;
        e.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        /* Process context holds the processor for 15 jiffies: the timer thread waits. */
        local_bh_disable();
        u32 j0 = jiffies, r0 = e.runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(jiffies, j0) << "time moved while the processor was held";
        local_bh_enable();
        /* Caught up: within a second it is no more than a jiffy or two behind the clock. */
        u32 lag = ~0u;
        for (auto t = clk::now(); lag > 2 && ms_since(t) < 1000;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                local_bh_disable();
                lag = live::host_clock_now() - jiffies;
                local_bh_enable();
        }
        local_bh_disable();
        u32 passed = jiffies - j0, runs = e.runs - r0;
        local_bh_enable();
        e.stop();
        EXPECT_LE(lag, 2u) << "the timer thread did not catch up";
        EXPECT_GE(passed, 15u);
        EXPECT_EQ(runs, passed) << "every jiffy that passed ran its timers once";
}

struct LiveHostNearWrap : ::testing::Test {
        void SetUp() override
        {
                live::host_start({record_verdict, nullptr, nullptr}, 0xffffffffu - 5);
        }
        void TearDown() override
        {
                live::host_stop();
        }
};

TEST_F(LiveHostNearWrap, TimersFireAcrossTheWrap)
{
        every_jiffy e;
        e.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        local_bh_disable();
        u32 now = jiffies, runs = e.runs;
        local_bh_enable();
        e.stop();
        EXPECT_LT(now, 100u) << "jiffies wrapped";
        EXPECT_GE(runs, 15u);
}

struct completion done_at_5;
void complete_it(unsigned long)
{
        complete(&done_at_5);
}

TEST_F(LiveHost, AWaitForACompletionReallyWaits)
{
        struct completion never;
        init_completion(&never);
        auto t0 = clk::now();
        EXPECT_EQ(wait_for_completion_interruptible_timeout(&never, 20), 0);
        EXPECT_GE(ms_since(t0), 150);

        init_completion(&done_at_5);
        struct timer_list t;
        setup_timer(&t, complete_it, 0);
        mod_timer(&t, jiffies + 5);
        t0 = clk::now();
        EXPECT_GT(wait_for_completion_interruptible_timeout(&done_at_5, 200), 0);
        long waited = ms_since(t0);
        EXPECT_GE(waited, 30);
        EXPECT_LT(waited, 1000);
}

/* The engine on the live host, its packets entering from a queue that records the verdicts. */
struct LiveEngine : LiveHost {
        static constexpr int lan = 1001, wan = 1002;
        void SetUp() override
        {
                LiveHost::SetUp();
                ASSERT_EQ(kmbase_init(), 0);
                ASSERT_EQ(kernel_module_load(&zet_module), 0);
                kmbase_engine_loaded();
                live::devices_declare(lan, "lan0", true, 0);
                live::devices_declare(wan, "wan0", false, 1);
        }
        void TearDown() override
        {
                unload();
                kmbase_exit();
                live::devices_cleanup();
                EXPECT_EQ(kernel_alloc_live(), 0);
                LiveHost::TearDown();
        }
        void unload()
        {
                if (zet_module.live) {
                        kernel_module_unload(&zet_module);
                        kmbase_engine_unloaded();
                }
        }
        /* One packet from the queue, as a batch of one. */
        void enter(u32 id, const pkt::desc &d, int in, int out)
        {
                live_test::enter(id, d, in, out);
        }
};

TEST_F(LiveEngine, EveryQueuedPacketGetsExactlyOneVerdictEvenWhenTheEngineHeldIt)
{
        /* 50,000 bytes a second per user down: a burst of 1500-byte packets must wait. */
        ASSERT_GE(vfs_write_file("/dev/tbq",
                                 "{\"Rules\": [{\"Name\": \"all\", \"WANID\": 1, \"IpIncluded\": "
                                 "[\"192.168.1.2-192.168.1.254\"], \"DownloadLimit\": {\"Shared\": "
                                 "\"2G\", \"PerIp\": \"50K\"}}]}"),
                  0);
        u32 id = 1;
        for (; id <= 200; id++) {
                pkt::desc d = pkt::tcp(80, 40000, pkt::bytes(1460, 'x'), 0);
                d.saddr = pkt::ip(203, 0, 113, 5);
                d.daddr = pkt::ip(192, 168, 1, 10);
                enter(id, d, wan, lan);
        }
        /* Not forwarded (no output interface): passed at once. */
        enter(id, pkt::udp(5000, 53), lan, 0);
        local_bh_disable();
        size_t answered = verdicts.size();
        local_bh_enable();
        EXPECT_GT(id - answered, 10u) << "the engine held none of the burst";
        unload();
        local_bh_disable();
        for (u32 i = 1; i <= id; i++)
                EXPECT_EQ(verdicts[i].size(), 1u) << "packet " << i;
        EXPECT_EQ(verdicts.size(), (size_t)id);
        local_bh_enable();
}

/*
 * A packet the kernel cut at the copy range is the packet the wire carries
 * to the engine: the same charge, the same class, the same verdicts as the
 * whole copy. One user's mixed traffic under a binding cap, in one read
 * (one section, one jiffy, so the two runs meet the same clock), once
 * copied whole and once cut at the default range; what the engine decided
 * and what its pages say must agree.
 */
struct cut_packet {
        u32 id;
        pkt::desc d;
        int in, out;
};

struct copy_run {
        std::map<u32, std::vector<bool>> at_once; /* verdicts given inside the read */
        std::string users;                        /* the user_tbq page: rates and tokens */
        std::vector<u32> classes;                 /* connections per class */
};

TEST_F(LiveEngine, APacketCutAtTheCopyRangeIsChargedAndClassifiedAsAWholeOne)
{
        const u32 lan_host = pkt::ip(192, 168, 1, 10), remote = pkt::ip(203, 0, 113, 5);
        auto up = [&](pkt::desc d) {
                d.saddr = lan_host;
                d.daddr = remote;
                return d;
        };
        auto down = [&](pkt::desc d) {
                d.saddr = remote;
                d.daddr = lan_host;
                std::swap(d.sport, d.dport);
                d.dir = SKB_DIR_DOWNLOAD;
                return d;
        };
        /* Each deciding byte within the copy, each packet past it. */
        pkt::bytes pad(1100, 'x');
        std::vector<pkt::desc> kinds = {
            /* a web page's response, its type and length behind the headers servers send first */
            down(pkt::tcp(40001, 80,
                          pkt::http_response({"Date: Mon, 04 Jan 2027 07:00:00 GMT",
                                              "Server: nginx", "Cache-Control: private, max-age=0",
                                              "Set-Cookie: session=" + std::string(200, 's'),
                                              "Vary: Accept-Encoding", "Content-Type: text/html",
                                              "Content-Length: 12"},
                                             std::string(1000, 'b')))),
            /* a ClientHello naming a video host, with more handshake behind it */
            up(pkt::tcp(40002, 443, pkt::cat({pkt::tls_client_hello("edge.video.qq.com"), pad}))),
            /* a request for a video file with a long header behind it */
            up(pkt::tcp(40003, 80, pkt::cat({pkt::http_get("/clip.mp4"), pad}))),
            /* bulk UDP, full-size datagrams */
            up(pkt::udp(40004, 5201, pkt::bytes(1472, 'u'))),
        };
        for (const pkt::desc &d : kinds) {
                pkt::skb_ptr skb = pkt::make(d);
                ASSERT_GT(skb->len, live::nfq_copy_default) << "a packet the copy does not cut";
        }
        std::vector<cut_packet> batch;
        u32 id = 1;
        for (int round = 0; round < 12; round++)
                for (size_t k = 0; k < kinds.size(); k++) {
                        bool is_down = kinds[k].dir == SKB_DIR_DOWNLOAD;
                        batch.push_back({id++, kinds[k], is_down ? wan : lan, is_down ? lan : wan});
                }

        auto run = [&](u32 copy) {
                copy_run r;
                EXPECT_GE(
                    vfs_write_file("/dev/tbq",
                                   "{\"Rules\": [{\"Name\": \"all\", \"WANID\": 1, "
                                   "\"IpIncluded\": [\"192.168.1.2-192.168.1.254\"], "
                                   "\"UploadLimit\": {\"Shared\": \"2G\", \"PerIp\": \"50K\"}, "
                                   "\"DownloadLimit\": {\"Shared\": \"2G\", \"PerIp\": "
                                   "\"50K\"}}]}"),
                    0);
                std::vector<pkt::bytes> wire;
                for (const cut_packet &c : batch) {
                        struct sk_buff *skb = pkt::build(c.d);
                        wire.emplace_back(skb->data, skb->data + skb->len);
                        kfree_skb(skb);
                }
                local_bh_disable();
                for (size_t i = 0; i < batch.size(); i++) {
                        live::nfq_packet p = {};
                        p.id = batch[i].id;
                        p.indev = (u32)batch[i].in;
                        p.outdev = (u32)batch[i].out;
                        p.payload = wire[i].data();
                        p.wire_len = (u32)wire[i].size();
                        p.len = std::min(p.wire_len, copy);
                        live::packet_in(p);
                }
                live::packets_end();
                r.at_once = verdicts;
                r.classes.assign(tbq_prio_count, tbq_prio_count + TBQ_PRIO_NUM);
                local_bh_enable();
                EXPECT_EQ(vfs_read_file("/proc/zet/user_tbq", r.users), 0);
                unload();
                verdicts.clear();
                EXPECT_EQ(kernel_module_load(&zet_module), 0);
                kmbase_engine_loaded();
                return r;
        };
        copy_run whole = run(live::nfq_copy_max), cut = run(live::nfq_copy_default);

        /* The classifier decided something: video and a web page. */
        EXPECT_EQ(whole.classes[4], 2u);
        EXPECT_EQ(whole.classes[2], 1u);
        EXPECT_LT(whole.at_once.size(), batch.size()) << "the cap bound nothing";
        EXPECT_EQ(cut.classes, whole.classes);
        EXPECT_EQ(cut.at_once, whole.at_once);
        EXPECT_EQ(cut.users, whole.users);
}

/* The control socket, served on a thread of its own. */
struct Control : LiveEngine {
        std::string dir, path;
        live::control_server *srv = nullptr;
        std::atomic<bool> stop{false};
        std::thread server;
        void SetUp() override
        {
                LiveEngine::SetUp();
                char tmpl[] = "/tmp/zet-control-XXXXXX";
                ASSERT_TRUE(mkdtemp(tmpl));
                dir = tmpl;
                path = dir + "/sock/control";
                std::string why;
                ASSERT_TRUE(live::control_listen(path, &srv, why)) << why;
                server = std::thread([this] {
                        while (!stop)
                                live::control_serve(srv, -1, 20);
                });
        }
        void TearDown() override
        {
                stop = true;
                if (server.joinable())
                        server.join();
                live::control_close(srv);
                rmdir((dir + "/sock").c_str());
                rmdir(dir.c_str());
                LiveEngine::TearDown();
        }
        int request(const std::string &line, std::string &out, std::string &reason)
        {
                return live::control_request(path, line, out, reason);
        }
        int raw_connect()
        {
                struct sockaddr_un a;
                std::string why;
                live::control_address(path, a, why);
                int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                EXPECT_EQ(connect(fd, (struct sockaddr *)&a, sizeof(a)), 0);
                return fd;
        }
};

TEST_F(Control, CommandsPrintWhatTheConsolePrints)
{
        std::string want;
        ASSERT_EQ(vfs_read_file("/proc/zet/version", want), 0);
        struct {
                const char *line;
                int status;
                std::string out, reason;
        } cases[] = {
            {"cat /proc/zet/version", 0, want, ""},
            {"cat /proc/zet/nope", 1, "cat: /proc/zet/nope: No such file or directory\n", ""},
            {"echo 5 > /proc/zet/version", 1, "echo: write error: Permission denied\n", ""},
            {"  # a comment", 0, "", ""},
            {"insmod", 2, "", "cannot run: insmod"},
            {"cat 'unterminated", 2, "", "unterminated quote"},
            {"dmesg -x", 2, "", "dmesg takes only -c"},
        };
        for (const auto &c : cases) {
                std::string out, reason;
                EXPECT_EQ(request(c.line, out, reason), c.status) << c.line;
                EXPECT_EQ(out, c.out) << c.line;
                EXPECT_EQ(reason, c.reason) << c.line;
        }
}

TEST_F(Control, AStalledOrVanishedClientHarmsNobody)
{
        std::string before;
        ASSERT_EQ(vfs_read_file("/sys/module/zet/tbq", before), 0);
        /* One client sends half a command and stalls; another leaves mid-command. */
        int stalled = raw_connect();
        ASSERT_EQ(write(stalled, "echo 0 > /sys/mod", 17), 17);
        int gone = raw_connect();
        ASSERT_EQ(write(gone, "echo 0 > /sys/module/zet/tbq", 28), 28);
        close(gone);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

        std::string out, reason;
        auto t0 = clk::now();
        EXPECT_EQ(request("cat /sys/module/zet/tbq", out, reason), 0);
        EXPECT_LT(ms_since(t0), 1000) << "a stalled client held up another";
        EXPECT_EQ(out, before) << "half a command was carried out";
        close(stalled);
}

TEST(ControlPath, AnythingButOurOwnDeadSocketIsLeftAlone)
{
        char tmpl[] = "/tmp/zet-control-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        std::string dir = tmpl, file = dir + "/file", why;
        int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
        close(fd);
        live::control_server *srv = nullptr;
        EXPECT_FALSE(live::control_listen(file, &srv, why));
        EXPECT_EQ(why, file + " exists and is not a zetd control socket");

        /* A live socket is another zetd's; once it is gone, its file is replaced. */
        std::string sock = dir + "/control";
        ASSERT_TRUE(live::control_listen(sock, &srv, why)) << why;
        struct stat st;
        ASSERT_EQ(stat(sock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        live::control_server *second = nullptr;
        EXPECT_FALSE(live::control_listen(sock, &second, why));
        EXPECT_EQ(why, sock + " is the control socket of a zetd that is running");
        live::control_close(srv);
        /* A zetd killed outright leaves its socket file behind, with nobody listening. */
        std::string stale = dir + "/stale";
        struct sockaddr_un a;
        ASSERT_TRUE(live::control_address(stale, a, why));
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(s, (struct sockaddr *)&a, sizeof(a)), 0);
        close(s);
        EXPECT_TRUE(live::control_listen(stale, &second, why)) << why;
        live::control_close(second);
        unlink(file.c_str());
        rmdir(dir.c_str());
}

} // namespace
