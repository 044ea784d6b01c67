/*
 * The file commands of the router's shell. Each runs against the kernel
 * through the same file operations user space uses: open, write or read,
 * close.
 */
#include "shell/command.h"

#include <ostream>

#include "kernel/printk.h"
#include "kernel/types.h"
#include "kernel/vfs.h"

namespace shell
{

// Quoted and bare pieces that touch form one word, so a'b c'd gives "ab cd", marked as quoted.
// Backslash has no special meaning.
std::vector<word> split_quoted_words(const std::string &s)
{
        std::vector<word> words;
        word cur{"", false};
        bool in_word = false;
        for (size_t i = 0; i < s.size(); i++) {
                char c = s[i];
                if (c == '\'' || c == '"') {
                        size_t end = s.find(c, i + 1);
                        if (end == std::string::npos)
                                throw line_error{"unterminated quote"};
                        cur.text.append(s, i + 1, end - i - 1);
                        cur.quoted = true;
                        // Set even when nothing stands between the quotes, so that '' yields an
                        // empty word instead of vanishing.
                        in_word = true;
                        // Jumps to the closing quote; the loop's own step then moves past it.
                        i = end;
                } else if (c == ' ' || c == '\t') {
                        // Only a word in progress is stored, so runs of blanks and leading blanks
                        // make no empty words.
                        if (in_word)
                                words.push_back(cur);
                        cur = word{"", false};
                        in_word = false;
                } else {
                        cur.text += c;
                        in_word = true;
                }
        }
        if (in_word)
                words.push_back(cur);
        return words;
}

std::vector<std::string> split_words(const std::string &s)
{
        std::vector<std::string> words;
        for (word &w : split_quoted_words(s))
                words.push_back(std::move(w.text));
        return words;
}

namespace
{

/*
 * Walks s and calls at(i) for every character outside 'single' or
 * "double" quotes, until at returns true; returns that position, or npos.
 */
template <typename F>
size_t find_unquoted(const std::string &s, F at)
{
        // Holds the quote that is open, or 0. Only the same character closes it, so an apostrophe
        // inside double quotes is plain text. A quote left open hides the rest of the string
        // without an error here; splitting into words is what reports it.
        char quote = 0;
        for (size_t i = 0; i < s.size(); i++) {
                char c = s[i];
                if (quote) {
                        if (c == quote)
                                quote = 0;
                } else if (c == '\'' || c == '"') {
                        quote = c;
                } else if (at(i)) {
                        return i;
                }
        }
        return std::string::npos;
}

/* The position of the last '>' outside quotes, or npos. */
size_t find_redirect(const std::string &s)
{
        size_t pos = std::string::npos;
        // The callback returns false throughout so that the walk reaches the end and the last
        // match stays in pos. In "a > b > c" the path is therefore c and the text "a > b".
        find_unquoted(s, [&](size_t i) {
                if (s[i] == '>')
                        pos = i;
                return false;
        });
        return pos;
}

outcome cmd_echo(const std::string &args, std::ostream &out)
{
        std::string path, text;
        // Throws on a malformed line before anything is written.
        echo_parts(args, path, text);
        long r = vfs_write_file(path, text);
        if (r < 0) {
                out << "echo: write error: " << kernel_strerror((int)r) << "\n";
                return outcome::failed;
        }
        return outcome::done;
}

outcome cmd_cat(const std::vector<std::string> &words, std::ostream &out)
{
        // The command itself is word 0, so one path makes two words.
        if (words.size() != 2)
                throw line_error{"cat takes one path"};
        std::string text;
        int r = vfs_read_file(words[1], text);
        if (r < 0) {
                out << "cat: " << words[1] << ": " << kernel_strerror(r) << "\n";
                return outcome::failed;
        }
        out << text;
        return outcome::done;
}

outcome cmd_dmesg(const std::vector<std::string> &words, std::ostream &out)
{
        bool clear = words.size() == 2 && words[1] == "-c";
        if (words.size() > 2 || (words.size() == 2 && !clear))
                throw line_error{"dmesg takes only -c"};
        // Printed before the clearing, so that -c still shows what it removes.
        out << kernel_log_text();
        if (clear)
                kernel_log_clear();
        return outcome::done;
}

} // namespace

// Splits the line at the redirect: -n "a  b" c > /dev/tbq gives the path /dev/tbq and the text "a
// b c". The checks that throw come before the first assignment, so a bad line leaves both outputs
// untouched.
void echo_parts(const std::string &args, std::string &path, std::string &text)
{
        size_t gt = find_redirect(args);
        if (gt == std::string::npos)
                throw line_error{"echo needs '> PATH'"};
        std::vector<std::string> target = split_words(args.substr(gt + 1));
        if (target.size() != 1)
                throw line_error{"echo needs one path after '>'"};
        std::vector<std::string> words = split_words(args.substr(0, gt));
        bool newline = true;
        // Only the first word is an option, so a second -n is text. Quotes are already gone here,
        // so a quoted -n counts too.
        if (!words.empty() && words[0] == "-n") {
                newline = false;
                words.erase(words.begin());
        }
        text.clear();
        // Words are joined by a single space however far apart they stood; only quoted blanks
        // survive as written.
        for (size_t i = 0; i < words.size(); i++)
                text += (i ? " " : "") + words[i];
        if (newline)
                text += "\n";
        path = target[0];
}

// A '#' opens a comment only at the start or after a blank, so the one in a#b stays part of the
// word.
size_t find_comment(const std::string &s)
{
        return find_unquoted(s, [&s](size_t i) {
                return s[i] == '#' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t');
        });
}

// Returns false for a blank or comment line and leaves cmd and rest as they were. Only the one
// blank after the command is dropped, and quotes stay in rest for later parsing.
bool split_command(const std::string &line, std::string &cmd, std::string &rest)
{
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
                return false;
        std::string body = line.substr(start);
        size_t sp = body.find_first_of(" \t");
        cmd = body.substr(0, sp);
        rest = sp == std::string::npos ? "" : body.substr(sp + 1);
        return true;
}

outcome run_file_command(const std::string &cmd, const std::string &rest, std::ostream &out)
{
        // echo gets its arguments unsplit, because it must still tell a quoted '>' from the
        // redirect.
        if (cmd == "echo")
                return cmd_echo(rest, out);
        if (cmd != "cat" && cmd != "dmesg")
                return outcome::not_mine;
        std::string args = rest;
        // The comment is cut before the split, so an apostrophe in it is not taken for an
        // unterminated quote.
        size_t hash = find_comment(args);
        if (hash != std::string::npos)
                args.resize(hash);
        std::vector<std::string> words = split_words(args);
        // Puts the command back as word 0, which the word counts in cmd_cat and cmd_dmesg rely on.
        words.insert(words.begin(), cmd);
        return cmd == "cat" ? cmd_cat(words, out) : cmd_dmesg(words, out);
}

} // namespace shell
