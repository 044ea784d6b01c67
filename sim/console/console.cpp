/*
 * The console's commands: the shell's file commands (echo, cat, dmesg) and
 * the simulator's own, which declare hosts and connections, send traffic
 * and move time.
 */
#include "sim/console/console.h"

#include <cctype>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <sstream>
#include <vector>

#include "kernel/misc.h"
#include "kernel/sched.h"
#include "kernel/skbuff.h"
#include "kernel/types.h"
#include "shell/command.h"
#include "sim/world/sim.h"
#include "sim/world/world.h"

namespace sim
{

namespace
{

using shell::line_error;
using shell::split_quoted_words;
using shell::split_words;
using shell::word;

// Reads send's length and count, and the arguments of tick and signal. The digit test on the first
// character turns away what strtoul would accept by itself: leading blanks, '+' and '-'. Its cast
// is needed because isdigit is undefined for negative char values. A nonzero *end means trailing
// text, as in 12x.
u32 parse_count(const std::string &word)
{
        char *end;
        unsigned long v = strtoul(word.c_str(), &end, 10);
        if (word.empty() || !isdigit((unsigned char)word[0]) || *end || v > 0xffffffffUL)
                throw line_error{"not a number: " + word};
        return (u32)v;
}

/* A number no larger than `max`, decimal or 0x hexadecimal. */
u32 parse_number(const std::string &word, u32 max, const char *what)
{
        char *end;
        // Base 0 makes strtoul honour the 0x prefix, so port 0x1f90 is 8080.
        unsigned long v = strtoul(word.c_str(), &end, 0);
        if (word.empty() || !isdigit((unsigned char)word[0]) || *end || v > max)
                throw line_error{std::string("bad ") + what + ": " + word};
        return (u32)v;
}

/* a.b.c.d, each part 0 to 255; network byte order. */
u32 parse_ip(const std::string &word)
{
        u32 parts[4];
        size_t pos = 0;
        for (int i = 0; i < 4; i++) {
                // The first three parts end at a '.', the fourth at the end of the word. A fifth
                // part therefore leaves a '.' inside the fourth, which fails the digit test, and a
                // missing part makes find return npos.
                size_t end = i < 3 ? word.find('.', pos) : word.size();
                std::string part = word.substr(pos, end == std::string::npos ? end : end - pos);
                if (end == std::string::npos || part.empty() || part.size() > 3 ||
                    part.find_first_not_of("0123456789") != std::string::npos ||
                    std::stoul(part) > 255)
                        throw line_error{"bad address: " + word};
                // One to three digits are left by now, so stoul cannot throw. The condition above
                // relies on its order for the same reason: empty and non-digit parts must be
                // caught before its own stoul runs.
                parts[i] = (u32)std::stoul(part);
                pos = end + 1;
        }
        return htonl(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
}

/* Six two-digit hexadecimal bytes separated by ':'. */
void parse_mac(const std::string &word, u8 mac[6])
{
        // Six digit pairs and five separators make 17; the size is tested first, so mac_pton sees
        // only words of that length.
        if (word.size() != 17 || !mac_pton(word.c_str(), mac))
                throw line_error{"bad MAC address: " + word};
}

/* tcp, udp, icmp, gre or a protocol number. */
u8 parse_proto(const std::string &word)
{
        static const struct {
                const char *name;
                u8 number;
        } names[] = {{"tcp", IPPROTO_TCP},
                     {"udp", IPPROTO_UDP},
                     {"icmp", IPPROTO_ICMP},
                     {"gre", IPPROTO_GRE}};
        // Names must match exactly, in lower case. Other words go to parse_number, so an unknown
        // name is reported as a bad protocol.
        for (const auto &n : names)
                if (word == n.name)
                        return n.number;
        return (u8)parse_number(word, 255, "protocol");
}

// Turns each pair of digits into a byte, high digit first: 4f gives 4 and 15, hence 0x4f. The
// even-length test keeps word[i + 1] in range, and a negative result from hex_to_bin marks a
// character that is not hex. An empty word gives an empty payload.
std::vector<u8> parse_hex(const std::string &word)
{
        if (word.size() % 2)
                throw line_error{"bad payload: odd number of hex digits"};
        std::vector<u8> out;
        for (size_t i = 0; i < word.size(); i += 2) {
                int hi = hex_to_bin((unsigned char)word[i]),
                    lo = hex_to_bin((unsigned char)word[i + 1]);
                if (hi < 0 || lo < 0)
                        throw line_error{"bad payload: not hex: " + word};
                out.push_back((u8)(hi << 4 | lo));
        }
        return out;
}

// Runs single lines for console_run. The world functions that add hosts and connections or send
// traffic report through a string: empty means success, other text is thrown as line_error and
// printed with the line number. insmod and rmmod instead write their error to out and set failed.
struct console {
        std::ostream &out;
        // Stays set once a line has failed; console_run turns it into the result.
        bool failed = false;

        void cmd_insmod()
        {
                int r = insmod();
                if (r) {
                        out << "insmod: ERROR: could not insert module zet: " << kernel_strerror(r)
                            << "\n";
                        failed = true;
                }
        }

        void cmd_rmmod()
        {
                if (rmmod()) {
                        out << "rmmod: ERROR: Module zet is not currently loaded\n";
                        failed = true;
                }
        }

        void cmd_host(const std::vector<std::string> &words)
        {
                if (words.size() != 4)
                        throw line_error{"usage: host NAME IP MAC"};
                u8 mac[6];
                // Both addresses are parsed before the world is touched, so a bad one throws with
                // no host added.
                u32 ip = parse_ip(words[2]);
                parse_mac(words[3], mac);
                std::string err = world_add_host(words[1], ip, mac);
                if (!err.empty())
                        throw line_error{err};
        }

        void cmd_conn(const std::vector<std::string> &words)
        {
                // The counts include the command name: six words without a mask, eight with one.
                // Seven, such as wan with no value, gets the usage text.
                if (!(words.size() == 6 || (words.size() == 8 && words[6] == "wan")))
                        throw line_error{
                            "usage: conn NAME HOST PROTO LPORT RADDR:RPORT [wan MASK]"};
                u8 proto = parse_proto(words[3]);
                u16 lport = (u16)parse_number(words[4], 0xffff, "port");
                size_t colon = words[5].rfind(':');
                if (colon == std::string::npos)
                        throw line_error{"bad remote: " + words[5] + " (RADDR:RPORT)"};
                u32 raddr = parse_ip(words[5].substr(0, colon));
                u16 rport = (u16)parse_number(words[5].substr(colon + 1), 0xffff, "port");
                // Without wan the mask is 1. The upper bound keeps the top bit of the u32 clear.
                u32 mask = words.size() == 8 ? parse_number(words[7], 0x7fffffff, "WAN mask") : 1;
                std::string err =
                    world_add_conn(words[1], words[2], proto, lport, raddr, rport, mask);
                if (!err.empty())
                        throw line_error{err};
        }

        // Takes word values because the payload's meaning depends on whether it was quoted. Three
        // fixed arguments come first, then option pairs in either order. Everything is parsed
        // before world_send is called, so a bad option sends nothing.
        void cmd_send(const std::vector<word> &words)
        {
                if (words.size() < 4)
                        throw line_error{
                            "usage: send CONN up|down LEN [count N] [payload HEX|'TEXT']"};
                world_conn *c = world_find_conn(words[1].text);
                if (!c)
                        throw line_error{"unknown connection: " + words[1].text};
                world_dir dir;
                if (words[2].text == "up")
                        dir = WORLD_UP;
                else if (words[2].text == "down")
                        dir = WORLD_DOWN;
                else
                        throw line_error{"direction must be up or down: " + words[2].text};
                u32 len = parse_count(words[3].text);
                u32 count = 1;
                std::vector<u8> payload;
                // Separate flags, because the values cannot tell: count 1 equals the default, and
                // a payload may be empty.
                bool have_count = false, have_payload = false;
                // Steps over a name and its value together. In send c up 100 count 3, count is at
                // index 4 and its value at 5; with the 3 left off, i + 1 equals the size and the
                // line is refused before words[i + 1] is read.
                for (size_t i = 4; i < words.size(); i += 2) {
                        if (i + 1 >= words.size())
                                throw line_error{words[i].text + " needs a value"};
                        const word &value = words[i + 1];
                        if ((words[i].text == "count" && have_count) ||
                            (words[i].text == "payload" && have_payload))
                                throw line_error{words[i].text + " given twice"};
                        if (words[i].text == "count") {
                                count = parse_count(value.text);
                                have_count = true;
                        } else if (words[i].text == "payload") {
                                // Quoted means literal characters, unquoted means hex: '4142' is
                                // four bytes, the digits themselves, while 4142 is two, 0x41 and
                                // 0x42.
                                payload = value.quoted ? std::vector<u8>(value.text.begin(),
                                                                         value.text.end())
                                                       : parse_hex(value.text);
                                have_payload = true;
                        } else {
                                throw line_error{"unexpected: " + words[i].text};
                        }
                }
                std::string err = world_send(*c, dir, len, count, payload);
                if (!err.empty())
                        throw line_error{err};
        }

        void cmd_stats(const std::vector<std::string> &words)
        {
                if (words.size() > 2)
                        throw line_error{"usage: stats [CONN]"};
                const world_conn *only = nullptr;
                if (words.size() == 2) {
                        only = world_find_conn(words[1]);
                        // Refused here because passing null on would look the same as stats with
                        // no name.
                        if (!only)
                                throw line_error{"unknown connection: " + words[1]};
                }
                world_print_stats(out, only);
        }

        void run_line(const std::string &line)
        {
                std::string cmd, rest;
                if (!shell::split_command(line, cmd, rest))
                        return;
                // File commands are tried first, with rest still uncut so that a '#' after echo is
                // kept. Only not_mine lets the line go on to the simulator's own commands.
                shell::outcome done = shell::run_file_command(cmd, rest, out);
                if (done == shell::outcome::failed)
                        failed = true;
                if (done != shell::outcome::not_mine)
                        return;
                /* Outside echo, '#' after white space starts a comment. */
                size_t hash = shell::find_comment(rest);
                if (hash != std::string::npos)
                        rest.resize(hash);
                // send is split separately because split_words returns plain strings, which would
                // lose the quoted flag cmd_send needs.
                if (cmd == "send") {
                        std::vector<word> qwords = split_quoted_words(rest);
                        qwords.insert(qwords.begin(), word{cmd, false});
                        cmd_send(qwords);
                        return;
                }
                std::vector<std::string> words = split_words(rest);
                // With the name at index 0, size 2 means one argument. insmod, rmmod, tick and
                // signal with a wrong count fall through to "cannot run"; host, conn and stats
                // check their own counts and answer with usage text.
                words.insert(words.begin(), cmd);
                if (cmd == "insmod" && words.size() == 1)
                        cmd_insmod();
                else if (cmd == "rmmod" && words.size() == 1)
                        cmd_rmmod();
                else if (cmd == "tick" && words.size() == 2)
                        advance(parse_count(words[1]));
                else if (cmd == "signal" && words.size() <= 2)
                        kernel_signal_after(words.size() == 2 ? parse_count(words[1]) : 0);
                else if (cmd == "host")
                        cmd_host(words);
                else if (cmd == "conn")
                        cmd_conn(words);
                else if (cmd == "stats")
                        cmd_stats(words);
                else
                        throw line_error{"cannot run: " +
                                         line.substr(line.find_first_not_of(" \t"))};
        }
};

} // namespace

// Keeps one console for the whole input and goes on after a bad line, so a single run reports each
// malformed line by number. Only line_error is caught; other exceptions leave the function.
// Returns 1 if a line failed, else 0, which is also the result for empty input.
int console_run(std::istream &in, std::ostream &out, std::ostream &err)
{
        console c{out};
        std::string line;
        unsigned n = 0;
        while (std::getline(in, line)) {
                n++;
                // A script with CRLF line ends would otherwise carry '\r' into its last word and
                // fail tests such as the trailing-text check in parse_count.
                if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                try {
                        c.run_line(line);
                } catch (const line_error &e) {
                        // Pushes out what earlier commands printed, so the error follows it when
                        // both streams share a terminal.
                        out.flush();
                        err << "zetsim: line " << n << ": " << e.reason << "\n";
                        c.failed = true;
                }
        }
        out.flush();
        return c.failed ? 1 : 0;
}

} // namespace sim
