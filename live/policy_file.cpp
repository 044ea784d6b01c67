/*
 * The policy file. Reading it must never hang zetd or grow it without
 * bound: the path is whatever the operator's file names, and a FIFO there
 * would block the main thread in open() (no control answers, no signals
 * read), while a link to a device would be read for ever. So the path is
 * looked at before it is opened, opened without blocking, looked at again
 * through the descriptor (what was opened is what counts), and read up to
 * one byte past what the device takes.
 */
#include "live/policy_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/vfs.h"
#include "policy/sandbox.h"

namespace live
{

namespace
{

std::string not_regular(const struct stat &st)
{
        const char *what = S_ISFIFO(st.st_mode)   ? "a FIFO"
                           : S_ISCHR(st.st_mode)  ? "a character device"
                           : S_ISBLK(st.st_mode)  ? "a block device"
                           : S_ISDIR(st.st_mode)  ? "a folder"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                                                  : "not a file";
        return std::string("is ") + what + ", not a regular file";
}

std::string too_large()
{
        return "is larger than the " + std::to_string(policy_max_bytes) +
               " bytes the control device takes";
}

} // namespace

std::string policy_read(const std::string &file, std::string &text)
{
        text.clear();
        struct stat st;
        if (stat(file.c_str(), &st) < 0)
                return std::string("cannot read it: ") + strerror(errno);
        if (!S_ISREG(st.st_mode))
                return not_regular(st);
        int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
                return std::string("cannot read it: ") + strerror(errno);
        if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
                std::string why = S_ISREG(st.st_mode)
                                      ? std::string("cannot read it: ") + strerror(errno)
                                      : not_regular(st);
                close(fd);
                return why;
        }
        if ((size_t)st.st_size > policy_max_bytes) {
                close(fd);
                return too_large();
        }
        /* One byte more than the device takes tells a file that grew since fstat. */
        text.resize(policy_max_bytes + 1);
        size_t got = 0;
        while (got < text.size()) {
                ssize_t n = read(fd, &text[got], text.size() - got);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n < 0) {
                        std::string why = std::string("cannot read it: ") + strerror(errno);
                        close(fd);
                        text.clear();
                        return why;
                }
                if (n == 0)
                        break;
                got += (size_t)n;
        }
        close(fd);
        text.resize(got);
        if (got > policy_max_bytes) {
                text.clear();
                return too_large();
        }
        return "";
}

wan_ids wan_ids_of(const std::vector<std::pair<std::string, u32>> &named)
{
        wan_ids w;
        std::string ids = "1";
        for (const auto &n : named) {
                w.mask |= n.second;
                ids += ", " + std::to_string(n.second);
        }
        w.name = "zetd's WANs (WAN id " + ids + ")";
        return w;
}

policy::verdict policy_apply(const std::string &text, const wan_ids &wans)
{
        policy::write_watch watch;
        long r = vfs_write_file("/dev/tbq", text);
        policy::verdict v = watch.judge(text, wans.mask, wans.name);
        if (r < 0 && !v.refused) {
                v.refused = true;
                v.why = std::string("the write failed: ") + kernel_strerror((int)r);
        }
        return v;
}

int policy_check_main(const std::string &file, const wan_ids &wans)
{
        std::string text;
        std::string why = policy_read(file, text);
        if (!why.empty()) {
                printf("%s: %s\n", file.c_str(), why.c_str());
                return 1;
        }
        policy::check_report rep = policy::check_document(text, wans.mask, wans.name);
        if (rep.v.refused)
                printf("%s\n", policy::verdict_text(rep.v, file).c_str());
        else
                printf("%s: the engine takes it\n%s", file.c_str(), rep.meaning.c_str());
        for (const std::string &w : rep.warnings)
                printf("warning: %s\n", w.c_str());
        return rep.v.refused ? 1 : 0;
}

} // namespace live
