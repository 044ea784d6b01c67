/*
 * zetd's log: standard error, one record a line, each with its level.
 *
 * Levels are syslog's (3 error, 4 warning, 5 notice, 6 info, 7 debug).
 * The engine's and the base module's lines keep the kernel level they
 * were printed at; a line printed without one has the kernel's default
 * level, a warning, except the engine's trace lines (a single rule read,
 * the list counts, dumps), which are debug. Debug lines are shown only
 * with --verbose. Under systemd (JOURNAL_STREAM names our standard error)
 * every line starts with the journal's priority prefix, "<6>", and carries
 * no time stamp of its own, since the journal stamps it; elsewhere the
 * kernel's lines carry a time stamp, as dmesg would, and zetd's own start
 * with "zetd: ".
 */
#pragma once

#include <cstddef>
#include <string>
#include <syslog.h>

namespace live
{

/* Where the log goes, from the environment; debug lines only when verbose. */
void log_setup(bool verbose);

/* One of zetd's own lines: "zetd: " and the text. */
void log_say(int level, const std::string &text);

/* A kernel log record as the platform hands it: level -1 when printed without one. */
void log_kernel(int level, const char *text, size_t len);

/* The syslog level a kernel record is shown at. */
int log_kernel_level(int level, const std::string &text);

} // namespace live
