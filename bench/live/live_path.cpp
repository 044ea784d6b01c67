/*
 * zetd's own cost per packet, without the kernel's side of the queue:
 * what the packet thread does with a read of 32 messages once they are
 * in its buffers, holding the processor once for the read.
 *
 *   passthrough  the bare loop: a verdict built for each message
 *   zet          the packet copied into an sk_buff, through the base
 *                module's burst entry and the engine (a policy whose one
 *                rule covers other addresses: admitted, bound by
 *                nothing, passed), its verdict built when it is passed
 *
 * 64- and 1500-byte UDP packets of one LAN host's 32 connections, as the
 * queue hands them over (a 1500-byte packet cut at the copy range); the
 * verdicts go to a counter instead of the socket, for both alike.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kernel/bh.h"
#include "kernel/sysfs.h"
#include "kernel/vfs.h"
#include "kmbase/kmbase.h"
#include "live/host.h"
#include "live/packets.h"
#include "zet/frame/frame.h"

namespace
{

u64 verdicts;
void count_verdict(void *, u64, bool)
{
        verdicts++;
}

constexpr int lan = 1, wan = 2;
constexpr u32 batch = 32;

/* A UDP packet of `len` bytes from 192.0.2.11:(40000 + i) to 198.51.100.2:5201. */
std::vector<unsigned char> udp_packet(u32 len, u32 i)
{
        std::vector<unsigned char> p(len, 0);
        p[0] = 0x45;
        p[2] = (unsigned char)(len >> 8);
        p[3] = (unsigned char)len;
        p[8] = 64;
        p[9] = 17;
        const unsigned char src[] = {192, 0, 2, 11}, dst[] = {198, 51, 100, 2};
        memcpy(&p[12], src, 4);
        memcpy(&p[16], dst, 4);
        u32 sport = 40000 + i;
        p[20] = (unsigned char)(sport >> 8);
        p[21] = (unsigned char)sport;
        p[22] = 5201 >> 8;
        p[23] = 5201 & 0xff;
        p[24] = (unsigned char)((len - 20) >> 8);
        p[25] = (unsigned char)(len - 20);
        return p;
}

struct world {
        std::vector<std::vector<unsigned char>> bytes;
        std::vector<live::nfq_packet> msgs;
        explicit world(u32 len, bool engine)
        {
                live::host_start({count_verdict, nullptr, nullptr, nullptr});
                kmbase_init();
                if (engine) {
                        kernel_module_load(&zet_module);
                        kmbase_engine_loaded();
                        vfs_write_file("/dev/tbq",
                                       "{\"Rules\": [{\"Name\": \"other\", \"WANID\": 1, "
                                       "\"IpIncluded\": [\"192.0.2.200-192.0.2.210\"], "
                                       "\"DownloadLimit\": {\"Shared\": \"1M\", \"PerIp\": "
                                       "\"500K\"}}]}");
                }
                live::devices_declare(lan, "lan1", true, 0);
                live::devices_declare(wan, "wan0", false, 1);
                for (u32 i = 0; i < batch; i++)
                        bytes.push_back(udp_packet(len, i));
                for (u32 i = 0; i < batch; i++) {
                        live::nfq_packet m = {};
                        m.id = i + 1;
                        m.indev = lan;
                        m.outdev = wan;
                        m.payload = bytes[i].data();
                        /* What the kernel copies: the head of a packet longer than the range. */
                        m.len = len < live::nfq_copy_default ? len : live::nfq_copy_default;
                        m.wire_len = len;
                        msgs.push_back(m);
                }
        }
        ~world()
        {
                if (zet_module.live) {
                        kernel_module_unload(&zet_module);
                        kmbase_engine_unloaded();
                }
                kmbase_exit();
                live::devices_cleanup();
                live::host_stop();
        }
};

void run(benchmark::State &state, bool engine)
{
        world w((u32)state.range(0), engine);
        for (auto _ : state) {
                local_bh_disable();
                for (const live::nfq_packet &m : w.msgs)
                        if (engine)
                                live::packet_in(m);
                        else
                                live::packet_pass(m);
                if (engine)
                        live::packets_end();
                local_bh_enable();
        }
        state.SetItemsProcessed((int64_t)(state.iterations() * batch));
        benchmark::DoNotOptimize(verdicts);
}

void passthrough(benchmark::State &state)
{
        run(state, false);
}
void zet(benchmark::State &state)
{
        run(state, true);
}

} // namespace

BENCHMARK(passthrough)->Arg(64)->Arg(1500);
BENCHMARK(zet)->Arg(64)->Arg(1500);
BENCHMARK_MAIN();
