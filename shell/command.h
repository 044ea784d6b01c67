/*
 * The router's shell, as far as the hosts share it: the words of a command
 * line and the three commands that reach the kernel through its files,
 * `echo … > PATH`, `cat PATH` and `dmesg [-c]`. The simulator's console
 * and the live daemon's control socket both run them here, so a command
 * prints the same text whichever host runs it.
 */
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace shell
{

/* A line that cannot be run; the host prints the reason its own way. */
struct line_error {
        std::string reason;
};

/* A shell word, and whether any of it was quoted. */
struct word {
        std::string text;
        bool quoted;
};

/* Splits shell words: 'single' and "double" quotes group verbatim. */
std::vector<word> split_quoted_words(const std::string &s);
std::vector<std::string> split_words(const std::string &s);
/* Where a comment starts: a '#' after white space, outside quotes; npos if none. */
size_t find_comment(const std::string &s);

/* What a file command did. */
enum class outcome {
        not_mine, /* not echo, cat or dmesg: the host's own command */
        done,
        failed, /* it ran and printed its error, as the shell's command exits 1 */
};

/*
 * Runs `cmd` with the rest of its line (`rest`, comment and all: echo
 * takes '#' as a word, the others end at it). Output goes to `out`;
 * line_error for a line the command cannot take.
 */
outcome run_file_command(const std::string &cmd, const std::string &rest, std::ostream &out);

/* What `echo ARGS` writes where: the path after '>' and the text; line_error if none. */
void echo_parts(const std::string &args, std::string &path, std::string &text);

/* A line's command word and the rest, leading blanks gone; false for a blank or comment line. */
bool split_command(const std::string &line, std::string &cmd, std::string &rest);

} // namespace shell
