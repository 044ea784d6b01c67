/*
 * The exposition of the counters as they are now, from the base module's
 * page. Apart from metrics.cpp, whose sockets want the C library's byte
 * order helpers, which the kernel's headers define their own way.
 */
#include <cstdio>

#include "kmbase/user_stats.h"
#include "live/metrics.h"
#include "live/stats.h"

namespace live
{

std::string metrics_text()
{
        std::string text, why;
        km_user_stats_text(text);
        stats_page page;
        if (!stats_parse(text, page, why)) {
                fprintf(stderr, "zetd: metrics: %s\n", why.c_str());
                return "";
        }
        return stats_prometheus(page);
}

} // namespace live
