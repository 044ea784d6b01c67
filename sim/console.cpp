/*
 * The console's commands. Each runs against the simulated kernel through
 * the same file operations user space uses: open, write or read, close.
 */
#include "sim/console.h"

#include <cstdlib>
#include <istream>
#include <ostream>
#include <sstream>
#include <vector>

#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/types.h"
#include "kernel/vfs.h"
#include "sim/sim.h"

namespace sim
{

const char *const console_demo_script = R"(# zet on the simulated router: load, look around, unload.
insmod
cat /sys/module/zet/tbq
cat /sys/module/zet/parameters/version
cat /sys/module/zet/parameters/backlog_packets
cat /sys/module/zet/parameters/tbq_disable_timeout
cat /sys/module/zet/parameters/tbq_latency_shift
cat /sys/module/zet/parameters/tbq_max_backlog_packets
cat /proc/zet/version
cat /proc/zet/status
cat /proc/zet/wanid
tick 100
rmmod
dmesg
)";

namespace
{

/* A line failed; the reason is printed by the caller. */
struct line_error {
        std::string reason;
};

/* Splits shell words: 'single' and "double" quotes group verbatim. */
std::vector<std::string> split_words(const std::string &s)
{
        std::vector<std::string> words;
        std::string cur;
        // Kept apart from cur being empty, so that '' yields an empty word while a run of blanks
        // yields none.
        bool in_word = false;
        for (size_t i = 0; i < s.size(); i++) {
                char c = s[i];
                if (c == '\'' || c == '"') {
                        size_t end = s.find(c, i + 1);
                        if (end == std::string::npos)
                                throw line_error{"unterminated quote"};
                        // Adds to cur instead of starting a word, so pieces that touch join: a"b
                        // c"d becomes the one word ab cd.
                        cur.append(s, i + 1, end - i - 1);
                        in_word = true;
                        // Resumes at the closing quote; the loop's i++ then steps past it, so it
                        // is not taken for a new opening quote.
                        i = end;
                } else if (c == ' ' || c == '\t') {
                        if (in_word)
                                words.push_back(cur);
                        cur.clear();
                        in_word = false;
                } else {
                        cur += c;
                        in_word = true;
                }
        }
        if (in_word)
                words.push_back(cur);
        return words;
}

/* The position of the last '>' outside quotes, or npos. */
size_t find_redirect(const std::string &s)
{
        size_t pos = std::string::npos;
        char quote = 0;
        for (size_t i = 0; i < s.size(); i++) {
                char c = s[i];
                // Inside quotes only the same quote character matters, so in 'a > b' > /p the
                // second '>' is the one found. A quote that never closes hides each '>' after it.
                if (quote) {
                        if (c == quote)
                                quote = 0;
                } else if (c == '\'' || c == '"') {
                        quote = c;
                } else if (c == '>') {
                        pos = i;
                }
        }
        return pos;
}

// strtoul stops at the first character it cannot use, so a nonzero *end catches trailing text such
// as 12x. The empty word needs its own test: end then points at the terminator and the value is 0,
// so tick '' would pass as tick 0.
u32 parse_count(const std::string &word)
{
        char *end;
        unsigned long v = strtoul(word.c_str(), &end, 10);
        if (word.empty() || *end || v > 0xffffffffUL)
                throw line_error{"not a number: " + word};
        return (u32)v;
}

// Runs single lines for console_run. A command can fail in two ways: when the operation itself
// fails, it prints to out and sets failed; when the line is malformed, it throws line_error, which
// console_run reports on err. Neither stops the script.
struct console {
        std::ostream &out;
        // Not reset between lines, so one failure decides the result of the run even if later
        // lines succeed.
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

        // Works on the raw text after the command name, since the redirect must be found before
        // quotes are removed. For -n 500 > /p the '>' is at index 7: the right side gives the
        // path, the left gives -n and 500, and the text written is 500 with no newline.
        void cmd_echo(const std::string &args)
        {
                size_t gt = find_redirect(args);
                if (gt == std::string::npos)
                        throw line_error{"echo needs '> PATH'"};
                std::vector<std::string> target = split_words(args.substr(gt + 1));
                if (target.size() != 1)
                        throw line_error{"echo needs one path after '>'"};
                std::vector<std::string> words = split_words(args.substr(0, gt));
                bool newline = true;
                if (!words.empty() && words[0] == "-n") {
                        newline = false;
                        words.erase(words.begin());
                }
                std::string text;
                // Rejoins with single spaces, so runs of blanks survive only inside quotes. With
                // no words the text is a lone newline, or empty after -n.
                for (size_t i = 0; i < words.size(); i++)
                        text += (i ? " " : "") + words[i];
                if (newline)
                        text += "\n";
                long r = vfs_write_file(target[0], text);
                if (r < 0) {
                        out << "echo: write error: " << kernel_strerror((int)r) << "\n";
                        failed = true;
                }
        }

        void cmd_cat(const std::vector<std::string> &words)
        {
                if (words.size() != 2)
                        throw line_error{"cat takes one path"};
                std::string text;
                int r = vfs_read_file(words[1], text);
                if (r < 0) {
                        out << "cat: " << words[1] << ": " << kernel_strerror(r) << "\n";
                        failed = true;
                        return;
                }
                out << text;
        }

        void cmd_dmesg(const std::vector<std::string> &words)
        {
                bool clear = words.size() == 2 && words[1] == "-c";
                if (words.size() > 2 || (words.size() == 2 && !clear))
                        throw line_error{"dmesg takes only -c"};
                // Printed before the clear, so dmesg -c shows the messages it is about to drop.
                out << kernel_log_text();
                if (clear)
                        kernel_log_clear();
        }

        void run_line(const std::string &line)
        {
                size_t start = line.find_first_not_of(" \t");
                if (start == std::string::npos || line[start] == '#')
                        return;
                std::string body = line.substr(start);
                size_t sp = body.find_first_of(" \t");
                std::string cmd = body.substr(0, sp);
                std::string rest = sp == std::string::npos ? "" : body.substr(sp + 1);
                // echo leaves here with rest uncut: it needs quotes and '>' in place, and a '#' in
                // its arguments is data.
                if (cmd == "echo") {
                        cmd_echo(rest);
                        return;
                }
                /* Outside echo, '#' after white space starts a comment. */
                size_t hash = rest.find(" #");
                if (hash != std::string::npos)
                        rest.resize(hash);
                std::vector<std::string> words = split_words(rest);
                // Puts the name back at index 0, so the size tests below count it: 2 means one
                // argument. insmod with an argument matches no branch and ends as "cannot run".
                words.insert(words.begin(), cmd);
                if (cmd == "insmod" && words.size() == 1)
                        cmd_insmod();
                else if (cmd == "rmmod" && words.size() == 1)
                        cmd_rmmod();
                else if (cmd == "cat")
                        cmd_cat(words);
                else if (cmd == "dmesg")
                        cmd_dmesg(words);
                else if (cmd == "tick" && words.size() == 2)
                        advance(parse_count(words[1]));
                else if (cmd == "signal" && words.size() <= 2)
                        kernel_signal_after(words.size() == 2 ? parse_count(words[1]) : 0);
                else
                        throw line_error{"cannot run: " + body};
        }
};

} // namespace

// Uses one console for the whole input, so failures add up: the result is 1 if a line failed, else
// 0. Blank and comment lines are counted in n too, which keeps reported numbers equal to positions
// in the script.
int console_run(std::istream &in, std::ostream &out, std::ostream &err)
{
        console c{out};
        std::string line;
        unsigned n = 0;
        while (std::getline(in, line)) {
                n++;
                // getline removes only the '\n'; without this, a script with CRLF line ends would
                // leave '\r' on the last word.
                if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                try {
                        c.run_line(line);
                } catch (const line_error &e) {
                        // Flushed first so that earlier output appears before the error when both
                        // streams reach the same terminal.
                        out.flush();
                        err << "zetsim: line " << n << ": " << e.reason << "\n";
                        c.failed = true;
                }
        }
        out.flush();
        return c.failed ? 1 : 0;
}

} // namespace sim
