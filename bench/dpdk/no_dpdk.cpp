/*
 * The DPDK side's entry points where DPDK is not installed (the router's
 * build): bench_versus_zet runs zet's side alone and never calls them.
 */
#include <cstdlib>

#include "bench/dpdk/versus.h"

namespace versus
{

[[noreturn]] static void no_dpdk()
{
        fprintf(stderr, "built without DPDK: zet's side only\n");
        abort();
}

void eal_up(const char *)
{
        no_dpdk();
}
void eal_down()
{
        no_dpdk();
}
void mbuf_pool_create(std::uint32_t)
{
        no_dpdk();
}
result sched_unshaped(std::uint32_t, std::uint32_t, const std::vector<std::uint32_t> &)
{
        no_dpdk();
}
result sched_binding(std::uint32_t, std::uint32_t)
{
        no_dpdk();
}
result meter_unshaped(std::uint32_t, std::uint32_t, const std::vector<std::uint32_t> &)
{
        no_dpdk();
}
std::uint64_t sched_footprint_per_user(std::uint32_t)
{
        no_dpdk();
}

} // namespace versus
