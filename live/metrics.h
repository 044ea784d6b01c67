/*
 * zetd's metrics: the users' counters in the Prometheus text exposition,
 * written to a file for node_exporter's textfile collector and/or served
 * over HTTP on the loopback address, both by a thread of their own.
 */
#pragma once

#include <string>

namespace live
{

struct metrics_options {
        /*
         * Rewritten every `interval_s` seconds, atomically: the text goes to
         * a new file beside it, which then takes its name, so a reader never
         * sees half of one. Empty: none.
         */
        std::string file;
        unsigned interval_s = 5;
        /* GET /metrics on 127.0.0.1 at this port; 0: no socket. */
        unsigned port = 0;
};

/*
 * Starts the thread once the base module is up; false with `why` when the
 * port cannot be bound or the file's folder is not there (nothing started
 * then). Does nothing, and succeeds, when neither is asked for.
 */
bool metrics_start(const metrics_options &opt, std::string &why);
/* Stops the thread and removes the file: a zetd that is gone shapes nothing to report. */
void metrics_stop();

/* One exposition of the counters as they are now (any thread, process context). */
std::string metrics_text();

/* Writes `text` to `path` atomically; false with `why`. */
bool metrics_write_file(const std::string &path, const std::string &text, std::string &why);

} // namespace live
