/*
 * zetctl: the router's shell commands, run by zetd.
 *
 *   zetctl [--control PATH] COMMAND [WORD]...   one command
 *   zetctl [--control PATH] 'COMMAND LINE'      one command given as one line
 *   zetctl [--control PATH]                     command lines from standard input
 *
 * Commands are the console's: echo [-n] WORDS > PATH, cat PATH, dmesg [-c];
 * and two of zetctl's own on the users' counters: stats [--json] and
 * top [--once] [-n FRAMES] [-d SECONDS] [--hosts N] (live/stats.h).
 * Words are quoted again for the daemon's shell, so
 *   zetctl echo '{"Operation": "FlushSingleRule"}' '>' /dev/tbq
 * writes the document as it stands. The exit status is the command's: 0,
 * 1 when it printed its error or the engine refused the document it wrote
 * (the engine's lines follow on standard error), 2 when the line could not
 * be run, 3 when zetd cannot be reached.
 */
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "live/control.h"
#include "live/stats.h"

namespace
{

/* One word as the daemon's shell reads it back: quoted where it must be. */
bool quote_word(const std::string &w, std::string &out)
{
        if (w == ">" || (!w.empty() && w.find_first_of(" \t'\"#>") == std::string::npos)) {
                out += w;
                return true;
        }
        char q = w.find('\'') == std::string::npos ? '\'' : '"';
        if (w.find(q) != std::string::npos)
                return false;
        out += q + w + q;
        return true;
}

int run(const std::string &path, const std::string &line)
{
        std::string out, reason;
        int status = live::control_request(path, line, out, reason);
        fwrite(out.data(), 1, out.size(), stdout);
        fflush(stdout);
        if (status < 0) {
                fprintf(stderr, "zetctl: %s\n", reason.c_str());
                return 3;
        }
        /* Each line of the reason on its own: a refusal brings the engine's lines with it. */
        for (size_t at = 0; !reason.empty() && at <= reason.size();) {
                size_t nl = reason.find('\n', at);
                if (nl == std::string::npos)
                        nl = reason.size();
                fprintf(stderr, "zetctl: %.*s\n", (int)(nl - at), reason.c_str() + at);
                at = nl + 1;
        }
        return status;
}

} // namespace

int main(int argc, char **argv)
{
        std::string path = "/run/zet/control";
        std::vector<std::string> words;
        for (int i = 1; i < argc; i++) {
                std::string a = argv[i];
                if (words.empty() && (a == "--help" || a == "-h")) {
                        printf(
                            "usage: zetctl [--control PATH] [COMMAND [WORD]... | 'COMMAND LINE']\n"
                            "       zetctl --version\n"
                            "commands: echo [-n] WORDS > PATH, cat PATH, dmesg [-c];\n"
                            "          stats [--json]: the users' counters;\n"
                            "          top [--once] [-n FRAMES] [-d SECONDS] [--hosts N]: their "
                            "rates;\n"
                            "without one, command lines are read from standard input\n"
                            "the operator's guide: docs/zetd.md (installed under "
                            "share/doc/zet/docs/)\n");
                        return 0;
                }
                if (words.empty() && a == "--version") {
                        printf("zetctl (zet) %s\n", ZET_PACKAGE_VERSION);
                        return 0;
                }
                if (words.empty() && a == "--control" && i + 1 < argc) {
                        path = argv[++i];
                        continue;
                }
                words.push_back(a);
        }
        if (!words.empty() && (words[0] == "top" || words[0] == "stats")) {
                std::vector<std::string> args(words.begin() + 1, words.end());
                return words[0] == "top" ? live::top_command(path, args)
                                         : live::stats_command(path, args);
        }
        /* A request is one line: a line end inside it would cut the command short. */
        for (const std::string &w : words)
                if (w.find('\n') != std::string::npos) {
                        fprintf(stderr, "zetctl: a word holds a line end, which a command cannot; "
                                        "give a document on one line (tr '\\n' ' ' <FILE)\n");
                        return 2;
                }
        if (words.size() == 1)
                return run(path, words[0]);
        if (!words.empty()) {
                std::string line = words[0];
                for (size_t i = 1; i < words.size(); i++) {
                        line += ' ';
                        if (!quote_word(words[i], line)) {
                                fprintf(stderr, "zetctl: a word holds both kinds of quote; give "
                                                "the whole line as one argument\n");
                                return 2;
                        }
                }
                return run(path, line);
        }
        int worst = 0;
        std::string line;
        while (std::getline(std::cin, line)) {
                size_t start = line.find_first_not_of(" \t");
                if (start == std::string::npos || line[start] == '#')
                        continue;
                int r = run(path, line);
                worst = r > worst ? r : worst;
        }
        return worst;
}
