/*
 * Reading scenarios: the JSON document checked member by member against
 * what each place takes, units read, defaults filled. Nothing here runs
 * anything; a scenario that reads is complete and consistent.
 */
#include "sim/world/scenario.h"

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "kernel/misc.h"
#include "kernel/netfilter.h"
#include "sim/world/json.h"
#include "zet/control/config_doc.h"

namespace sim
{

namespace
{

// Carries one finished message from the point of failure out of the nested checks.
// scenario_parse_with catches it and returns the message as a plain string, so a refusal doesn't
// leave this source as an exception.
struct refusal {
        std::string message;
};

/* A number, then a unit from the table; the unit's factor times the number. */
struct unit {
        const char *name;
        double factor;
};

// Reads digits with at most one dot, optional spaces, then a unit that must match a table name
// exactly, case included. "1.5 Mbit" gives 1.5 * 1e6 = 1500000. A bare "20" fails because no table
// has an empty unit name, and "1e3bit" fails because the number stops at "1" and leaves "e3bit" as
// the unit. A minus sign fails too, so a successful result isn't negative.
bool parse_with_units(const std::string &s, const unit *units, size_t n, double &out)
{
        size_t i = 0;
        while (i < s.size() && s[i] == ' ')
                i++;
        size_t start = i;
        // The cast matters: isdigit has undefined behaviour for a negative char, which a byte of
        // UTF-8 text can be.
        while (i < s.size() && (isdigit((unsigned char)s[i]) || s[i] == '.'))
                i++;
        if (i == start)
                return false;
        std::string num = s.substr(start, i - start);
        // strtod would quietly read "1.2.3" as 1.2 and "." as 0, so both are turned away before it
        // runs. ".5" and "5." still pass.
        if (std::count(num.begin(), num.end(), '.') > 1 || num == ".")
                return false;
        while (i < s.size() && s[i] == ' ')
                i++;
        std::string u = s.substr(i);
        while (!u.empty() && u.back() == ' ')
                u.pop_back();
        for (size_t k = 0; k < n; k++) {
                if (u == units[k].name) {
                        out = strtod(num.c_str(), nullptr) * units[k].factor;
                        // A very long run of digits can make strtod return infinity. Refusing it
                        // here means callers compare and round finite values.
                        return std::isfinite(out);
                }
        }
        return false;
}

// Factors give bits per second, so the byte units carry an extra 8: "5MB/s" is 5 * 8e6 = 40000000.
// Matching is by exact case, which keeps "Mbps" and "MB/s" apart.
constexpr unit rate_units[] = {
    {"bit", 1},      {"bit/s", 1},    {"bps", 1},    {"kbit", 1e3},        {"Kbit", 1e3},
    {"kbit/s", 1e3}, {"kbps", 1e3},   {"Mbit", 1e6}, {"Mbit/s", 1e6},      {"Mbps", 1e6},
    {"Gbit", 1e9},   {"Gbit/s", 1e9}, {"Gbps", 1e9}, {"B/s", 8},           {"kB/s", 8e3},
    {"KB/s", 8e3},   {"MB/s", 8e6},   {"GB/s", 8e9}, {"KiB/s", 8 * 1024.}, {"MiB/s", 8 * 1048576.},
};
// Factors give bytes. The units with an "i" are powers of 1024 and the others powers of 1000, so
// "64KB" is 64000 and "64KiB" is 65536.
constexpr unit size_units[] = {
    {"B", 1},    {"kB", 1e3},    {"KB", 1e3},       {"MB", 1e6},
    {"GB", 1e9}, {"KiB", 1024.}, {"MiB", 1048576.}, {"GiB", 1073741824.},
};
// Factors give microseconds, the unit of the _us fields filled below. "30ms" becomes 30000.
constexpr unit time_units[] = {
    {"us", 1},
    {"ms", 1e3},
    {"s", 1e6},
    {"min", 60e6},
};

// Keeps the trailing slash so that a file name can be appended directly. A path without a slash
// gives an empty string, which leaves an appended name relative to the working directory.
std::string dirname_of(const std::string &file)
{
        size_t slash = file.rfind('/');
        return slash == std::string::npos ? "" : file.substr(0, slash + 1);
}

/* The checks of one document, with the place of every value for messages. */
struct reader {
        // Held by reference, so the string passed in must outlive the reader.
        const std::string &file;
        // Fetches the document named by a "file" member into its second argument and returns false
        // when it can't. Supplying it from outside lets the same checks run on a scenario from
        // disk and on the built-in one.
        std::function<bool(const std::string &, std::string &)> open;

        // Never returns. Methods such as kind() and buffer() rely on that: they end in a refusal
        // and have no return after it.
        [[noreturn]] void refuse(const json_value &v, const std::string &place,
                                 const std::string &what) const
        {
                std::ostringstream m;
                m << file << ":" << v.line << ":" << v.column << ": " << place << ": " << what;
                throw refusal{m.str()};
        }

        // Adds what was found to the message. A text is quoted as written, so a misspelt unit is
        // visible; other values are described by their kind alone.
        [[noreturn]] void expected(const json_value &v, const std::string &place,
                                   const std::string &what) const
        {
                std::string got = v.kind == json_value::string_v ? "\"" + v.text + "\""
                                                                 : std::string(v.kind_name());
                refuse(v, place, "expected " + what + ", got " + got);
        }

        /* Every member of an object must be one the place knows. */
        void members(const json_value &v, const std::string &place,
                     std::initializer_list<const char *> known) const
        {
                // The kind is checked before the member list is walked, so callers that start with
                // members() can use get() afterwards knowing they hold an object.
                if (v.kind != json_value::object_v)
                        expected(v, place, "an object");
                for (const auto &m : v.members) {
                        bool ok = false;
                        for (const char *k : known)
                                ok = ok || m.first == k;
                        if (!ok) {
                                std::string list;
                                for (const char *k : known)
                                        list += std::string(list.empty() ? "" : ", ") + k;
                                // Points at the value of the unknown member, not at the enclosing
                                // object, and lists the accepted names so that a typing error can
                                // be corrected from the message alone.
                                refuse(m.second, join(place, m.first),
                                       "unknown member (known here: " + list + ")");
                        }
                }
        }

        // Top-level members have an empty place, and without this case their path would start with
        // a dot: "wan" rather than ".wan".
        static std::string join(const std::string &place, const std::string &key)
        {
                return place.empty() ? key : place + "." + key;
        }

        const std::string &text(const json_value &v, const std::string &place) const
        {
                if (v.kind != json_value::string_v)
                        expected(v, place, "a text");
                return v.text;
        }

        // Zero is refused after rounding, so "0.4bit" fails as well as "0bit". Later code depends
        // on a nonzero rate when it divides by a call's bitrate.
        u64 rate(const json_value &v, const std::string &place) const
        {
                u64 r;
                if (v.kind != json_value::string_v || !parse_rate(v.text, r) || r == 0)
                        expected(v, place, "a rate like \"20Mbit\" or \"5MB/s\"");
                return r;
        }

        // Zero passes here. A caller that needs a lower bound, such as a packet size, has to check
        // it itself.
        u64 size(const json_value &v, const std::string &place) const
        {
                u64 b;
                if (v.kind != json_value::string_v || !parse_size(v.text, b))
                        expected(v, place, "a size like \"1500B\", \"64KB\" or \"2MB\"");
                return b;
        }

        // Zero passes here too, which lets "start" or "at" be "0s". Members that need a minimum,
        // such as "interval" and "chunk", test for it after the call.
        u64 time(const json_value &v, const std::string &place) const
        {
                u64 t;
                if (v.kind != json_value::string_v || !parse_time(v.text, t))
                        expected(v, place, "a time like \"30ms\" or \"2s\"");
                return t;
        }

        u64 count(const json_value &v, const std::string &place, u64 lo, u64 hi) const
        {
                // The range is tested on the double before the cast, because converting a double
                // that doesn't fit in a u64 is undefined. The bounds must be exactly representable
                // as doubles for the test to be exact; the largest one used here is 2^53.
                if (v.kind != json_value::number_v || v.number != std::floor(v.number) ||
                    v.number < (double)lo || v.number > (double)hi)
                        expected(v, place,
                                 "a whole number from " + std::to_string(lo) + " to " +
                                     std::to_string(hi));
                return (u64)v.number;
        }

        u32 ipv4(const json_value &v, const std::string &place) const
        {
                unsigned a, b, c, d;
                char tail;
                if (v.kind != json_value::string_v ||
                    sscanf(v.text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4 ||
                    a > 255 || b > 255 || c > 255 || d > 255)
                        expected(v, place, "an IPv4 address like \"192.168.1.10\"");
                return htonl(a << 24 | b << 16 | c << 8 | d);
        }

        void mac(const json_value &v, const std::string &place, u8 out[6]) const
        {
                // Six pairs of hex digits and five separators make exactly 17 characters, so the
                // length test excludes anything written after the address.
                if (v.kind != json_value::string_v || v.text.size() != 17 ||
                    !mac_pton(v.text.c_str(), out))
                        expected(v, place, "a MAC address like \"02:00:00:00:00:0a\"");
        }

        /* A link buffer: a size, or a time at the link's rate. */
        u64 buffer(const json_value &v, const std::string &place, u64 bps) const
        {
                // The size and time tables share no unit name, so a text can succeed in at most
                // one of the two attempts. A zero in either form falls through to the refusal at
                // the end.
                u64 n;
                if (v.kind == json_value::string_v && parse_size(v.text, n) && n > 0)
                        return n;
                // Bytes are rate / 8 times seconds: "200ms" at 20Mbit is 2500000 * 0.2 = 500000.
                // The largest rate and time the parsers accept give 1.25e19, which still fits in a
                // u64. The result is raised to 1500 if smaller; a buffer given as a size gets that
                // floor in link().
                if (v.kind == json_value::string_v && parse_time(v.text, n) && n > 0)
                        return std::max<u64>(1500, (u64)((double)bps / 8 * (double)n / 1e6));
                expected(v, place, "a buffer size like \"256KB\" or a depth like \"200ms\"");
        }

        // Both rates must be read before the buffers, since the default buffers and those written
        // as a time are computed from them.
        void link(const json_value &v, link_spec &l) const
        {
                members(v, "wan", {"down", "up", "isp_buffer", "uplink_buffer", "rtt"});
                const json_value *down = v.get("down"), *up = v.get("up");
                if (!down)
                        refuse(v, "wan.down", "missing: the download capacity, like \"20Mbit\"");
                if (!up)
                        refuse(v, "wan.up", "missing: the upload capacity, like \"5Mbit\"");
                l.down_bps = rate(*down, "wan.down");
                l.up_bps = rate(*up, "wan.up");
                l.rtt_us = 20000;
                if (const json_value *r = v.get("rtt"))
                        l.rtt_us = time(*r, "wan.rtt");
                // One fifth of a second of bytes: 20Mbit gives 20000000 / 8 / 5 = 500000.
                l.isp_buffer = l.down_bps / 8 / 5; /* 200 ms: a common ISP default */
                if (const json_value *b = v.get("isp_buffer"))
                        l.isp_buffer = buffer(*b, "wan.isp_buffer", l.down_bps);
                l.uplink_buffer = l.up_bps / 8 / 5;
                if (const json_value *b = v.get("uplink_buffer"))
                        l.uplink_buffer = buffer(*b, "wan.uplink_buffer", l.up_bps);
                // Applies to defaults and to sizes given in the document alike. An upload of
                // "8kbit" would default to 8000 / 8 / 5 = 200 bytes, less than one 1500-byte
                // packet, and becomes 1500 here.
                l.isp_buffer = std::max<u64>(l.isp_buffer, 1500);
                l.uplink_buffer = std::max<u64>(l.uplink_buffer, 1500);
        }

        // Matches are case-sensitive. A new kind needs an entry here, a member list in app(), a
        // name in app_kind_name() and a place in the messages that list the kinds.
        app_kind kind(const json_value &v, const std::string &place) const
        {
                static const std::pair<const char *, app_kind> kinds[] = {
                    {"game", app_kind::game},   {"chat", app_kind::chat}, {"web", app_kind::web},
                    {"video", app_kind::video}, {"bulk", app_kind::bulk}, {"p2p", app_kind::p2p},
                    {"call", app_kind::call}};
                if (v.kind == json_value::string_v)
                        for (const auto &k : kinds)
                                if (v.text == k.first)
                                        return k.second;
                expected(v, place,
                         "one of \"game\", \"chat\", \"web\", \"video\", \"bulk\", \"p2p\", "
                         "\"call\"");
        }

        // `both` says whether the place accepts traffic in both directions; app() sets it for p2p.
        // Elsewhere "both" is refused, and the message doesn't offer it.
        app_dir direction(const json_value &v, const std::string &place, bool both) const
        {
                if (v.kind == json_value::string_v) {
                        if (v.text == "down")
                                return app_dir::down;
                        if (v.text == "up")
                                return app_dir::up;
                        if (both && v.text == "both")
                                return app_dir::both;
                }
                expected(v, place, both ? "\"down\", \"up\" or \"both\"" : "\"down\" or \"up\"");
        }

        // The type is settled first because it decides which members are allowed. After the
        // switch, members can be read without asking for the kind again, because one that doesn't
        // belong has already been refused. "size" is the exception: it is a packet size for game,
        // chat and call but a total for bulk, so its uses are guarded. The host's addresses must
        // already be in `h`.
        void app(const json_value &v, const std::string &place, u64 duration, const host_spec &h,
                 app_spec &a) const
        {
                if (v.kind != json_value::object_v)
                        expected(v, place, "an object");
                // The type is looked up before members() can run, so the object check above has to
                // be made here by hand.
                const json_value *t = v.get("type");
                if (!t)
                        refuse(v, place + ".type",
                               "missing: one of \"game\", \"chat\", \"web\", \"video\", \"bulk\", "
                               "\"p2p\", \"call\"");
                a.kind = kind(*t, place + ".type");
                switch (a.kind) {
                case app_kind::game:
                case app_kind::chat:
                        members(v, place,
                                {"type", "start", "stop", "rtt", "interval", "size", "family"});
                        break;
                case app_kind::web:
                        members(v, place,
                                {"type", "start", "stop", "rtt", "page", "connections", "think",
                                 "server", "family"});
                        break;
                case app_kind::video:
                        members(v, place,
                                {"type", "start", "stop", "rtt", "bitrate", "chunk", "server",
                                 "transport", "family"});
                        break;
                case app_kind::bulk:
                        members(v, place,
                                {"type", "start", "stop", "rtt", "direction", "streams", "size",
                                 "family"});
                        break;
                case app_kind::p2p:
                        members(v, place,
                                {"type", "start", "stop", "rtt", "direction", "peers", "port",
                                 "family"});
                        break;
                case app_kind::call:
                        members(v, place,
                                {"type", "start", "stop", "rtt", "bitrate", "size", "family"});
                        break;
                }
                auto get = [&](const char *k) { return v.get(k); };
                auto at = [&](const char *k) { return place + "." + k; };
                if (auto *x = get("start"))
                        a.start_us = time(*x, at("start"));
                // An application without a "stop" runs to the end of the scenario. An explicit
                // "stop" isn't compared with the duration.
                a.stop_us = duration;
                if (auto *x = get("stop"))
                        a.stop_us = time(*x, at("stop"));
                /* The family: IPv4 where the host has an IPv4 address, else IPv6. */
                bool has4 = h.ip || h.ip6.empty();
                a.v6 = !has4;
                if (auto *x = get("family")) {
                        if (x->kind != json_value::string_v ||
                            (x->text != "ipv4" && x->text != "ipv6"))
                                expected(*x, at("family"), "\"ipv4\" or \"ipv6\"");
                        // An explicit family overrides the default, but must name one the host has
                        // an address for. The refusal names the other family, which the host does
                        // have.
                        a.v6 = x->text == "ipv6";
                        if (a.v6 ? h.ip6.empty() : !has4)
                                refuse(*x, at("family"),
                                       a.v6 ? "expected \"ipv4\": the host has no IPv6 address"
                                            : "expected \"ipv6\": the host has no IPv4 address");
                }
                // Also catches a start beyond the default stop: with a duration of 60s, a start of
                // "70s" compares 60000000 <= 70000000 and is refused. There is no "stop" value to
                // point at then, so the message takes the position of the whole application.
                if (a.stop_us <= a.start_us)
                        refuse(get("stop") ? *get("stop") : v, at("stop"),
                               "expected a time after start");
                if (auto *x = get("rtt"))
                        a.rtt_us = time(*x, at("rtt"));

                bool game = a.kind == app_kind::game;
                // These defaults are set for every kind, though a call replaces both further down.
                // A game sends every 20 ms, 50 packets a second; the other default is 5 s.
                a.interval_us = game ? 20000 : 5000000;
                a.size = game ? 120 : 200;
                if (auto *x = get("interval")) {
                        a.interval_us = time(*x, at("interval"));
                        if (a.interval_us < 1000)
                                refuse(*x, at("interval"), "expected at least 1ms");
                }
                if (auto *x = get("size"); x && (game || a.kind == app_kind::chat)) {
                        u64 s = size(*x, at("size"));
                        /* A game packet carries at least the 17 bytes its class is known by. */
                        u64 lo = (game ? 45 : 41) + (a.v6 ? 20 : 0), hi = game ? 227 : 1500;
                        if (s < lo || s > hi)
                                refuse(*x, at("size"),
                                       "expected an IP packet size from " + std::to_string(lo) +
                                           "B to " + std::to_string(hi) + "B");
                        a.size = (u32)s;
                }

                a.page = 1000000;
                if (auto *x = get("page"))
                        a.page = size(*x, at("page"));
                a.connections = 4;
                if (auto *x = get("connections"))
                        a.connections = (u32)count(*x, at("connections"), 1, 32);
                a.think_us = 5000000;
                if (auto *x = get("think"))
                        a.think_us = time(*x, at("think"));
                a.server = a.kind == app_kind::video ? "video.akamaihd.net" : "www.example.org";
                // The name given here replaces the default for the kind. Just its length is
                // checked; its characters are taken as they are.
                if (auto *x = get("server")) {
                        a.server = text(*x, at("server"));
                        if (a.server.empty() || a.server.size() > 200)
                                expected(*x, at("server"), "a host name of 1 to 200 characters");
                }

                bool call = a.kind == app_kind::call;
                // Set for every kind, with 1.5 Mbit/s for a call and 4 Mbit/s otherwise. For a
                // call it must be final before the packet interval is worked out below.
                a.bitrate = call ? 1500000 : 4000000;
                if (auto *x = get("bitrate"))
                        a.bitrate = rate(*x, at("bitrate"));
                if (call) {
                        /* A video call: packets of `size` each way, as often as its bitrate wants.
                         */
                        a.size = 1000;
                        if (auto *x = get("size")) {
                                u64 s = size(*x, at("size"));
                                if (s < 100 || s > 1500)
                                        refuse(*x, at("size"),
                                               "expected an IP packet size from 100B to 1500B");
                                a.size = (u32)s;
                        }
                        // The gap between packets is packet bits over bitrate, in microseconds:
                        // 1000 bytes at 1500000 bit/s gives 8000000000 / 1500000 = 5333, rounded
                        // down. The cast comes first because that product doesn't fit in 32 bits.
                        u64 us = a.bitrate ? (u64)a.size * 8 * 1000000 / a.bitrate : 0;
                        // 1000-byte packets at 80Mbit give exactly 100 and pass; at 100Mbit they
                        // give 80 and are refused. A larger "size" allows a higher bitrate.
                        if (us < 100)
                                refuse(get("bitrate") ? *get("bitrate") : v, at("bitrate"),
                                       "expected a rate that sends a packet at most every 0.1ms");
                        a.interval_us = us;
                }
                a.chunk_us = 4000000;
                if (auto *x = get("chunk")) {
                        a.chunk_us = time(*x, at("chunk"));
                        if (a.chunk_us < 100000)
                                refuse(*x, at("chunk"), "expected at least 100ms");
                }
                if (auto *x = get("transport")) {
                        if (x->kind != json_value::string_v ||
                            (x->text != "https" && x->text != "http"))
                                expected(*x, at("transport"), "\"https\" or \"http\"");
                        // Without "transport" the field keeps the value it was initialised with.
                        a.http = x->text == "http";
                }

                // Peer-to-peer traffic defaults to both directions and the rest to down. Of the
                // member lists above, those for bulk and p2p accept "direction", so other kinds
                // keep this default.
                a.dir = a.kind == app_kind::p2p ? app_dir::both : app_dir::down;
                if (auto *x = get("direction"))
                        a.dir = direction(*x, at("direction"), a.kind == app_kind::p2p);
                a.streams = 1;
                if (auto *x = get("streams"))
                        a.streams = (u32)count(*x, at("streams"), 1, 64);
                // For a bulk transfer "size" is the amount of data in bytes and goes to `total`;
                // a.size keeps its general default. When it is absent, `total` isn't touched.
                if (auto *x = get("size"); x && a.kind == app_kind::bulk)
                        a.total = size(*x, at("size"));
                a.peers = 16;
                if (auto *x = get("peers"))
                        a.peers = (u32)count(*x, at("peers"), 1, 1024);
                a.port = 15000;
                // The upper bound of 65535 makes the cast to u16 lossless, and port 0 is refused.
                if (auto *x = get("port"))
                        a.port = (u16)count(*x, at("port"), 1, 65535);
        }

        // Expects a fresh `h`, since addresses and applications are appended to it. The order
        // matters: addresses are read before the applications, because app() picks and checks the
        // address family from them. `index` is the host's position counted from 1.
        void host(const json_value &v, const std::string &place, u64 duration, host_spec &h,
                  size_t index) const
        {
                members(v, place, {"name", "ip", "mac", "apps", "ip6"});
                const json_value *name = v.get("name"), *ip = v.get("ip"), *mac = v.get("mac");
                const json_value *ip6 = v.get("ip6");
                if (!name)
                        refuse(v, place + ".name", "missing: the host's name");
                h.name = text(*name, place + ".name");
                // The empty test is needed on its own, because find_first_not_of finds nothing
                // wrong in an empty text.
                if (h.name.empty() || h.name.size() > 15 ||
                    h.name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789_-.") != std::string::npos)
                        expected(*name, place + ".name",
                                 "a name of 1 to 15 letters, digits, '_', '-' or '.'");
                if (!ip && !ip6)
                        refuse(v, place + ".ip", "missing: the host's IPv4 address (or \"ip6\")");
                if (ip) {
                        h.ip = ipv4(*ip, place + ".ip");
                }
                if (ip6) {
                        /* One address, or a list of the host's addresses (up to 16). */
                        std::vector<const json_value *> list;
                        if (ip6->kind == json_value::array_v)
                                for (const auto &x : ip6->items)
                                        list.push_back(&x);
                        else
                                list.push_back(ip6);
                        if (list.empty() || list.size() > 16)
                                expected(*ip6, place + ".ip6",
                                         "an IPv6 address or a list of 1 to 16 of them");
                        for (size_t i = 0; i < list.size(); i++) {
                                // In a list the place includes the index, like "hosts[0].ip6[2]";
                                // for a single address there is no index to show.
                                std::string at = ip6->kind == json_value::array_v
                                                     ? place + ".ip6[" + std::to_string(i) + "]"
                                                     : place + ".ip6";
                                std::array<u8, 16> a{};
                                // A nonzero return from the parser counts as failure. The all-zero
                                // address and those starting with 0xff, the IPv6 multicast range,
                                // parse correctly but can't identify one host, so they are refused
                                // too.
                                if (list[i]->kind != json_value::string_v ||
                                    tbq_str_to_ip6(list[i]->text.c_str(), a.data()) ||
                                    a == std::array<u8, 16>{} || a[0] == 0xff)
                                        expected(*list[i], at,
                                                 "a unicast IPv6 address like \"2001:db8:1::10\"");
                                // Compares the parsed bytes, so one address in two spellings, such
                                // as "2001:db8::1" and "2001:db8:0::1", counts as a repeat.
                                // Repeats between hosts are caught in document().
                                for (const auto &b : h.ip6)
                                        if (a == b)
                                                refuse(*list[i], at,
                                                       "expected an address listed once");
                                h.ip6.push_back(a);
                        }
                }
                if (mac) {
                        // The local pointer `mac` hides the method of the same name, hence the
                        // explicit this->.
                        this->mac(*mac, place + ".mac", h.mac);
                } else {
                        /* A locally administered MAC derived from the host's place. */
                        const u8 m[6] = {0x02, 0x00, 0x00, 0x00, (u8)(index >> 8), (u8)index};
                        memcpy(h.mac, m, 6);
                }
                if (const json_value *apps = v.get("apps")) {
                        if (apps->kind != json_value::array_v)
                                expected(*apps, place + ".apps", "a list of applications");
                        for (size_t i = 0; i < apps->items.size(); i++) {
                                // The entry is added first and filled in place. app() receives the
                                // host as const and doesn't grow the list, so the reference to the
                                // new element stays valid throughout the call.
                                h.apps.emplace_back();
                                app(apps->items[i], place + ".apps[" + std::to_string(i) + "]",
                                    duration, h, h.apps.back());
                        }
                }
        }

        /* A document given as "write" (an object, kept as written, or a text) or as "file". */
        void document_text(const json_value &v, const std::string &place, std::string &out) const
        {
                // The double negation turns the pointers into booleans, so the test is true when
                // both members are present and when neither is.
                const json_value *write = v.get("write"), *f = v.get("file");
                if (!!write == !!f)
                        refuse(v, place,
                               "expected exactly one of \"write\" (a document or a text) and "
                               "\"file\" (a document's file)");
                if (write) {
                        // A text is taken with its JSON escapes already decoded. An object or
                        // array is cut from the source by its offsets instead, which preserves its
                        // spacing, member order and number spelling.
                        if (write->kind == json_value::string_v)
                                out = write->text;
                        else if (write->kind == json_value::object_v ||
                                 write->kind == json_value::array_v)
                                out = src->substr(write->begin, write->end - write->begin);
                        else
                                expected(*write, place + ".write",
                                         "a control document (an object) or a text");
                } else {
                        const std::string &name = text(*f, place + ".file");
                        // An empty name is refused before open is called; joined to a directory it
                        // would name the directory itself.
                        if (name.empty() || !open(name, out))
                                refuse(*f, place + ".file", "cannot read \"" + name + "\"");
                }
        }

        void policy(const json_value &v, const std::string &place, policy_spec &p) const
        {
                members(v, place, {"name", "write", "file"});
                // Keeps the place in the document, like "policies[2]", with the policy, so that it
                // can still be named once reading is over.
                p.where = place;
                const json_value *name = v.get("name");
                if (!name)
                        refuse(v, place + ".name", "missing: the policy's name in tables");
                p.name = text(*name, place + ".name");
                if (p.name.empty())
                        expected(*name, place + ".name", "a name");
                document_text(v, place, p.text);
        }

        // The action's text is stored without being examined, so mistakes inside a control
        // document don't surface here. Without "at", the time keeps its initial value.
        void control(const json_value &v, const std::string &place, control_spec &c) const
        {
                members(v, place, {"at", "path", "write", "file"});
                c.where = place;
                if (const json_value *at = v.get("at"))
                        c.at_us = time(*at, place + ".at");
                const json_value *path = v.get("path");
                if (!path)
                        refuse(v, place + ".path", "missing: a console path like \"/dev/tbq\"");
                c.path = text(*path, place + ".path");
                // The empty test comes first so that the first character is looked at only when
                // there is one.
                if (c.path.empty() || c.path[0] != '/')
                        expected(*path, place + ".path", "a console path like \"/dev/tbq\"");
                document_text(v, place, c.text);
        }

        // The text the document was parsed from, borrowed and not owned. It must be set before
        // document() is called and must be that same text, since document_text() cuts it by the
        // offsets stored in the parsed values.
        const std::string *src = nullptr;

        // Fills a fresh scenario from the top-level object. The duration is read before the hosts
        // because it becomes the default stop time of their applications. The first problem found
        // ends the reading through refuse(), which leaves `s` partly filled.
        void document(const json_value &v, scenario &s) const
        {
                members(v, "", {"name", "duration", "seed", "wan", "hosts", "control", "policies"});
                if (const json_value *n = v.get("name"))
                        s.name = text(*n, "name");
                const json_value *d = v.get("duration");
                if (!d)
                        refuse(v, "duration", "missing: how long to run, like \"60s\"");
                s.duration_us = time(*d, "duration");
                // The upper limit is 86400000000 microseconds, more than 32 bits hold; the ull
                // suffix makes the multiplication 64-bit.
                if (s.duration_us < 10000 || s.duration_us > 24ull * 3600 * 1000000)
                        refuse(*d, "duration", "expected a time from 10ms to 24h");
                // JSON numbers arrive as doubles, which hold whole numbers exactly up to 2^53. A
                // larger seed could be silently rounded to a neighbouring one.
                if (const json_value *seed = v.get("seed"))
                        s.seed = count(*seed, "seed", 0, 1ull << 53);
                const json_value *wan = v.get("wan");
                if (!wan)
                        refuse(v, "wan",
                               "missing: the link, like {\"down\": \"20Mbit\", \"up\": "
                               "\"5Mbit\"}");
                link(*wan, s.link);
                const json_value *hosts = v.get("hosts");
                // When "hosts" is absent there is no value to point at, so the message takes the
                // position of the whole document.
                if (!hosts || hosts->kind != json_value::array_v || hosts->items.empty())
                        expected(hosts ? *hosts : v, "hosts", "a list of at least one host");
                if (hosts->items.size() > 4096)
                        refuse(*hosts, "hosts", "expected at most 4096 hosts");
                std::set<std::string> names;
                std::set<u32> ips;
                std::set<std::array<u8, 16>> ip6s;
                for (size_t i = 0; i < hosts->items.size(); i++) {
                        std::string place = "hosts[" + std::to_string(i) + "]";
                        s.hosts.emplace_back();
                        // Growing the list can move earlier hosts, so references are taken anew in
                        // each round, after the entry is added. Passing i + 1 makes the first
                        // derived MAC end in 01 rather than 00.
                        host(hosts->items[i], place, s.duration_us, s.hosts.back(), i + 1);
                        if (!names.insert(s.hosts.back().name).second)
                                refuse(*hosts->items[i].get("name"), place + ".name",
                                       "expected a name no other host has");
                        const host_spec &h = s.hosts.back();
                        // Hosts with IPv6 addresses alone are left out of the IPv4 set; their
                        // unset address would otherwise make the second such host look like a
                        // duplicate. When the condition holds, the host has an "ip" member for the
                        // message to point at.
                        if ((h.ip || h.ip6.empty()) && !ips.insert(h.ip).second)
                                refuse(*hosts->items[i].get("ip"), place + ".ip",
                                       "expected an address no other host has");
                        for (const auto &a : h.ip6)
                                if (!ip6s.insert(a).second)
                                        refuse(*hosts->items[i].get("ip6"), place + ".ip6",
                                               "expected addresses no other host has");
                }
                if (const json_value *ctl = v.get("control")) {
                        if (ctl->kind != json_value::array_v)
                                expected(*ctl, "control", "a list of control actions");
                        // Actions are kept in document order and aren't sorted by their time.
                        for (size_t i = 0; i < ctl->items.size(); i++) {
                                s.control.emplace_back();
                                control(ctl->items[i], "control[" + std::to_string(i) + "]",
                                        s.control.back());
                        }
                }
                if (const json_value *pol = v.get("policies")) {
                        if (pol->kind != json_value::array_v)
                                expected(*pol, "policies", "a list of named policies");
                        // Names must differ because the tables identify policies by them. As with
                        // hosts, a repeat is reported at the later entry.
                        std::set<std::string> seen;
                        for (size_t i = 0; i < pol->items.size(); i++) {
                                std::string place = "policies[" + std::to_string(i) + "]";
                                s.policies.emplace_back();
                                policy(pol->items[i], place, s.policies.back());
                                if (!seen.insert(s.policies.back().name).second)
                                        refuse(*pol->items[i].get("name"), place + ".name",
                                               "expected a name no other policy has");
                        }
                }
        }
};

} // namespace

/* A quantity with one of the units, at most max, rounded to a whole number. */
template <size_t N>
static bool parse_whole(const std::string &s, const unit (&units)[N], double max, u64 &out)
{
        // The limit is checked before rounding because llround has no defined result for a value
        // beyond its range. Halves round up here, so "1.5B" gives 2, and tiny amounts can round to
        // 0. On failure `out` is left untouched.
        double v;
        if (!parse_with_units(s, units, N, v) || v > max)
                return false;
        out = (u64)std::llround(v);
        return true;
}

// Accepts up to 1e12 bits per second, and also 0, which reader::rate() refuses separately.
bool parse_rate(const std::string &s, u64 &bps)
{
        return parse_whole(s, rate_units, 1e12, bps);
}

// Accepts up to 1e15 bytes. Callers that store the result in 32 bits, as app() does with packet
// sizes, have to apply a tighter limit first.
bool parse_size(const std::string &s, u64 &bytes)
{
        return parse_whole(s, size_units, 1e15, bytes);
}

// Accepts up to 1e14 microseconds, about 1157 days. The tighter limit on a scenario's duration is
// applied in document().
bool parse_time(const std::string &s, u64 &us)
{
        return parse_whole(s, time_units, 1e14, us);
}

// Indexes by the enumerator's value, so the names must stay in the enum's order, and `k` must be
// one of its enumerators because there is no range check.
const char *app_kind_name(app_kind k)
{
        static const char *const names[] = {"game", "chat", "web", "video", "bulk", "p2p", "call"};
        return names[(int)k];
}

// Returns an empty string on success and otherwise a message for the user. A JSON syntax error
// leaves `out` as it was, while a refusal leaves it partly filled, so callers should use it only
// after an empty result.
static std::string scenario_parse_with(const std::string &text, const std::string &file,
                                       scenario &out,
                                       std::function<bool(const std::string &, std::string &)> open)
{
        json_value doc;
        json_error err;
        if (!json_parse(text, doc, &err))
                return file + ":" + std::to_string(err.line) + ":" + std::to_string(err.column) +
                       ": not JSON: " + err.message;
        // Starting from a new scenario clears anything a previous read left behind; the reader
        // appends to its lists and doesn't reset them.
        out = scenario{};
        out.file = file;
        reader r{file, std::move(open)};
        r.src = &text;
        try {
                r.document(doc, out);
        } catch (const refusal &e) {
                return e.message;
        }
        // An absent name and an empty one are treated alike: "runs/home.json" becomes "home.json".
        if (out.name.empty()) {
                size_t slash = file.rfind('/');
                out.name = slash == std::string::npos ? file : file.substr(slash + 1);
        }
        return "";
}

std::string scenario_parse(const std::string &text, const std::string &file, scenario &out)
{
        // This name marks the scenario that lives in the program. Its "file" members are answered
        // from memory, and a name other than the one below fails as an unreadable file would.
        if (file == "<built-in household>") {
                return scenario_parse_with(text, file, out,
                                           [](const std::string &name, std::string &body) {
                                                   if (name != "household-policy.json")
                                                           return false;
                                                   body = demo_policy_text;
                                                   return true;
                                           });
        }
        // Names in "file" members are relative to the scenario's own directory, not the working
        // directory: "p.json" named in "runs/home.json" opens "runs/p.json". A name starting with
        // a slash is used as it stands. The lambda captures its own copy of `dir`.
        std::string dir = dirname_of(file);
        return scenario_parse_with(
            text, file, out, [dir](const std::string &name, std::string &body) {
                    return read_whole_file(name[0] == '/' ? name : dir + name, body);
            });
}

// Binary mode keeps the bytes exactly as stored, with no newline translation. An empty file counts
// as success and gives an empty string; false means that the file couldn't be opened.
bool read_whole_file(const std::string &file, std::string &out)
{
        std::ifstream in(file, std::ios::binary);
        if (!in)
                return false;
        std::ostringstream ss;
        ss << in.rdbuf();
        out = ss.str();
        return true;
}

// Uses the same convention as scenario_parse: an empty string means success. A file that can't be
// opened is reported with the system's reason and no line or column, and `out` isn't touched then.
std::string scenario_load(const std::string &file, scenario &out)
{
        std::string text;
        if (!read_whole_file(file, text))
                return file + ": cannot open: " + strerror(errno);
        return scenario_parse(text, file, out);
}

} // namespace sim
