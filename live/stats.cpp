/*
 * The users' counters read back from their page and shown three ways.
 *
 * The page is the base module's own; everything here trusts only what it
 * checks: an address or MAC that is not one, a direction or class out of
 * range or a count that is not a number makes the text "not the page", so
 * nothing unchecked reaches a JSON string or a metric's label.
 */
#include "live/stats.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <tuple>

namespace live
{

namespace
{

// Indexed by class number, so the order carries the meaning: entry 5 is web_bulk. These spellings
// are label values in the metrics, where a changed one starts a new time series; wording meant for
// people goes in class_titles, which must keep the same order.
const char *const class_labels[stats_classes] = {
    "unclassified", "privileged", "interactive", "class3", "video", "web_bulk", "bulk", "class7",
};
const char *const class_titles[stats_classes] = {
    "unclassified", "privileged", "interactive", "class 3",
    "video",        "web bulk",   "P2P/bulk",    "class 7",
};
// Indexed by STATS_PASSED, STATS_DELAYED and STATS_DROPPED, so the order has to follow that enum.
const char *const outcome_labels[STATS_OUTCOMES] = {"passed", "delayed", "dropped"};
// Indexed by stats_row::dir, where 0 is up and 1 is down.
const char *const dir_labels[2] = {"up", "down"};

bool is_ip(const std::string &s)
{
        unsigned a, b, c, d;
        char end;
        return s.size() <= 15 &&
               sscanf(s.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &end) == 4 && a < 256 &&
               b < 256 && c < 256 && d < 256 &&
               s.find_first_not_of("0123456789.") == std::string::npos;
}

// In the 17 characters, positions 2, 5, 8, 11 and 14 (i % 3 == 2) must be colons and the others
// hex digits of either case.
bool is_mac(const std::string &s)
{
        if (s.size() != 17)
                return false;
        // The cast matters where char is signed: isxdigit is undefined for a negative value other
        // than EOF.
        for (size_t i = 0; i < s.size(); i++)
                if (i % 3 == 2 ? s[i] != ':' : !isxdigit((unsigned char)s[i]))
                        return false;
        return true;
}

// Takes plain decimal digits and leaves v untouched on failure. Twenty digits is the length of the
// largest 64-bit value, 18446744073709551615; a larger number of the same length passes the length
// test and is caught by strtoull's ERANGE.
bool to_u64(const std::string &s, uint64_t &v)
{
        if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos)
                return false;
        // strtoull sets errno on overflow but does not clear it on success, so an older error
        // would otherwise be taken for this one.
        errno = 0;
        char *end;
        unsigned long long n = strtoull(s.c_str(), &end, 10);
        if (errno || *end)
                return false;
        v = n;
        return true;
}

// Splits at any run of whitespace, so the padding of the page's columns does not matter, and a
// blank line gives an empty vector.
std::vector<std::string> fields(const std::string &line)
{
        std::vector<std::string> f;
        std::istringstream in(line);
        std::string w;
        while (in >> w)
                f.push_back(w);
        return f;
}

/* A "key: value" line of the page's head, or false. */
bool head_value(const std::vector<std::string> &f, size_t at, const char *key, uint32_t &v)
{
        // The key is expected at index `at` and its number right after it, which lets one line
        // hold several pairs. v changes only when the whole test succeeds, and a number above 32
        // bits is refused rather than cut down.
        uint64_t n;
        if (f.size() < at + 2 || f[at] != key || !to_u64(f[at + 1], n) || n > UINT32_MAX)
                return false;
        v = (uint32_t)n;
        return true;
}

} // namespace

// The range test lets callers pass any int. The loops in this file index the tables directly
// instead, relying on stats_parse to have kept cls within 0 to 7.
const char *stats_class_label(int cls)
{
        return cls >= 0 && cls < stats_classes ? class_labels[cls] : "unknown";
}
const char *stats_class_title(int cls)
{
        return cls >= 0 && cls < stats_classes ? class_titles[cls] : "unknown";
}

// Works in two phases: up to the line starting with "ip" it reads the head, after it each line
// that is not blank must be a counter row. One bad row fails the whole page, and `why` names the
// line, counted from 1.
bool stats_parse(const std::string &text, stats_page &out, std::string &why)
{
        // Clears what the caller passed, so a page object can be reused between readings. After a
        // failure it may still hold the head and the rows read so far, so it must not be used
        // then.
        out = stats_page();
        std::istringstream in(text);
        std::string line;
        int n = 0;
        bool header = false;
        while (std::getline(in, line)) {
                n++;
                std::vector<std::string> f = fields(line);
                if (!header) {
                        if (n == 1 && !head_value(f, 0, "jiffies:", out.jiffies)) {
                                why = "not the counters' page: line 1 has no jiffies";
                                return false;
                        }
                        if (n == 2 && (!head_value(f, 0, "users:", out.users) ||
                                       !head_value(f, 2, "connections:", out.connections))) {
                                why = "not the counters' page: line 2 has no users";
                                return false;
                        }
                        header = !f.empty() && f[0] == "ip";
                        if (n > 3 && !header) {
                                why = "not the counters' page: no column header";
                                return false;
                        }
                        continue;
                }
                if (f.empty())
                        continue;
                /* Fields after the ten known ones are for readers that know them. */
                stats_row r;
                uint64_t cls = 0;
                // The size test must come first, since the tests behind it index f. The class is
                // held in 64 bits until its range is checked, so a huge number cannot wrap into a
                // valid class when it is narrowed to int.
                bool ok = f.size() >= 10 && is_ip(f[0]) && is_mac(f[1]) &&
                          (f[2] == "up" || f[2] == "down") && to_u64(f[3], cls) &&
                          cls < stats_classes;
                // The counts are pairs of packets and bytes from field 4 on: passed in 4 and 5,
                // delayed in 6 and 7, dropped in 8 and 9. The loop stops at the first one that
                // does not read.
                for (int o = 0; ok && o < STATS_OUTCOMES; o++)
                        ok = to_u64(f[4 + 2 * o], r.c[o].packets) &&
                             to_u64(f[5 + 2 * o], r.c[o].bytes);
                if (!ok) {
                        why = "the counters' page has a line it cannot read: line " +
                              std::to_string(n);
                        return false;
                }
                r.ip = f[0];
                r.mac = f[1];
                r.dir = f[2] == "down";
                r.cls = (int)cls;
                out.rows.push_back(std::move(r));
        }
        // Catches a text that ends early, the empty text included, for which the loop body does
        // not run at all.
        if (!header) {
                why = "not the counters' page: no column header";
                return false;
        }
        return true;
}

namespace
{

/* Hosts in the page's order, each with its rows. */
struct host_rows {
        // The MAC is that of the host's first row; a later row with the same address and another
        // MAC is still filed here.
        std::string ip, mac;
        std::vector<const stats_row *> rows;
};

// Groups by address. The map gives an address its index in `hosts`, which keeps the order of first
// appearance that the map alone would lose. The result points into p.rows, so the page must
// outlive it and its rows must not change meanwhile.
std::vector<host_rows> by_host(const stats_page &p)
{
        std::vector<host_rows> hosts;
        std::map<std::string, size_t> at;
        for (const stats_row &r : p.rows) {
                auto it = at.find(r.ip);
                if (it == at.end()) {
                        it = at.emplace(r.ip, hosts.size()).first;
                        hosts.push_back({r.ip, r.mac, {}});
                }
                hosts[it->second].rows.push_back(&r);
        }
        return hosts;
}

// A null row stands for a direction the page has no line for and is written with zero counts, so
// both directions have the same shape for a reader.
void json_dir(std::ostringstream &o, const stats_row *r)
{
        o << "{";
        for (int k = 0; k < STATS_OUTCOMES; k++) {
                stats_count c = r ? r->c[k] : stats_count();
                o << (k ? "," : "") << "\"" << outcome_labels[k] << "\":{\"packets\":" << c.packets
                  << ",\"bytes\":" << c.bytes << "}";
        }
        o << "}";
}

} // namespace

std::string stats_json(const stats_page &p)
{
        std::ostringstream o;
        o << "{\"jiffies\":" << p.jiffies << ",\"hz\":100,\"users\":" << p.users
          << ",\"connections\":" << p.connections << ",\"hosts\":[";
        bool first_host = true;
        for (const host_rows &h : by_host(p)) {
                o << (first_host ? "" : ",") << "\n {\"ip\":\"" << h.ip << "\",\"mac\":\"" << h.mac
                  << "\",\"classes\":[";
                first_host = false;
                /* Both directions of a class in one object: rows come by direction, then class. */
                const stats_row *of[stats_classes][2] = {};
                // The classes in order of first appearance. A class is added while both its
                // directions are still empty, so its second direction does not list it again.
                std::vector<int> order;
                for (const stats_row *r : h.rows) {
                        if (!of[r->cls][0] && !of[r->cls][1])
                                order.push_back(r->cls);
                        // A repeated direction and class of one host replaces the earlier row; the
                        // counts are not summed.
                        of[r->cls][r->dir] = r;
                }
                bool first = true;
                for (int cls : order) {
                        o << (first ? "" : ",") << "\n  {\"class\":" << cls << ",\"name\":\""
                          << class_labels[cls] << "\",\"up\":";
                        first = false;
                        json_dir(o, of[cls][0]);
                        o << ",\"down\":";
                        json_dir(o, of[cls][1]);
                        o << "}";
                }
                o << "]}";
        }
        o << "\n]}\n";
        return o.str();
}

// The metric loop is the outer one because the text format wants all samples of a metric in one
// group under its HELP and TYPE lines. Each row gives three samples per metric, one for each
// outcome.
std::string stats_prometheus(const stats_page &p)
{
        std::ostringstream o;
        const struct {
                const char *name, *help;
                bool bytes;
        } metrics[] = {
            {"zet_user_packets_total",
             "Packets of a LAN host by direction, class of connection and outcome.", false},
            {"zet_user_bytes_total",
             "Bytes (IP length) of a LAN host by direction, class of connection and outcome.",
             true},
        };
        for (const auto &m : metrics) {
                o << "# HELP " << m.name << " " << m.help << "\n# TYPE " << m.name << " counter\n";
                for (const stats_row &r : p.rows)
                        for (int k = 0; k < STATS_OUTCOMES; k++)
                                o << m.name << "{host=\"" << r.ip << "\",mac=\"" << r.mac
                                  << "\",dir=\"" << dir_labels[r.dir] << "\",class=\""
                                  << class_labels[r.cls] << "\",outcome=\"" << outcome_labels[k]
                                  << "\"} " << (m.bytes ? r.c[k].bytes : r.c[k].packets) << "\n";
        }
        o << "# HELP zet_users LAN hosts the router tracks.\n# TYPE zet_users gauge\nzet_users "
          << p.users << "\n";
        o << "# HELP zet_connections Connections the router tracks.\n# TYPE zet_connections "
             "gauge\nzet_connections "
          << p.connections << "\n";
        return o.str();
}

// The subtraction is done in 32 bits so that it stays right when the counter wraps: from
// 4294967290 to 10 is 16 ticks, or 0.16 s. The readings must be given in order; swapped, they give
// a huge interval instead of a negative one.
double stats_seconds(const stats_page &before, const stats_page &after)
{
        return (double)(uint32_t)(after.jiffies - before.jiffies) / 100.0;
}

namespace
{

/* What one host or class did in the interval, per second. */
struct rate {
        double sent[2] = {}; /* bytes sent on (at once or later), per direction */
        double delayed = 0;  /* of those, bytes that waited */
        double dropped = 0;  /* packets */
        double total() const
        {
                return sent[0] + sent[1];
        }
        void add(const rate &r)
        {
                sent[0] += r.sent[0];
                sent[1] += r.sent[1];
                delayed += r.delayed;
                dropped += r.dropped;
        }
};

// A smaller count means the counter restarted, so all of the new value is growth: from 900 to 40
// gives 40, where a plain unsigned difference would be enormous.
uint64_t grown(uint64_t now, uint64_t then)
{
        return now >= then ? now - then : now;
}

// Bytes per second to thousands of bits per second: 125000 becomes "1000.0".
std::string kbits(double bytes_per_s)
{
        char b[32];
        snprintf(b, sizeof(b), "%.1f", bytes_per_s * 8 / 1000);
        return b;
}

// Download is printed before upload, so index 1 comes first, matching the column header in
// stats_top. HELD% is the share of the sent bytes that waited; the test on `sent` avoids 0/0 for a
// line that has nothing but drops.
std::string line_of(const std::string &host, const std::string &mac, const std::string &cls,
                    const rate &r)
{
        double sent = r.total();
        char b[160];
        snprintf(b, sizeof(b), "%-15s %-17s %-13s %12s %12s %6.0f %8.1f\n", host.c_str(),
                 mac.c_str(), cls.c_str(), kbits(r.sent[1]).c_str(), kbits(r.sent[0]).c_str(),
                 sent > 0 ? 100 * r.delayed / sent : 0.0, r.dropped);
        return b;
}

} // namespace

// Takes the growth of each row between the readings, sums it per class and per host, drops what
// was idle, then sorts and prints. Hosts come from `after`, so one that is missing there is not
// shown even if `before` had it.
std::string stats_top(const stats_page &before, const stats_page &after, double seconds,
                      unsigned max_hosts)
{
        // Keeps the divisions below finite when both readings carry the same jiffies; the figures
        // are then the growth itself.
        if (seconds <= 0)
                seconds = 1;
        /* A row is matched by address, direction and class: a MAC that moved keeps its counts. */
        std::map<std::tuple<std::string, int, int>, const stats_row *> then;
        // The map holds pointers into before.rows, which stays untouched for the whole call.
        for (const stats_row &r : before.rows)
                then[{r.ip, r.dir, r.cls}] = &r;

        struct host_rate {
                std::string ip, mac;
                rate all;
                std::vector<std::pair<int, rate>> classes;
        };
        std::vector<host_rate> hosts;
        for (const host_rows &h : by_host(after)) {
                host_rate hr{h.ip, h.mac, {}, {}};
                rate per[stats_classes];
                bool seen[stats_classes] = {};
                for (const stats_row *r : h.rows) {
                        // A row with no earlier match counts from zero, so a host that appeared
                        // during the interval shows everything it has counted so far.
                        auto it = then.find({r->ip, r->dir, r->cls});
                        const stats_row *b = it == then.end() ? nullptr : it->second;
                        uint64_t d[STATS_OUTCOMES][2];
                        for (int k = 0; k < STATS_OUTCOMES; k++) {
                                // In d the second index is 0 for packets and 1 for bytes.
                                d[k][0] = grown(r->c[k].packets, b ? b->c[k].packets : 0);
                                d[k][1] = grown(r->c[k].bytes, b ? b->c[k].bytes : 0);
                        }
                        rate &x = per[r->cls];
                        // Delayed bytes were sent on too, so they count in `sent` as well as in
                        // `delayed`. With 3000 bytes passed and 1000 delayed over 2 s, sent grows
                        // by 2000, delayed by 500, and HELD% shows 25. Drops are counted in
                        // packets and stay out of both.
                        x.sent[r->dir] +=
                            (double)(d[STATS_PASSED][1] + d[STATS_DELAYED][1]) / seconds;
                        x.delayed += (double)d[STATS_DELAYED][1] / seconds;
                        x.dropped += (double)d[STATS_DROPPED][0] / seconds;
                        seen[r->cls] = true;
                }
                // A class that only dropped packets is kept, since that is worth seeing even with
                // no bytes sent. A host left without classes is not listed and not counted as
                // active.
                for (int k = 0; k < stats_classes; k++)
                        if (seen[k] && (per[k].total() > 0 || per[k].dropped > 0)) {
                                hr.all.add(per[k]);
                                hr.classes.push_back({k, per[k]});
                        }
                if (!hr.classes.empty())
                        hosts.push_back(std::move(hr));
        }
        // Total bytes decide and drops break a tie. With the stable sorts, entries equal in both
        // stay in the order they had: page order for hosts, class number for classes.
        auto busier = [](const rate &a, const rate &b) {
                if (a.total() != b.total())
                        return a.total() > b.total();
                return a.dropped > b.dropped;
        };
        std::stable_sort(hosts.begin(), hosts.end(), [&](const host_rate &a, const host_rate &b) {
                return busier(a.all, b.all);
        });
        // Summed before max_hosts is applied, so the top line covers the active hosts that are cut
        // from the list too.
        rate sum;
        for (const host_rate &h : hosts)
                sum.add(h.all);

        std::ostringstream o;
        char head[200];
        snprintf(head, sizeof(head),
                 "zet: %u users, %u connections; %zu active over %.1f s: down %s kbit/s, up %s "
                 "kbit/s\n\n",
                 after.users, after.connections, hosts.size(), seconds, kbits(sum.sent[1]).c_str(),
                 kbits(sum.sent[0]).c_str());
        o << head;
        char cols[160];
        snprintf(cols, sizeof(cols), "%-15s %-17s %-13s %12s %12s %6s %8s\n", "HOST", "MAC",
                 "CLASS", "DOWN kbit/s", "UP kbit/s", "HELD%", "DROP/s");
        o << cols;
        unsigned shown = 0;
        for (host_rate &h : hosts) {
                // With max_hosts 2, shown is 0 and 1 for the printed hosts and the third one ends
                // the loop; 0 skips the test and so means no limit.
                if (max_hosts && shown++ == max_hosts)
                        break;
                o << line_of(h.ip, h.mac, "all", h.all);
                std::stable_sort(
                    h.classes.begin(), h.classes.end(),
                    [&](const auto &a, const auto &b) { return busier(a.second, b.second); });
                for (const auto &[cls, r] : h.classes)
                        o << line_of("", "", std::string("  ") + class_titles[cls], r);
        }
        return o.str();
}

} // namespace live
