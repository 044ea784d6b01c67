/*
 * The control socket, both ends.
 *
 * The server runs in process context on the daemon's main thread: a
 * command may sleep (a policy that replaces the rules waits for the
 * engine to drain), and commands run one at a time, in the order their
 * lines complete, as the router's shell would run them. Clients are read
 * and written without blocking, so one that stalls or goes away mid-line
 * holds up nobody: a line is run only once its '\n' has come, and its
 * reply goes out as the client takes it, from the same loop. What one
 * client can cost the main thread is bounded in time: a few seconds to
 * send its line, a few more to take its reply, and then it is dropped.
 */
#include "live/control.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "policy/lint.h"
#include "policy/verdict.h"
#include "shell/command.h"

namespace live
{

namespace
{

/* The largest document the device takes, 262,144 bytes, with room for the command around it. */
constexpr size_t line_max = 262144 + 65536;
constexpr int idle_ms = 5000;  /* from connecting to the end of its line */
constexpr int reply_ms = 5000; /* from its line's run to the end of its reply */
constexpr unsigned clients_max = 16;

using clock_type = std::chrono::steady_clock;

struct client {
        int fd = -1;
        std::string in;
        clock_type::time_point since; /* connected; once `replied`, the line ran */
        bool replied = false;         /* the reply is in `out`; nothing more is read */
        std::string out;
        size_t sent = 0; /* bytes of `out` the socket took */
};

client client_new(int fd)
{
        client c;
        c.fd = fd;
        c.since = clock_type::now();
        return c;
}

/* Sends what the socket takes now; true while some of `out` is left. */
bool client_write(client &c)
{
        while (c.sent < c.out.size()) {
                ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0)
                        return errno == EAGAIN || errno == EINTR;
                c.sent += (size_t)n;
        }
        return false;
}

/* The reply is all that is left for the client; true while it is not all sent. */
bool client_reply(client &c, const std::string &reply)
{
        c.replied = true;
        c.out = reply;
        c.since = clock_type::now();
        c.in.clear();
        return client_write(c);
}

std::string reply(int status, const std::string &out, const std::string &reason)
{
        return std::to_string(status) + " " + std::to_string(out.size()) + "\n" + out + reason;
}

} // namespace

struct control_server {
        int fd;
        std::string path;
        std::vector<client> clients;
};

namespace
{

u32 judged_wans = 1;
std::string judged_wans_name = "zetd's WANs (WAN id 1)";

/*
 * A document echoed to the control device: the device takes every write,
 * so the command's status comes from the engine's verdict. A refusal
 * makes it fail (status 1) with the engine's lines of that write, and the
 * policy's warnings come with it either way; the output stays the
 * console's.
 */
void judge_echo(const std::string &path, const std::string &text, policy::write_watch &watch,
                int &status, std::string &reason)
{
        policy::verdict v = watch.judge(text, judged_wans, judged_wans_name);
        if (v.refused && status == 0) {
                status = 1;
                reason = policy::verdict_text(v, path);
        }
        for (const std::string &w : policy::lint(text))
                reason += (reason.empty() ? "" : "\n") + ("warning: " + w);
}

} // namespace

void control_set_wan_ids(u32 mask, const std::string &name)
{
        judged_wans = mask;
        judged_wans_name = name;
}

std::string control_run(const std::string &line, int &status, std::string &reason)
{
        std::ostringstream out;
        status = 0;
        reason.clear();
        try {
                std::string cmd, rest, path, text;
                if (shell::split_command(line, cmd, rest)) {
                        bool document = false;
                        if (cmd == "echo") {
                                shell::echo_parts(rest, path, text);
                                document = policy::is_document_path(path);
                        }
                        std::optional<policy::write_watch> watch;
                        if (document)
                                watch.emplace();
                        shell::outcome o = shell::run_file_command(cmd, rest, out);
                        if (o == shell::outcome::failed)
                                status = 1;
                        if (watch)
                                judge_echo(path, text, *watch, status, reason);
                        if (o == shell::outcome::not_mine) {
                                status = 2;
                                reason =
                                    "cannot run: " + line.substr(line.find_first_not_of(" \t"));
                        }
                }
        } catch (const shell::line_error &e) {
                status = 2;
                reason = e.reason;
        }
        return out.str();
}

bool control_listen(const std::string &path, control_server **out, std::string &why)
{
        struct sockaddr_un a;
        if (!control_address(path, a, why))
                return false;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) {
                std::string dir = path.substr(0, slash);
                struct stat ds;
                if (lstat(dir.c_str(), &ds) < 0 && mkdir(dir.c_str(), 0700) < 0) {
                        why = "cannot make " + dir + ": " + strerror(errno);
                        return false;
                }
        }
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
                if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
                        why = path + " exists and is not a zetd control socket";
                        return false;
                }
                /* A socket that still answers belongs to a zetd that runs. */
                int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                bool live = probe >= 0 && connect(probe, (struct sockaddr *)&a, sizeof(a)) == 0;
                if (probe >= 0)
                        close(probe);
                if (live) {
                        why = path + " is the control socket of a zetd that is running";
                        return false;
                }
                unlink(path.c_str());
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
                why = std::string("cannot make a socket: ") + strerror(errno);
                return false;
        }
        /* Made with mode 0600 from the start: no moment where others may connect. */
        mode_t old = umask(0177);
        int r = bind(fd, (struct sockaddr *)&a, sizeof(a));
        umask(old);
        if (r < 0 || listen(fd, 16) < 0) {
                why = "cannot listen at " + path + ": " + strerror(errno);
                close(fd);
                return false;
        }
        chmod(path.c_str(), 0600);
        *out = new control_server{fd, path, {}};
        return true;
}

void control_close(control_server *srv)
{
        if (!srv)
                return;
        for (client &c : srv->clients)
                close(c.fd);
        close(srv->fd);
        unlink(srv->path.c_str());
        delete srv;
}

namespace
{

/* Only root (or the daemon's own user) may command the daemon. */
bool peer_allowed(int fd)
{
        struct ucred cred;
        socklen_t len = sizeof(cred);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
                return false;
        return cred.uid == 0 || cred.uid == geteuid();
}

void accept_clients(control_server *srv)
{
        for (;;) {
                int fd = accept4(srv->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                        return;
                /* A refusal is short: one try, which an empty socket takes whole. */
                if (!peer_allowed(fd)) {
                        client c = client_new(fd);
                        client_reply(c, reply(2, "", "permission denied"));
                        close(fd);
                        continue;
                }
                if (srv->clients.size() >= clients_max) {
                        client c = client_new(fd);
                        client_reply(c, reply(2, "", "too many clients"));
                        close(fd);
                        continue;
                }
                srv->clients.push_back(client_new(fd));
        }
}

/*
 * Reads what a client sent; true while it stays. A complete line is run
 * and its reply begun.
 */
bool client_read(client &c)
{
        char buf[65536];
        for (;;) {
                ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
                if (n == 0)
                        return false; /* gone before its line ended: nothing runs */
                if (n < 0)
                        return errno == EAGAIN || errno == EINTR;
                c.in.append(buf, (size_t)n);
                size_t nl = c.in.find('\n');
                if (nl != std::string::npos) {
                        std::string line = c.in.substr(0, nl);
                        if (!line.empty() && line.back() == '\r')
                                line.pop_back();
                        int status;
                        std::string reason;
                        std::string out = control_run(line, status, reason);
                        return client_reply(c, reply(status, out, reason));
                }
                if (c.in.size() > line_max)
                        return client_reply(c, reply(2, "", "line too long"));
        }
}

} // namespace

bool control_serve(control_server *srv, int extra_fd, int timeout_ms)
{
        std::vector<struct pollfd> fds;
        fds.push_back({srv->fd, POLLIN, 0});
        if (extra_fd >= 0)
                fds.push_back({extra_fd, POLLIN, 0});
        size_t first_client = fds.size();
        for (const client &c : srv->clients)
                fds.push_back({c.fd, (short)(c.replied ? POLLOUT : POLLIN), 0});
        if (poll(fds.data(), fds.size(), timeout_ms) < 0)
                return false;
        bool extra = extra_fd >= 0 && (fds[1].revents & POLLIN);
        std::vector<client> kept;
        for (size_t i = 0; i < srv->clients.size(); i++) {
                client &c = srv->clients[i];
                bool stay = true;
                if (fds[first_client + i].revents)
                        stay = c.replied ? client_write(c) : client_read(c);
                /* Read after the run: a command that took long counts against nobody. */
                auto waited = clock_type::now() - c.since;
                if (stay && waited > std::chrono::milliseconds(c.replied ? reply_ms : idle_ms))
                        stay = false; /* too slow to send its line or to take its reply */
                if (stay)
                        kept.push_back(std::move(c));
                else
                        close(c.fd);
        }
        srv->clients = std::move(kept);
        if (fds[0].revents & POLLIN)
                accept_clients(srv);
        return extra;
}

} // namespace live
