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
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/sysfs.h"
#include "kernel/vfs.h"
#include "kmbase/kmbase.h"
#include "live/control.h"
#include "live/daemon.h"
#include "live/host.h"
#include "live/nfq.h"
#include "live/packets.h"
#include "packets.h"
#include "zet/frame/frame.h"

namespace
{

using clk = std::chrono::steady_clock;

// Runs the live host with real threads: a test plays process context between local_bh_disable and
// local_bh_enable, while the timer thread advances jiffies and fires timers. The fixtures build on
// each other: LiveHost starts the host with a verdict recorder, LiveEngine adds the base module,
// the engine and two devices, and Control adds a socket served by a thread of its own. A packet
// goes in through enter, and its verdict comes back through record_verdict into a shared map.
// Tests that count verdicts or compare jiffies with timer runs hold the processor while they read,
// since the timer thread may be changing both.
long ms_since(clk::time_point t)
{
        return (long)std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t).count();
}

/* Verdicts as the queue would get them, by packet id, and by key (the queue's number with it). */
std::map<u32, std::vector<bool>> verdicts;
std::map<u64, int> keyed;
void record_verdict(void *, u64 key, bool accept)
{
        verdicts[(u32)key].push_back(accept);
        keyed[key]++;
}

struct LiveHost : ::testing::Test {
        void SetUp() override
        {
                verdicts.clear();
                keyed.clear();
                live::host_start({record_verdict, nullptr, nullptr, nullptr});
        }
        void TearDown() override
        {
                live::host_stop();
        }
};

/* Another thread holds the processor in a section for 80 ms from the moment it is made. */
struct section_elsewhere {
        // Both flags are declared before the thread so that they are initialised when it starts.
        // The thread sets left before it releases the processor: whoever gets in next must see it
        // true, and setting it afterwards could fail a test although the lock works.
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
                // Returns only when the other thread is inside its section, so the test that
                // follows really has to compete for the processor.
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

/* The processor's counts: a section that found it held, waited asleep, and the time it was held. */
TEST_F(LiveHost, TheProcessorCountsWhoFoundItHeldAndHowLongItWasHeld)
{
        auto counts = [] {
                local_bh_disable();
                live::host_cpu_stats c = live::host_cpu_counts();
                local_bh_enable();
                return c;
        };
        live::host_cpu_stats before = counts();
        {
                section_elsewhere held;
                local_bh_disable();
                local_bh_enable();
        }
        live::host_cpu_stats after = counts();
        EXPECT_GE(after.sections - before.sections, 2u);
        EXPECT_GE(after.found_held - before.found_held, 1u);
        EXPECT_GE(after.slept - before.slept, 1u)
            << "an 80 ms section outlasts the moment of trying";
        EXPECT_GE(after.held_ns - before.held_ns, 80u * 1000 * 1000);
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
                // Re-arms relative to the jiffy being run, so a timer thread that is catching up
                // runs this once for each missed jiffy, not once for the whole gap.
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
        // 300 seconds at HZ 100 are 30,000 jiffies; the extra 10 is slack in the bound.
        EXPECT_GT(j0, 0xffffffffu - 300u * HZ - 10u)
            << "jiffies start five minutes before the wrap";
        auto t0 = clk::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long ms = ms_since(t0);
        // Unsigned subtraction gives the right distance even if jiffies wrapped in between. For a
        // measured 300 ms the bounds below allow 20 to 32 jiffies.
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
        // Both counters are read inside the section, so they belong to the same moment and can be
        // compared with the pair read at the end.
        u32 j0 = jiffies, r0 = e.runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(jiffies, j0) << "time moved while the processor was held";
        local_bh_enable();
        /* Caught up: within a second it is no more than a jiffy or two behind the clock. */
        u32 lag = ~0u;
        // lag starts at its largest value so that the loop runs at least once. Each round sleeps
        // with the processor released, which is what lets the timer thread catch up.
        for (auto t = clk::now(); lag > 2 && ms_since(t) < 1000;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                local_bh_disable();
                // Read with the processor held, so jiffies can't move between the two reads and
                // make the lag look larger or smaller.
                lag = live::host_clock_now() - jiffies;
                local_bh_enable();
        }
        local_bh_disable();
        // One section for both reads: a jiffy that ran between them would make the counts differ
        // although no run was lost.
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
                live::host_start({record_verdict, nullptr, nullptr, nullptr}, 0xffffffffu - 5);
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
        // About 20 jiffies, which takes the counter from 0xfffffffa to around 14. The timer armed
        // in jiffy 0xffffffff expires at 0, a smaller number than the current one, and must still
        // fire one tick later and not at once or never.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        local_bh_disable();
        u32 now = jiffies, runs = e.runs;
        local_bh_enable();
        e.stop();
        EXPECT_LT(now, 100u) << "jiffies wrapped";
        EXPECT_GE(runs, 15u);
}

// Global because complete_it ignores its argument and needs a fixed object to complete.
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
        // 20 jiffies are 200 ms. Zero means the time ran out; the 150 ms bound leaves room for a
        // first jiffy that was already partly over.
        EXPECT_EQ(wait_for_completion_interruptible_timeout(&never, 20), 0);
        EXPECT_GE(ms_since(t0), 150);

        init_completion(&done_at_5);
        struct timer_list t;
        setup_timer(&t, complete_it, 0);
        mod_timer(&t, jiffies + 5);
        t0 = clk::now();
        // The timer completes this after 5 jiffies, about 50 ms, while the timeout is 2 seconds. A
        // wait under 1 second therefore shows that the completion woke it, not the timeout.
        EXPECT_GT(wait_for_completion_interruptible_timeout(&done_at_5, 200), 0);
        long waited = ms_since(t0);
        EXPECT_GE(waited, 30);
        EXPECT_LT(waited, 1000);
}

/*
 * The send of the verdicts gathered in a section comes after the processor
 * is let go: another thread takes the processor while it is under way.
 */
namespace send_probe
{
std::atomic<int> sends{0};
std::atomic<bool> other_got_in{false};
std::thread other;
void send(void *)
{
        if (sends++)
                return;
        other = std::thread([] {
                local_bh_disable();
                other_got_in = true;
                local_bh_enable();
        });
        for (auto t = clk::now(); !other_got_in && ms_since(t) < 500;)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
} // namespace send_probe

TEST(LiveVerdicts, AreSentOnlyAfterTheProcessorIsLetGo)
{
        send_probe::sends = 0;
        send_probe::other_got_in = false;
        live::host_start({record_verdict, nullptr, send_probe::send, nullptr});
        local_bh_disable();
        live::host_verdict(1, true);
        local_bh_enable();
        EXPECT_TRUE(send_probe::other_got_in) << "the send ran holding the processor";
        send_probe::other.join();
        live::host_stop();
}

/*
 * A fake kernel for the outbox: it takes messages of 8 bytes (a number and
 * a pad), fails the sends it is told to, and checks each piece.
 */
struct fake_kernel {
        std::mutex lock;
        std::map<u32, int> got; /* message number: times it arrived */
        int fail_next = 0;
        size_t largest = 0;
        static long send(void *ctx, const void *buf, size_t len)
        {
                auto *k = static_cast<fake_kernel *>(ctx);
                std::lock_guard<std::mutex> l(k->lock);
                if (k->fail_next > 0) {
                        k->fail_next--;
                        errno = ENOBUFS;
                        return -1;
                }
                EXPECT_EQ(len % 8, 0u) << "a piece cut a message";
                k->largest = std::max(k->largest, len);
                for (size_t i = 0; i < len; i += 8) {
                        u32 n;
                        memcpy(&n, static_cast<const char *>(buf) + i, 4);
                        k->got[n]++;
                }
                return (long)len;
        }
};

void add_numbered(live::verdict_outbox &o, u32 n)
{
        u32 msg[2] = {n, 0};
        live::verdicts_add(o, msg, sizeof(msg));
}

TEST(VerdictOutbox, AFailedSendLosesNothingAndIsTriedAgain)
{
        live::verdict_outbox o;
        fake_kernel k;
        for (u32 n = 0; n < 20000; n++)
                add_numbered(o, n);
        live::verdicts_hand_over(o);
        k.fail_next = 2;
        EXPECT_FALSE(live::verdicts_send(o, fake_kernel::send, &k));
        EXPECT_FALSE(live::verdicts_send(o, fake_kernel::send, &k));
        EXPECT_EQ(live::verdicts_waiting(o), 20000u);
        EXPECT_EQ(o.failed_sends, 2u);
        /* More come while the first are still waiting. */
        add_numbered(o, 20000);
        live::verdicts_hand_over(o);
        EXPECT_TRUE(live::verdicts_send(o, fake_kernel::send, &k));
        EXPECT_EQ(live::verdicts_waiting(o), 0u);
        EXPECT_LE(k.largest, live::verdict_outbox::piece_max);
        ASSERT_EQ(k.got.size(), 20001u);
        for (const auto &g : k.got)
                ASSERT_EQ(g.second, 1) << "message " << g.first;
}

/* Threads that gather under the processor and send after it, as the live host's do. */
TEST(VerdictOutbox, ThreadsSendingAtOnceDeliverEveryMessageOnce)
{
        live::verdict_outbox o;
        fake_kernel k;
        std::mutex processor;
        constexpr u32 per_thread = 20000;
        std::vector<std::thread> threads;
        for (u32 t = 0; t < 3; t++)
                threads.emplace_back([&, t] {
                        for (u32 i = 0; i < per_thread; i++) {
                                processor.lock();
                                add_numbered(o, t * per_thread + i);
                                if (i % 97 == 0) {
                                        std::lock_guard<std::mutex> l(k.lock);
                                        k.fail_next = 1;
                                }
                                live::verdicts_hand_over(o);
                                processor.unlock();
                                live::verdicts_send(o, fake_kernel::send, &k);
                        }
                });
        for (auto &t : threads)
                t.join();
        /* What the last failures left waits for the next send. */
        while (!live::verdicts_send(o, fake_kernel::send, &k)) {
        }
        EXPECT_EQ(live::verdicts_waiting(o), 0u);
        ASSERT_EQ(k.got.size(), 3 * per_thread);
        for (const auto &g : k.got)
                ASSERT_EQ(g.second, 1) << "message " << g.first;
        EXPECT_GT(o.failed_sends, 0u);
}

/*
 * A thread that is not the queue's reader sends what it found and leaves:
 * verdicts handed over during its send wait for the reader, which sends
 * them all, rather than keeping that thread sending for as long as the
 * reader keeps handing over.
 */
struct handing_kernel : fake_kernel {
        live::verdict_outbox *o = nullptr;
        /* During each of the first `sends` sends, `more` messages are handed over, from `next`. */
        u32 next = 1000, more = 0, sends = 0;
        static long send(void *ctx, const void *buf, size_t len)
        {
                auto *k = static_cast<handing_kernel *>(ctx);
                long n = fake_kernel::send(ctx, buf, len);
                for (u32 i = 0; k->sends && i < k->more; i++)
                        add_numbered(*k->o, k->next++);
                k->sends -= k->sends > 0;
                live::verdicts_hand_over(*k->o);
                return n;
        }
};

TEST(VerdictOutbox, AnotherThreadSendsWhatItFoundAndLeavesTheRestToTheOwner)
{
        live::verdict_outbox o;
        handing_kernel k;
        k.o = &o;
        k.more = 3;
        k.sends = 2;
        for (u32 n = 0; n < 5; n++)
                add_numbered(o, n);
        live::verdicts_hand_over(o);
        EXPECT_TRUE(live::verdicts_send(o, handing_kernel::send, &k, false));
        EXPECT_EQ(k.got.size(), 5u) << "it sent more than it found";
        EXPECT_EQ(live::verdicts_waiting(o), 3u);
        /* The owner sends until nothing is left, what is handed over meanwhile included. */
        EXPECT_TRUE(live::verdicts_send(o, handing_kernel::send, &k, true));
        EXPECT_EQ(live::verdicts_waiting(o), 0u);
        EXPECT_EQ(k.got.size(), 5u + 3u + 3u);
        for (const auto &g : k.got)
                ASSERT_EQ(g.second, 1) << "message " << g.first;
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
        /*
         * One packet as a queue hands it to the packet thread, inside its
         * section: `copy` is the copy range it was read with.
         */
        static void enter_one(u32 id, int in, int out, const std::vector<unsigned char> &bytes,
                              u16 queue = 0, u32 copy = ~0u)
        {
                live::nfq_packet p = {};
                p.id = id;
                p.queue = queue;
                p.indev = (u32)in;
                p.outdev = (u32)out;
                p.payload = bytes.data();
                p.wire_len = (u32)bytes.size();
                p.len = std::min(p.wire_len, copy);
                live::packet_in(p);
        }
        /* A packet as the queue hands it: its bytes and its two interfaces. */
        struct queued {
                pkt::bytes bytes;
                int in, out;
        };
        static queued wire(const pkt::desc &d, int in, int out)
        {
                struct sk_buff *skb = pkt::build(d);
                queued q = {pkt::bytes(skb->data, skb->data + skb->len), in, out};
                kfree_skb(skb);
                return q;
        }
        /* Packets of one read from the queue, entering together as the packet thread has them. */
        static void enter_batch(u32 first_id, const std::vector<queued> &pkts)
        {
                local_bh_disable();
                for (size_t i = 0; i < pkts.size(); i++)
                        enter_one(first_id + (u32)i, pkts[i].in, pkts[i].out, pkts[i].bytes);
                live::packets_end();
                local_bh_enable();
        }
        /* One packet from the queue, as a batch of one. */
        void enter(u32 id, const pkt::desc &d, int in, int out)
        {
                enter_batch(id, {wire(d, in, out)});
        }
        /* Every id in [1, last] was answered exactly once, and no other. */
        static void expect_one_verdict_each(u32 last)
        {
                local_bh_disable();
                for (u32 i = 1; i <= last; i++)
                        EXPECT_EQ(verdicts[i].size(), 1u) << "packet " << i;
                EXPECT_EQ(verdicts.size(), (size_t)last);
                local_bh_enable();
        }
        static constexpr const char *slow_download =
            "{\"Rules\": [{\"Name\": \"all\", \"WANID\": 1, \"IpIncluded\": "
            "[\"192.168.1.2-192.168.1.254\"], \"DownloadLimit\": {\"Shared\": "
            "\"2G\", \"PerIp\": \"50K\"}}]}";
};

TEST_F(LiveEngine, EveryQueuedPacketGetsExactlyOneVerdictEvenWhenTheEngineHeldIt)
{
        /* 50,000 bytes a second per user down: a burst of 1500-byte packets must wait. */
        ASSERT_GE(vfs_write_file("/dev/tbq", slow_download), 0);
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
        expect_one_verdict_each(id);
}

/*
 * zetd's stop while a packet thread keeps feeding: the engine goes under
 * traffic, then the base module with everything it holds (connections made
 * during the unload, a datagram's first fragment still waiting for the
 * rest). The threads' order is what keeps the base module's lists to one
 * thread at a time; ThreadSanitizer sees any slip.
 */
TEST_F(LiveEngine, StoppingUnderTrafficAnswersEveryPacketOnce)
{
        ASSERT_GE(vfs_write_file("/dev/tbq", slow_download), 0);
        struct feeder {
                std::atomic<bool> stop{false};
                std::atomic<u32> batches{0};
                u32 last_id = 0;
                std::thread thread;
        } f;
        f.thread = std::thread([&f] {
                u32 id = 1;
                for (u16 conn = 0; !f.stop; conn++) {
                        std::vector<queued> batch;
                        /* Down on a connection of its own, so the lists grow all the time. */
                        for (int i = 0; i < 6; i++) {
                                pkt::desc d =
                                    pkt::tcp(80, (u16)(20000 + conn), pkt::bytes(1000, 'x'), 0);
                                d.saddr = pkt::ip(203, 0, 113, 5);
                                d.daddr = pkt::ip(192, 168, 1, (u8)(10 + conn % 50));
                                batch.push_back(wire(d, wan, lan));
                        }
                        /* The first half of an upload datagram: the rest never comes. */
                        pkt::desc up = pkt::udp((u16)(30000 + conn), 9999, pkt::bytes(1200, 'y'));
                        batch.push_back({pkt::fragments(up, conn, 600).front(), lan, wan});
                        enter_batch(id, batch);
                        id += (u32)batch.size();
                        f.batches++;
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                f.last_id = id - 1;
        });
        while (f.batches < 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        live::engine_stop(
            [](void *ctx) {
                    auto *f = static_cast<feeder *>(ctx);
                    f->stop = true;
                    f->thread.join();
            },
            &f);
        EXPECT_FALSE(zet_module.live);
        EXPECT_EQ(km_conn_count(), 0u);
        expect_one_verdict_each(f.last_id);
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

/* Out of line: inlined into the test body, GCC's link-time pass misreads its inserts. */
[[gnu::noinline]] pkt::bytes video_client_hello(const pkt::bytes &more)
{
        return pkt::cat({pkt::tls_client_hello("edge.video.qq.com"), more});
}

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
            up(pkt::tcp(40002, 443, video_client_hello(pad))),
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
                for (size_t i = 0; i < batch.size(); i++)
                        enter_one(batch[i].id, batch[i].in, batch[i].out, wire[i], 0, copy);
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

/*
 * A datagram in fragments, each cut at the copy range: the base module
 * gathers it and the engine charges it as it does the whole fragments, and
 * every fragment gets its one verdict.
 */
TEST_F(LiveEngine, FragmentsCutAtTheCopyRangeAreGatheredAndChargedAsWholeOnes)
{
        pkt::desc d = pkt::udp(40000, 5201, pkt::bytes(2960, 'f'));
        d.saddr = pkt::ip(192, 168, 1, 10);
        d.daddr = pkt::ip(203, 0, 113, 5);
        std::vector<pkt::bytes> frags;
        for (u16 id = 1; id <= 3; id++)
                for (pkt::bytes &f : pkt::fragments(d, id, 1480))
                        frags.push_back(std::move(f));
        ASSERT_EQ(frags.size(), 9u);
        auto run = [&](u32 copy) {
                EXPECT_GE(
                    vfs_write_file("/dev/tbq",
                                   "{\"Rules\": [{\"Name\": \"all\", \"WANID\": 1, "
                                   "\"IpIncluded\": [\"192.168.1.2-192.168.1.254\"], "
                                   "\"UploadLimit\": {\"Shared\": \"2G\", \"PerIp\": \"50K\"}}]}"),
                    0);
                local_bh_disable();
                for (size_t i = 0; i < frags.size(); i++)
                        enter_one((u32)i + 1, lan, wan, frags[i], 0, copy);
                live::packets_end();
                auto at_once = verdicts;
                local_bh_enable();
                std::string users;
                EXPECT_EQ(vfs_read_file("/proc/zet/user_tbq", users), 0);
                unload();
                local_bh_disable();
                EXPECT_EQ(verdicts.size(), frags.size());
                for (const auto &v : verdicts)
                        EXPECT_EQ(v.second.size(), 1u) << "fragment " << v.first;
                verdicts.clear();
                local_bh_enable();
                EXPECT_EQ(kernel_module_load(&zet_module), 0);
                kmbase_engine_loaded();
                return std::make_pair(at_once, users);
        };
        auto whole = run(live::nfq_copy_max), cut = run(live::nfq_copy_default);
        EXPECT_LT(whole.first.size(), frags.size()) << "the cap bound nothing";
        EXPECT_EQ(cut.first, whole.first);
        EXPECT_EQ(cut.second, whole.second);
}

/*
 * Several queues feed one connection (the rule spreads packets by CPU):
 * packets of both queues wait in its backlog together and leave through
 * the timer, and each verdict goes to the queue the packet came from, with
 * the id that queue gave it. The ids overlap, as two queues' ids do.
 */
TEST_F(LiveEngine, APacketsVerdictGoesToTheQueueItCameFrom)
{
        ASSERT_GE(vfs_write_file("/dev/tbq",
                                 "{\"Rules\": [{\"Name\": \"all\", \"WANID\": 1, \"IpIncluded\": "
                                 "[\"192.168.1.2-192.168.1.254\"], \"DownloadLimit\": {\"Shared\": "
                                 "\"2G\", \"PerIp\": \"50K\"}}]}"),
                  0);
        pkt::desc d = pkt::tcp(80, 40000, pkt::bytes(1460, 'x'), 0);
        d.saddr = pkt::ip(203, 0, 113, 5);
        d.daddr = pkt::ip(192, 168, 1, 10);
        struct sk_buff *skb = pkt::build(d);
        std::vector<unsigned char> bytes(skb->data, skb->data + skb->len);
        kfree_skb(skb);
        std::map<u64, int> entered;
        local_bh_disable();
        for (u32 id = 1; id <= 20; id++)
                for (u16 queue : {4, 7}) {
                        enter_one(id, wan, lan, bytes, queue);
                        live::nfq_packet p = {};
                        p.id = id;
                        p.queue = queue;
                        entered[live::packet_key(p)] = 1;
                }
        live::packets_end();
        size_t at_once = keyed.size();
        local_bh_enable();
        EXPECT_LT(at_once, entered.size()) << "the engine held none of them";
        unload();
        local_bh_disable();
        EXPECT_EQ(keyed, entered);
        local_bh_enable();
}

/*
 * Readers of several queues on threads of their own, as zetd runs them:
 * each hands its batches to the base module and the engine inside the one
 * section, so the engine meets them one at a time (the sanitizer's build
 * checks that nothing they share is touched outside it), and every packet
 * of every queue gets one verdict on its own queue.
 */
TEST_F(LiveEngine, ReadersOfSeveralQueuesShareTheOneSection)
{
        ASSERT_GE(vfs_write_file("/dev/tbq",
                                 "{\"Rules\": [{\"Name\": \"all\", \"WANID\": 1, \"IpIncluded\": "
                                 "[\"192.168.1.2-192.168.1.254\"], \"DownloadLimit\": {\"Shared\": "
                                 "\"2G\", \"PerIp\": \"500K\"}}]}"),
                  0);
        constexpr u16 queues = 3;
        constexpr u32 batches = 40, per_batch = 8;
        std::vector<std::thread> readers;
        for (u16 queue = 0; queue < queues; queue++)
                readers.emplace_back([this, queue] {
                        std::vector<std::vector<unsigned char>> wire;
                        for (u32 host = 0; host < 4; host++) {
                                pkt::desc d = pkt::udp(5201, (u16)(40000 + queue),
                                                       pkt::bytes(1200, 'x'), SKB_DIR_DOWNLOAD);
                                d.saddr = pkt::ip(203, 0, 113, 5);
                                d.daddr = pkt::ip(192, 168, 1, (u8)(10 + host));
                                struct sk_buff *skb = pkt::build(d);
                                wire.emplace_back(skb->data, skb->data + skb->len);
                                kfree_skb(skb);
                        }
                        u32 id = 1;
                        for (u32 b = 0; b < batches; b++) {
                                local_bh_disable();
                                for (u32 i = 0; i < per_batch; i++, id++)
                                        enter_one(id, wan, lan, wire[id % wire.size()], queue);
                                live::packets_end();
                                local_bh_enable();
                        }
                });
        for (std::thread &t : readers)
                t.join();
        unload();
        local_bh_disable();
        EXPECT_EQ(keyed.size(), (size_t)queues * batches * per_batch);
        for (u16 queue = 0; queue < queues; queue++)
                for (u32 id = 1; id <= batches * per_batch; id++)
                        EXPECT_EQ(keyed[(u64)queue << 32 | id], 1) << queue << ":" << id;
        local_bh_enable();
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
                // mkdtemp makes only the outer directory, so control_listen has to create the sock
                // directory itself.
                path = dir + "/sock/control";
                std::string why;
                ASSERT_TRUE(live::control_listen(path, &srv, why)) << why;
                server = std::thread([this] {
                        // stop is looked at only between calls, so control_serve has to return
                        // regularly even when no client comes, or the join in TearDown would hang.
                        while (!stop)
                                live::control_serve(srv, -1, 20);
                });
        }
        void TearDown() override
        {
                // The server thread uses srv, so it must have ended before srv is closed. The
                // joinable check covers a SetUp that stopped before the thread was started.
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
        // Bypasses control_request so that a test can send part of a command and keep the
        // connection open. The caller closes the descriptor.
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
        // Status 0 is a command that succeeded, 1 one that ran and failed with its message in the
        // output, and 2 a line that was not run, with the cause in reason and no output.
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
        // The text is a complete command but lacks the newline, so the disconnect must not be
        // taken as the end of the line.
        ASSERT_EQ(write(gone, "echo 0 > /sys/module/zet/tbq", 28), 28);
        close(gone);
        // Gives the server time to read both fragments; without it an unchanged value would prove
        // little.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

        std::string out, reason;
        auto t0 = clk::now();
        // The same server thread answers this request, so a blocking read on the stalled
        // connection would show up here as a delay.
        EXPECT_EQ(request("cat /sys/module/zet/tbq", out, reason), 0);
        EXPECT_LT(ms_since(t0), 1000) << "a stalled client held up another";
        EXPECT_EQ(out, before) << "half a command was carried out";
        close(stalled);
}

/* Standard error to nowhere while it lives: the live host logs there. */
struct quiet_stderr {
        int saved = dup(STDERR_FILENO);
        quiet_stderr()
        {
                int null = open("/dev/null", O_WRONLY);
                dup2(null, STDERR_FILENO);
                close(null);
        }
        ~quiet_stderr()
        {
                dup2(saved, STDERR_FILENO);
                close(saved);
        }
};

TEST_F(Control, AClientThatDoesNotTakeItsReplyHoldsUpNobodyAndIsDropped)
{
        /* A log larger than a socket holds: the reply to dmesg has to wait for its reader. */
        std::string text(900, 'x');
        {
                quiet_stderr q;
                for (int i = 0; i < 2000; i++)
                        printk("%s\n", text.c_str());
        }
        int stalled = raw_connect();
        ASSERT_EQ(write(stalled, "dmesg\n", 6), 6);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string out, reason;
        auto t0 = clk::now();
        EXPECT_EQ(request("cat /proc/zet/version", out, reason), 0);
        EXPECT_LT(ms_since(t0), 1000) << "a client that does not read held up another";

        /* Left alone past its time, it is cut off before the end of its reply. */
        std::this_thread::sleep_for(std::chrono::milliseconds(5500));
        size_t got = 0;
        char buf[65536];
        for (ssize_t n; (n = read(stalled, buf, sizeof(buf))) > 0;)
                got += (size_t)n;
        EXPECT_GT(got, 0u);
        EXPECT_LT(got, 2000u * 900) << "the slow client got its whole reply after its time";
        close(stalled);
}

// Needs no running host: it takes control_listen through an ordinary file, a listening socket and
// an abandoned one, and only the last may be replaced.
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
        // Only the owner may read or write the socket file.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        live::control_server *second = nullptr;
        // Nobody serves the first socket here; that it is listening must be enough for it to count
        // as running.
        EXPECT_FALSE(live::control_listen(sock, &second, why));
        EXPECT_EQ(why, sock + " is the control socket of a zetd that is running");
        live::control_close(srv);
        /* A zetd killed outright leaves its socket file behind, with nobody listening. */
        std::string stale = dir + "/stale";
        struct sockaddr_un a;
        ASSERT_TRUE(live::control_address(stale, a, why));
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(s, (struct sockaddr *)&a, sizeof(a)), 0);
        // Closing a bound Unix socket leaves its file in place, which gives the same state as a
        // killed process.
        close(s);
        EXPECT_TRUE(live::control_listen(stale, &second, why)) << why;
        live::control_close(second);
        unlink(file.c_str());
        rmdir(dir.c_str());
}

/* --cpus as an operator writes it: ranges and lists in their order, nothing named twice. */
TEST(CpuList, ReadsRangesAndListsAndRefusesTheRest)
{
        const struct {
                const char *text;
                std::vector<int> cpus; /* empty: refused */
        } cases[] = {
            {"3", {3}},
            {"2-5", {2, 3, 4, 5}},
            {"0,2,4-6", {0, 2, 4, 5, 6}},
            {"7,1", {7, 1}},
            {"1023", {1023}},
            {"", {}},
            {"1024", {}},
            {"5-3", {}},
            {"1,1", {}},
            {"2-4,3", {}},
            {"1,", {}},
            {",1", {}},
            {"1-", {}},
            {"-1", {}},
            {"a", {}},
            {"1 2", {}},
            {"99999999999", {}},
        };
        for (const auto &c : cases) {
                std::vector<int> got;
                bool ok = live::cpu_list_parse(c.text, got);
                EXPECT_EQ(ok, !c.cpus.empty()) << c.text;
                if (ok) {
                        EXPECT_EQ(got, c.cpus) << c.text;
                }
        }
}

} // namespace
