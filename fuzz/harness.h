/*
 * What the fuzz targets that run the whole router share: the simulator
 * booted once, a LAN host with connections on a shaped WAN, and for every
 * input the module loaded, shaping traffic queued, and at the end the
 * module unloaded with every check the tests make: the engine sound and the
 * packet ledger balanced after every step, nothing allocated and no packet
 * alive once the module is gone.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/bh.h"
#include "kernel/misc.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/skbuff.h"
#include "kernel/slab.h"
#include "kernel/vfs.h"
#include "kmbase/kmbase.h"
#include "sim/soak/ledger.h"
#include "sim/soak/walker.h"
#include "sim/world/sim.h"
#include "sim/world/world.h"
#include "zet/tbq.h"

namespace fuzz
{

[[noreturn]] inline void fail(const char *target, const std::string &what)
{
        fprintf(stderr, "%s fuzz: %s\n", target, what.c_str());
        abort();
}

class router
{
      public:
        explicit router(const char *target) : target_(target)
        {
                static bool booted = [] {
                        sim::boot();
                        static const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x0a};
                        sim::world_add_host("h", htonl(0xc0a8010au), mac);
                        sim::world_add_conn("tcp", "h", IPPROTO_TCP, 40000, htonl(0xcb007105u), 80,
                                            1);
                        sim::world_add_conn("udp", "h", IPPROTO_UDP, 40001, htonl(0xcb007106u),
                                            9000, 1);
                        /* At exit the simulator lets go of its devices and records too. */
                        atexit([] { sim::shutdown(); });
                        return true;
                }();
                (void)booted;
                alloc_base_ = kernel_alloc_live();
                skb_base_ = kernel_skb_live();
                books_ = std::make_unique<sim::ledger>();
                if (sim::insmod() != 0)
                        fail(target_, "the module does not load");
                books_->attach();
        }

        /* Rules over the host, shaping its WAN, and a burst that waits. */
        void shape()
        {
                write("/dev/tbq", "{\"Operation\":\"SetValidWans\",\"WANID\":1}");
                write("/dev/tbq", "{\"Rules\":[{\"Name\":\"home\",\"UploadLimit\":{\"Shared\":"
                                  "\"10M\",\"PerIp\":\"100K\"},\"DownloadLimit\":{\"Shared\":"
                                  "\"50K\",\"PerIp\":\"10M\"}}]}");
                for (const char *c : {"tcp", "udp"}) {
                        sim::world_send(*sim::world_find_conn(c), sim::WORLD_UP, 1000, 8);
                        sim::world_send(*sim::world_find_conn(c), sim::WORLD_DOWN, 1000, 8);
                }
                check("after the first traffic");
        }

        long write(const std::string &path, const std::string &text)
        {
                return vfs_write_file(path, text);
        }

        /* The engine sound and the books balanced, now. */
        void check(const char *when)
        {
                std::vector<std::string> f = books_->check(sim::zet_loaded(), skb_base_);
                if (sim::zet_loaded()) {
                        std::vector<std::string> w = walker::engine_errors(&books_->held());
                        f.insert(f.end(), w.begin(), w.end());
                }
                if (!f.empty())
                        fail(target_, std::string(when) + ": " + f.front());
        }

        void advance(u32 n)
        {
                for (u32 i = 0; i < n; i++) {
                        sim::step();
                        check("after a jiffy");
                }
        }

        ~router()
        {
                kernel_signal_clear();
                kernel_alloc_fail_random(0, 0);
                kernel_alloc_fail_nth(0);
                check("at the end");
                if (sim::zet_loaded())
                        sim::rmmod();
                check("after unload");
                kmbase_flush();
                kmbase_reap();
                books_.reset();
                if (kernel_alloc_live() != alloc_base_)
                        fail(target_, std::to_string(kernel_alloc_live() - alloc_base_) +
                                          " allocations left after unload");
                if (kernel_skb_live() != skb_base_)
                        fail(target_, std::to_string(kernel_skb_live() - skb_base_) +
                                          " packets left after unload");
                kernel_log_clear();
        }

      private:
        const char *target_;
        std::unique_ptr<sim::ledger> books_;
        long alloc_base_ = 0, skb_base_ = 0;
};

} // namespace fuzz
