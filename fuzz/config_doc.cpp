/*
 * Fuzz target: the group and single-rule builders on any document.
 *
 * One rule is in force throughout, so documents without "Rules" take the
 * engine's array and must never release it. A configuration that is taken
 * must keep every limit of its records; everything built is released and
 * nothing may be left allocated, also when allocations fail at points drawn
 * from the input.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/printk.h"
#include "kernel/slab.h"
#include "zet/control/config_doc.h"

namespace
{

[[noreturn]] void fail(const char *what)
{
        fprintf(stderr, "config_doc fuzz: %s\n", what);
        abort();
}

// Both ends belong to the range, so a single address with ip_min equal to ip_max passes.
void check_range(const struct tbq_ip_rule &r)
{
        if (r.ip_min > r.ip_max || r.weight < 1 || r.weight > 255)
                fail("bad address range");
}

void check_rate(s32 rate)
{
        if (rate < 1 || rate > TBQ_RATE_MAX)
                fail("rate out of range");
}

void check_rule(const struct tbq_rule &r)
{
        if (!r.Name || strlen(r.Name) > 36)
                fail("bad name");
        // The counts are bounded before the loops below use them as limits.
        if (r.n_IpIncluded > 64 || r.n_IpExcluded > 64 || r.n_UserIncluded > 200 ||
            r.n_AppIncluded > 64)
                fail("list too long");
        // Each negation reduces a pointer or count to 0 or 1, so an array must exist exactly when
        // its count is nonzero. A null array with count 3 gives 1 against 0 and fails here, before
        // a loop could index it.
        if (!r.IpIncluded != !r.n_IpIncluded || !r.IpExcluded != !r.n_IpExcluded ||
            !r.UserIncluded != !r.n_UserIncluded || !r.AppIncluded != !r.n_AppIncluded)
                fail("array and count disagree");
        for (u32 i = 0; i < r.n_IpIncluded; i++)
                check_range(r.IpIncluded[i]);
        for (u32 i = 0; i < r.n_IpExcluded; i++)
                check_range(r.IpExcluded[i]);
        for (u32 i = 0; i < r.n_UserIncluded; i++) {
                const struct tbq_user_rule &u = r.UserIncluded[i];
                if (u.name_len > 31 || u.weight < 1 || u.weight > 255)
                        fail("bad user descriptor");
        }
        for (u32 i = 0; i < r.n_AppIncluded; i++)
                if (r.AppIncluded[i] > 256)
                        fail("bad application code");
        check_rate(r.UploadLimit.Shared);
        check_rate(r.UploadLimit.PerIp);
        check_rate(r.DownloadLimit.Shared);
        check_rate(r.DownloadLimit.PerIp);
}

// Allocated at the first input and kept for the life of the process; build compares tbq.rules with
// it to see that the engine's array was left in place.
struct tbq_rule *rule_in_force;

// Runs twice per input on the same parsed tree, the second time with allocations failing. A
// refused group configuration is acceptable in either run; only one that is taken has its limits
// checked.
void build(struct kjson *root)
{
        // Every run starts from the same engine state, so results do not depend on earlier inputs.
        tbq.rules = rule_in_force;
        tbq.rule_count = 1;
        tbq.max_backlog_packets = 100;
        tbq.latency_shift = 2;
        tbq.disable_timeout = 5;

        struct tbq_config cfg;
        if (tbq_config_group_rule_init(root, &cfg) == 0) {
                if (cfg.max_backlog_packets > 1000000 || cfg.latency_shift > 10 ||
                    cfg.disable_timeout > 60)
                        fail("setting out of range");
                // Equal pointers mean the configuration borrowed the engine's array, and cleaning
                // it up would release rules still in force. Only a separately built list is
                // checked and released.
                if (cfg.rules != tbq.rules) {
                        if (cfg.rule_count > TBQ_MAX_RULES || !cfg.rules != !cfg.rule_count)
                                fail("bad rule list");
                        for (u32 i = 0; i < cfg.rule_count; i++)
                                check_rule(cfg.rules[i]);
                        tbq_config_cleanup(&cfg);
                }
        }
        if (tbq.rules != rule_in_force || tbq.rule_count != 1)
                fail("the rules in force changed");

        struct tbq_single_config list;
        // The return value is not consulted: whether or not the builder succeeds, the list must be
        // either null with count 0 or an array with a nonzero count.
        tbq_config_single_rule_init(root, &list);
        if (list.rule_count > TBQ_MAX_RULES || !list.rules != !list.rule_count)
                fail("bad single-rule list");
        for (u32 i = 0; i < list.rule_count; i++)
                if (list.rules[i].ip)
                        fail("single rule with an address");
        kfree(list.rules);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        // Done before the live count is taken, so this lasting allocation is not mistaken for a
        // leak.
        if (!rule_in_force) {
                rule_in_force =
                    static_cast<struct tbq_rule *>(kzalloc(sizeof(struct tbq_rule), GFP_KERNEL));
                rule_in_force->Name = static_cast<char *>(kzalloc(1, GFP_KERNEL));
        }
        const long live = kernel_alloc_live();
        // Fuzzer input need not end in a zero byte, so the parser gets a terminated copy.
        char *buf = static_cast<char *>(malloc(size + 1));
        memcpy(buf, data, size);
        buf[size] = '\0';

        struct kjson *root = kjson_parse_utf8(buf);
        if (root) {
                build(root);
                // The seed mixes the size with up to eight leading bytes, so an input repeats the
                // same failures when replayed. Bytes 1 and 2 give 2*131+1 = 263, then 263*131+2 =
                // 34455.
                u64 seed = size;
                for (size_t i = 0; i < size && i < 8; i++)
                        seed = seed * 131 + data[i];
                // Failures are switched on only after parsing and off again before the tree is
                // freed, which confines them to the builders.
                kernel_alloc_fail_random(150, seed);
                build(root);
                kernel_alloc_fail_random(0, 0);
                kjson_free(root);
        }
        free(buf);

        // Compared after the tree is freed, so anything still counted was left behind by parsing
        // or by one of the two builds.
        if (kernel_alloc_live() != live)
                fail("records left allocated");
        kernel_log_clear();
        return 0;
}
