/*
 * Control actions and the verdict on each. What counts as a refusal, and
 * what a document takes but likely does not mean, is the tools' shared
 * judgement (policy/); the simulated router has one WAN, whose id is 1.
 */
#include "sim/world/control.h"

#include "kernel/vfs.h"
#include "policy/lint.h"
#include "policy/verdict.h"

namespace sim
{

namespace
{

/* The simulated router has one WAN; its id is 1 (bit 0 of the valid-WAN mask). */
constexpr u32 SIM_WAN_BIT = 1;

} // namespace

void control_write(const std::string &path, const std::string &text, control_result &res)
{
        bool document = policy::is_document_path(path);
        policy::write_watch watch;
        long r = vfs_write_file(path, text);
        if (r < 0)
                res.error = kernel_strerror((int)r);
        policy::verdict v = watch.judge(text, SIM_WAN_BIT, "the simulated WAN (WANID 1)");
        res.log = v.lines;
        res.rejected = v.refused;
        res.why = v.why;
        if (document)
                res.notes = policy::lint(text);
}

std::vector<std::string> scenario_warnings(const scenario &sc)
{
        std::vector<std::string> out;
        for (const control_spec &c : sc.control)
                if (policy::is_document_path(c.path))
                        for (const std::string &w : policy::lint(c.text))
                                out.push_back(c.where + ": " + w);
        return out;
}

bool control_refused(const std::vector<control_result> &actions)
{
        for (const control_result &c : actions)
                if (!c.error.empty() || c.rejected)
                        return true;
        return false;
}

} // namespace sim
