/*
 * The sandbox: the real engine, loaded for one document and let go.
 */
#include "policy/sandbox.h"

#include "kernel/sysfs.h"
#include "kernel/vfs.h"
#include "kmbase/kmbase.h"
#include "policy/document.h"
#include "policy/lint.h"
#include "policy/meaning.h"
#include "zet/frame/frame.h"

namespace policy
{

check_report check_document(const std::string &text, u32 host_wans, const std::string &wans_name)
{
        check_report rep;
        int err = 0;
        quietly([&] {
                err = kmbase_init();
                // If the engine does not load, the base module is taken down again, so a failed
                // check leaves neither behind.
                if (!err && (err = kernel_module_load(&zet_module)) != 0)
                        kmbase_exit();
        });
        if (err) {
                rep.v.refused = true;
                rep.v.why = "the engine could not be loaded to read it";
                return rep;
        }
        kmbase_engine_loaded();
        {
                // The watch must exist before the write, since it notes the rule array then in
                // force.
                write_watch w(true);
                long r = vfs_write_file("/dev/tbq", text);
                rep.v = w.judge(text, host_wans, wans_name);
                // A failed write counts as a refusal even when no logged line explains it; a
                // reason already found is kept.
                if (r < 0 && !rep.v.refused) {
                        rep.v.refused = true;
                        rep.v.why = std::string("the write failed: ") + kernel_strerror((int)r);
                }
        }
        rep.warnings = lint(text);
        // Has to come before the unload, because the meaning is read from the running engine.
        if (!rep.v.refused)
                rep.meaning = meaning(text);
        // Unloads in reverse order: the engine first, then the base module beneath it.
        quietly([] {
                kernel_module_unload(&zet_module);
                kmbase_engine_unloaded();
                kmbase_exit();
        });
        return rep;
}

} // namespace policy
