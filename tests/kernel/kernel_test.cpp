/*
 * The platform layer's execution model: the rate limit of log sites, log
 * continuation, completions and waits across the jiffies wrap, allocation
 * accounting and failure injection, recycled packet memory.
 */
#include <cstring>
#include <set>
#include <vector>

#include "fixture.h"
#include "kernel/bh.h"
#include "kernel/host.h"
#include "kernel/misc.h"
#include "kernel/recycle.h"
#include "kernel/skbuff.h"

using namespace zet_test;

namespace
{

class kernel_test : public kernel_fixture
{
};

void log_site(int i)
{
        printk_ratelimited(KERN_INFO "*TBQ* line %d\n", i);
}

TEST_F(kernel_test, rate_limit_suppresses_the_eleventh_line_and_reports_it_later)
{
        kernel_ratelimit_reset_all();
        for (int i = 0; i < 11; i++)
                log_site(i);
        EXPECT_EQ(kernel_log_records().size(), 10u);
        EXPECT_EQ(log_lines().back(), "*TBQ* line 9\n");
        sim::advance(499);
        log_site(11);
        EXPECT_EQ(kernel_log_records().size(), 10u) << "still inside the 5 s window";
        sim::advance(2);
        log_site(12);
        EXPECT_EQ(log_lines(),
                  (std::vector<std::string>{"*TBQ* line 0\n", "*TBQ* line 1\n", "*TBQ* line 2\n",
                                            "*TBQ* line 3\n", "*TBQ* line 4\n", "*TBQ* line 5\n",
                                            "*TBQ* line 6\n", "*TBQ* line 7\n", "*TBQ* line 8\n",
                                            "*TBQ* line 9\n", "log_site: 2 callbacks suppressed\n",
                                            "*TBQ* line 12\n"}));
        EXPECT_EQ(kernel_log_records()[10].level, 4) << "the notice is a warning";
        EXPECT_EQ(kernel_log_records()[11].level, 6);
}

TEST_F(kernel_test, log_records_continue_open_lines)
{
        printk("[err: %s,%d] ", "f", 1);
        printk("rest %d\n", 2);
        printk(KERN_INFO "open");
        printk(KERN_INFO "next\n");
        EXPECT_EQ(log_lines(), (std::vector<std::string>{"[err: f,1] rest 2\n", "open", "next\n"}));
        EXPECT_EQ(kernel_log_text(), "[err: f,1] rest 2\nopen\nnext\n");
}

struct wait_case {
        const char *what;
        u32 complete_after; /* jiffies; 0 = never */
        u32 signal_after;   /* jiffies; 0 = none */
        unsigned long timeout;
        long result;
        u32 waited;
};

TEST_F(kernel_test, interruptible_timed_wait)
{
        const wait_case cases[] = {
            {"completed in time", 3, 0, 10, 7, 3},
            {"times out", 0, 0, 10, 0, 10},
            {"zero timeout gives no time", 0, 0, 0, 0, 0},
            {"signal", 0, 4, 10, -ERESTARTSYS, 4},
        };
        for (const auto &c : cases) {
                completion done;
                init_completion(&done);
                if (c.complete_after)
                        sim::schedule(jiffies + c.complete_after, [&done] { complete(&done); });
                if (c.signal_after)
                        kernel_signal_after(c.signal_after);
                u32 start = jiffies;
                EXPECT_EQ(wait_for_completion_interruptible_timeout(&done, c.timeout), c.result)
                    << c.what;
                EXPECT_EQ(jiffies - start, c.waited) << c.what;
                kernel_signal_clear();
        }
}

TEST_F(kernel_test, wait_across_the_jiffies_wrap)
{
        kernel_clock_reset(0xfffffffcu);
        sim::shutdown();
        sim::boot();
        completion done;
        init_completion(&done);
        sim::schedule(3u, [&done] { complete(&done); }); /* 7 jiffies on, after the wrap */
        EXPECT_EQ(wait_for_completion_interruptible_timeout(&done, 20), 13);
        EXPECT_EQ(jiffies, 3u);
}

TEST_F(kernel_test, allocations_are_counted_and_can_fail)
{
        long before = kernel_alloc_live();
        void *a = kmalloc(10, GFP_KERNEL);
        void *b = kzalloc(10, GFP_ATOMIC);
        EXPECT_EQ(kernel_alloc_live(), before + 2);
        kernel_alloc_fail_next(1);
        EXPECT_EQ(kmalloc(10, GFP_KERNEL), nullptr);
        void *c = vzalloc(100);
        EXPECT_NE(c, nullptr);
        kfree(a);
        kfree(b);
        vfree(c);
        kfree(nullptr);
        EXPECT_EQ(kernel_alloc_live(), before);
}

/* A freed block may come back from its size class: zeroed when asked, never counted twice. */
TEST_F(kernel_test, recycled_blocks_are_zeroed_and_counted_once)
{
        long before = kernel_alloc_live();
        for (size_t size : {1u, 24u, 48u, 49u, 500u, 8176u, 8177u, 9000u}) {
                auto *a = static_cast<unsigned char *>(kmalloc(size, GFP_ATOMIC));
                memset(a, 0xa5, size);
                kfree(a);
                EXPECT_EQ(kernel_alloc_live(), before);
                auto *b = static_cast<unsigned char *>(kzalloc(size, GFP_ATOMIC));
                auto *c = static_cast<unsigned char *>(kzalloc(size, GFP_ATOMIC));
                EXPECT_NE(b, c);
                for (size_t i = 0; i < size; i++)
                        ASSERT_EQ(b[i] | c[i], 0) << "size " << size << " byte " << i;
                EXPECT_EQ(kernel_alloc_live(), before + 2);
                kfree(b);
                kfree(c);
        }
        EXPECT_EQ(kernel_alloc_live(), before);
}

/*
 * A packet's data is zero past what its builder wrote, however far the
 * block's earlier packets wrote and whatever they said of it: each case's
 * packets are built and freed in turn, then a packet as long as their
 * blocks hold takes the last of them back.
 */
TEST_F(kernel_test, recycled_packets_come_back_zeroed_however_far_they_were_written)
{
        struct built {
                unsigned int len, written;
                bool said; /* skb_data_written told how far */
        };
        const struct {
                const char *name;
                std::vector<built> packets;
                unsigned int block;
        } cases[] = {
            {"written whole, not said", {{1500, 1500, false}}, 2048},
            {"headers only, said", {{1500, 40, true}}, 2048},
            {"said, then written whole", {{1500, 40, true}, {1500, 1500, false}}, 2048},
            {"a long packet, then a short one said", {{1500, 1500, false}, {300, 10, true}}, 2048},
            {"nothing written, said", {{1500, 0, true}, {2000, 2000, false}, {600, 0, true}}, 2048},
            {"small class", {{200, 200, false}, {60, 40, true}}, 256},
        };
        long before = kernel_skb_live();
        for (const auto &c : cases) {
                for (const built &b : c.packets) {
                        struct sk_buff *skb = alloc_skb(b.len, GFP_ATOMIC);
                        ASSERT_NE(skb, nullptr);
                        for (unsigned int i = 0; i < b.len; i++)
                                ASSERT_EQ(skb->data[i], 0) << c.name << ": byte " << i;
                        memset(skb->data, 0xa5, b.written);
                        if (b.said)
                                skb_data_written(skb, b.written);
                        kfree_skb(skb);
                }
                struct sk_buff *skb = alloc_skb(c.block, GFP_ATOMIC);
                ASSERT_NE(skb, nullptr);
                for (unsigned int i = 0; i < c.block; i++)
                        ASSERT_EQ(skb->data[i], 0) << c.name << ": byte " << i;
                kfree_skb(skb);
        }
        EXPECT_EQ(kernel_skb_live(), before);
}

/*
 * A packet record is cleared whole when its block comes back: every field a
 * user or a host wrote reads zero, or as alloc_skb sets it, in the next
 * packet of that block, in each size class.
 */
TEST_F(kernel_test, recycled_packet_records_come_back_cleared_in_every_field)
{
        long before = kernel_skb_live();
        for (unsigned int len : {60u, 1500u, 9000u}) {
                /* Two at a time, so that a freed block's links point at another block. */
                struct sk_buff *skbs[2];
                for (struct sk_buff *&skb : skbs) {
                        skb = alloc_skb(len, GFP_ATOMIC);
                        ASSERT_NE(skb, nullptr);
                        memset(skb, 0xa5, sizeof(*skb));
                        /* What freeing follows: no fragments, no connection. */
                        skb->km_frag_list = nullptr;
                        skb->nfct = nullptr;
                }
                for (struct sk_buff *skb : skbs)
                        kfree_skb(skb);

                for (struct sk_buff *&skb : skbs) {
                        skb = alloc_skb(len, GFP_ATOMIC);
                        ASSERT_NE(skb, nullptr);
                        struct sk_buff expect;
                        memset(&expect, 0, sizeof(expect));
                        expect.list.next = expect.list.prev = &skb->list;
                        expect.head = expect.data = skb->head;
                        expect.len = len;
                        expect.transport_header = 0xffff;
                        const auto *got = reinterpret_cast<const unsigned char *>(skb);
                        const auto *want = reinterpret_cast<const unsigned char *>(&expect);
                        for (size_t i = 0; i < sizeof(*skb); i++)
                                ASSERT_EQ(got[i], want[i]) << len << " bytes: record byte " << i;
                        EXPECT_NE(skb->head, nullptr);
                }
                for (struct sk_buff *skb : skbs)
                        kfree_skb(skb);
        }
        EXPECT_EQ(kernel_skb_live(), before);
}

/*
 * Every section of the platform gives the processor back as it found it:
 * after each of these, nested or not, no section is held.
 */
TEST_F(kernel_test, every_section_gives_the_processor_back)
{
        const struct {
                const char *name;
                void (*run)();
        } cases[] = {
            {"a packet allocated and freed", [] { kfree_skb(alloc_skb(1500, GFP_ATOMIC)); }},
            {"a packet sent", [] { dev_queue_xmit(alloc_skb(60, GFP_ATOMIC)); }},
            {"bottom halves off and on, nested",
             [] {
                     local_bh_disable();
                     local_bh_disable();
                     kfree_skb(alloc_skb(60, GFP_ATOMIC));
                     local_bh_enable();
                     local_bh_enable();
             }},
            {"the processor taken twice",
             [] {
                     kernel_cpu_get();
                     kernel_cpu_get();
                     kernel_cpu_put();
                     kernel_cpu_put();
             }},
        };
        ASSERT_FALSE(kernel_cpu_held());
        for (const auto &c : cases) {
                c.run();
                EXPECT_FALSE(kernel_cpu_held()) << c.name;
                EXPECT_EQ(kernel_bh_depth(), 0) << c.name;
        }
}

TEST_F(kernel_test, cache_objects_start_on_a_line_and_come_back_zeroed)
{
        long before = kernel_alloc_live();
        struct kmem_cache *cache = kmem_cache_create("t", 8256, 0, SLAB_HWCACHE_ALIGN, nullptr);
        ASSERT_NE(cache, nullptr);
        std::vector<unsigned char *> objs;
        for (int i = 0; i < 600; i++) { /* more than one 2 MiB chunk holds */
                auto *o = static_cast<unsigned char *>(kmem_cache_alloc(cache, GFP_ATOMIC));
                ASSERT_NE(o, nullptr);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % 64, 0u);
                memset(o, 0x5a, 8256);
                objs.push_back(o);
        }
        EXPECT_EQ(kernel_alloc_live(), before + 600);
        for (auto *o : objs)
                kmem_cache_free(cache, o);
        auto *z = static_cast<unsigned char *>(kmem_cache_alloc(cache, GFP_ATOMIC | __GFP_ZERO));
        for (int i = 0; i < 8256; i++)
                ASSERT_EQ(z[i], 0) << "byte " << i;
        kmem_cache_free(cache, z);
        EXPECT_EQ(kernel_alloc_live(), before);
        kmem_cache_destroy(cache);
}

/*
 * Records of one cache spread over the last-level cache's sets: a 2 MiB
 * chunk is what its set index covers, so without colouring record n of
 * every chunk would land in the same sets as record n of the others.
 */
TEST_F(kernel_test, cache_objects_of_different_chunks_do_not_share_cache_sets)
{
        if (!KERNEL_RECYCLE)
                GTEST_SKIP() << "nothing is recycled: blocks come from the heap";
        constexpr size_t size = 9088, set_reach = 2u << 20; /* a user record's size */
        struct kmem_cache *cache = kmem_cache_create("t", size, 0, SLAB_HWCACHE_ALIGN, nullptr);
        ASSERT_NE(cache, nullptr);
        std::vector<void *> objs;
        std::set<uintptr_t> chunks, places;
        for (int i = 0; i < 1000; i++) { /* five chunks of 229 */
                void *o = kmem_cache_alloc(cache, GFP_ATOMIC);
                ASSERT_NE(o, nullptr);
                objs.push_back(o);
                chunks.insert(reinterpret_cast<uintptr_t>(o) / set_reach);
                places.insert(reinterpret_cast<uintptr_t>(o) % set_reach);
        }
        EXPECT_GE(chunks.size(), 4u);
        EXPECT_EQ(places.size(), objs.size()) << "two records start at the same place of a chunk";
        for (void *o : objs)
                kmem_cache_free(cache, o);
        kmem_cache_destroy(cache);
}

TEST_F(kernel_test, bottom_half_sections_nest)
{
        local_bh_disable();
        local_bh_disable();
        EXPECT_EQ(kernel_bh_depth(), 2);
        local_bh_enable();
        local_bh_enable();
        EXPECT_EQ(kernel_bh_depth(), 0);
        EXPECT_DEATH(local_bh_enable(), "bh_depth");
}

} // namespace

/*
 * A fixed seed repeats its stream (the simulator's runs depend on it); a
 * seed from the system gives a stream no earlier run had, so a LAN host
 * cannot know what the tables' hashes were seeded with.
 */
TEST_F(kernel_test, random_streams_repeat_from_a_seed_and_differ_from_the_system)
{
        auto draw = [] {
                u64 v;
                get_random_bytes(&v, sizeof(v));
                return v;
        };
        kernel_random_seed(42);
        u64 a = draw();
        kernel_random_seed(42);
        EXPECT_EQ(draw(), a);

        /* From the same state before, the system's seed gives another stream each time. */
        u64 from_system[2];
        for (u64 &v : from_system) {
                kernel_random_seed(42);
                ASSERT_TRUE(kernel_random_seed_from_system());
                v = draw();
        }
        EXPECT_NE(from_system[0], from_system[1]);
        EXPECT_NE(from_system[0], a);
        kernel_random_seed(0);
}
