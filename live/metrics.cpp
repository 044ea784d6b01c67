/*
 * zetd's metrics thread.
 *
 * The counters are read the way the page reads them (the processor held
 * only to copy them), then formatted and written here, so neither a slow
 * disk nor a slow scraper ever holds the processor or the control socket.
 * The HTTP side is as small as a scraper needs: one client at a time, a
 * request of at most 4 KiB read within 2 seconds, one answer, close.
 */
#include "live/metrics.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace live
{

namespace
{

// Filled by metrics_start before the thread exists and left alone while it runs, so the thread
// reads it without a lock; listen_fd and wake follow the same rule.
metrics_options options;
std::thread thread;
int listen_fd = -1;
int wake[2] = {-1, -1}; /* written once to stop the thread */

void say(const std::string &line)
{
        fprintf(stderr, "zetd: %s\n", line.c_str());
}

/* Sends all of buf within the socket's send timeout; false when the client is gone. */
bool send_all(int fd, const std::string &buf)
{
        size_t done = 0;
        while (done < buf.size()) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return; without
                // it SIGPIPE would by default end the whole process.
                ssize_t n = send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n <= 0)
                        return false;
                done += (size_t)n;
        }
        return true;
}

// Runs on the metrics thread, so a file write that falls due meanwhile waits until it returns. The
// caller closes fd on every path.
void serve_client(int fd)
{
        struct timeval tv = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        // The socket time-out bounds one recv only, so a client sending a byte at a time would
        // never trip it; this deadline bounds the sum. It is tested between reads, so a recv begun
        // just before it can add up to 2 more seconds.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos && req.find("\n\n") == std::string::npos) {
                // Tested before each read: a request holding 4096 bytes may still grow by one
                // buffer, to 5120.
                if (req.size() > 4096 || std::chrono::steady_clock::now() > deadline)
                        return;
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n <= 0)
                        return;
                req.append(buf, (size_t)n);
        }
        std::string line = req.substr(0, req.find_first_of("\r\n"));
        std::string status = "200 OK", body, type = "text/plain; version=0.0.4; charset=utf-8";
        if (line.rfind("GET ", 0) != 0) {
                status = "405 Method Not Allowed";
                body = "only GET\n";
        } else if (line.rfind("GET /metrics ", 0) != 0 && line != "GET /metrics") {
                status = "404 Not Found";
                body = "the metrics are at /metrics\n";
        } else {
                body = metrics_text();
        }
        if (status[0] != '2')
                type = "text/plain; charset=utf-8";
        send_all(fd, "HTTP/1.0 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

void write_now()
{
        std::string why;
        // Kept between calls and touched by the metrics thread alone. A success clears it, so the
        // same failure is logged again if it returns after a recovery.
        static std::string last_why;
        if (!metrics_write_file(options.file, metrics_text(), why)) {
                if (why != last_why) /* once per new reason, not every few seconds */
                        say(why);
                last_why = why;
        } else {
                last_why.clear();
        }
}

void metrics_main()
{
        using clk = std::chrono::steady_clock;
        // Due at once, so the file appears at start rather than one interval later.
        auto next = clk::now();
        for (;;) {
                if (!options.file.empty() && clk::now() >= next) {
                        write_now();
                        // Counted from the end of the write, so a slow disk delays later writes
                        // instead of making them pile up.
                        next = clk::now() + std::chrono::seconds(options.interval_s);
                }
                long ms = options.file.empty()
                              ? 60000
                              : (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                                    next - clk::now())
                                    .count();
                struct pollfd p[2] = {{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
                // Without a port only the pipe is polled. A negative wait would mean forever to
                // poll, so an overdue write gives 0. After EINTR both revents are still 0 and the
                // loop simply goes round.
                int r = poll(p, listen_fd >= 0 ? 2 : 1, ms > 0 ? (int)ms : 0);
                if (r < 0 && errno != EINTR)
                        return;
                // Looked at before the listening socket, so a stop is not held up by a client that
                // is waiting too.
                if (p[0].revents)
                        return;
                if (listen_fd >= 0 && (p[1].revents & POLLIN)) {
                        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                        if (fd >= 0) {
                                serve_client(fd);
                                close(fd);
                        }
                }
        }
}

// "/run/m.prom" gives "/run", "/m.prom" gives "/", and a bare "m.prom" gives ".".
std::string dir_of(const std::string &path)
{
        size_t slash = path.rfind('/');
        if (slash == std::string::npos)
                return ".";
        return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool metrics_write_file(const std::string &path, const std::string &text, std::string &why)
{
        /* A name of its own beside the file (not *.prom: the collector skips it until renamed). */
        std::string tmp = path + ".XXXXXX";
        // mkstemp fills in the X's in place, so tmp then holds the real name. Being in the same
        // folder keeps it on one file system, which rename needs.
        int fd = mkstemp(tmp.data());
        if (fd < 0) {
                why = "metrics: cannot write beside " + path + ": " + strerror(errno);
                return false;
        }
        // mkstemp creates the file as 0600, which a collector running as another user could not
        // read.
        bool ok = fchmod(fd, 0644) == 0;
        for (size_t done = 0; ok && done < text.size();) {
                ssize_t n = write(fd, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR)
                        continue;
                ok = n > 0;
                done += n > 0 ? (size_t)n : 0;
        }
        // Saved now because close and unlink below may overwrite errno before the message is made.
        int err = errno;
        // Some file systems report a failed write only at close, so the rename waits for its
        // result.
        if (close(fd) < 0 && ok) {
                ok = false;
                err = errno;
        }
        if (ok && rename(tmp.c_str(), path.c_str()) < 0) {
                ok = false;
                err = errno;
        }
        if (!ok) {
                unlink(tmp.c_str());
                why = "metrics: cannot write " + path + ": " + strerror(err);
        }
        return ok;
}

bool metrics_start(const metrics_options &opt, std::string &why)
{
        if (opt.file.empty() && !opt.port)
                return true;
        struct stat st;
        if (!opt.file.empty() &&
            (stat(dir_of(opt.file).c_str(), &st) < 0 || !S_ISDIR(st.st_mode))) {
                why = "metrics file " + opt.file + ": no folder " + dir_of(opt.file);
                return false;
        }
        if (opt.port) {
                listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                int one = 1;
                struct sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_port = htons((uint16_t)opt.port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (listen_fd < 0 ||
                    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
                    bind(listen_fd, (struct sockaddr *)&a, sizeof(a)) < 0 ||
                    listen(listen_fd, 8) < 0) {
                        why = "cannot serve metrics at 127.0.0.1:" + std::to_string(opt.port) +
                              ": " + strerror(errno);
                        if (listen_fd >= 0)
                                close(listen_fd);
                        listen_fd = -1;
                        return false;
                }
        }
        if (pipe2(wake, O_CLOEXEC) < 0) {
                why = std::string("cannot start the metrics: ") + strerror(errno);
                if (listen_fd >= 0)
                        close(listen_fd);
                listen_fd = -1;
                return false;
        }
        options = opt;
        // An interval of 0 would leave every write already due, and the loop would spin without
        // waiting.
        if (options.interval_s == 0)
                options.interval_s = 1;
        // Last, since the thread uses the options, the socket and the pipe from its first turn.
        thread = std::thread(metrics_main);
        return true;
}

void metrics_stop()
{
        // True when nothing was started or the thread was already joined, so a second call does
        // nothing.
        if (!thread.joinable())
                return;
        char c = 1;
        (void)!write(wake[1], &c, 1);
        // The descriptors are closed only after this, as the thread may still be polling them. It
        // can wait for a client being served, and no write can recreate the file removed below.
        thread.join();
        close(wake[0]);
        close(wake[1]);
        wake[0] = wake[1] = -1;
        if (listen_fd >= 0)
                close(listen_fd);
        listen_fd = -1;
        if (!options.file.empty())
                unlink(options.file.c_str());
}

} // namespace live
