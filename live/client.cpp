/*
 * The control socket's client end, for zetctl: kept apart from the
 * server so the client carries none of the kernel.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "live/control.h"

namespace live
{

bool control_address(const std::string &path, struct sockaddr_un &a, std::string &why)
{
        memset(&a, 0, sizeof(a));
        a.sun_family = AF_UNIX;
        // A path of exactly sizeof(sun_path) bytes is refused too, so the zeroed array keeps at
        // least one NUL after the copy.
        if (path.empty() || path.size() >= sizeof(a.sun_path)) {
                why = "control socket path too long: " + path;
                return false;
        }
        memcpy(a.sun_path, path.c_str(), path.size());
        return true;
}

// Returns the server's own status, or a negative errno value when no usable answer came; out is
// set only from a complete answer. The server runs only what precedes the first newline, so line
// must not contain one.
int control_request(const std::string &path, const std::string &line, std::string &out,
                    std::string &reason)
{
        struct sockaddr_un a;
        if (!control_address(path, a, reason))
                return -EINVAL;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
                // Saved first, as building the message or close() may change errno.
                int err = errno;
                reason = "cannot reach zetd at " + path + ": " + strerror(err);
                if (fd >= 0)
                        close(fd);
                return -err;
        }
        /* A policy that replaces the rules may wait for the engine to drain: allow for it. */
        struct timeval tv = {60, 0};
        // Bounds each recv, not the whole exchange; a timeout ends the read loop just as end of
        // stream does.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string req = line + "\n";
        size_t done = 0;
        while (done < req.size()) {
                // A server that has gone gives EPIPE here instead of a SIGPIPE that would end the
                // process.
                ssize_t n = send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
                if (n < 0) {
                        int err = errno;
                        reason = std::string("cannot send to zetd: ") + strerror(err);
                        close(fd);
                        return -err;
                }
                done += (size_t)n;
        }
        std::string all;
        char buf[65536];
        // The server closes after its reply, and only that marks where the reason ends.
        for (;;) {
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0)
                        break;
                all.append(buf, (size_t)n);
        }
        close(fd);
        int status;
        size_t len;
        size_t nl = all.find('\n');
        // "1 5\nhelloboom" has its newline at 3, leaving 13 - 3 - 1 = 9 bytes: five are out,
        // "hello", and the rest is the reason, "boom".
        if (nl == std::string::npos || sscanf(all.c_str(), "%d %zu", &status, &len) != 2 ||
            len > all.size() - nl - 1) {
                reason = "zetd gave no answer";
                return -EPROTO;
        }
        out = all.substr(nl + 1, len);
        reason = all.substr(nl + 1 + len);
        return status;
}

} // namespace live
