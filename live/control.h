/*
 * The control socket: the console's file commands (echo, cat, dmesg) over
 * a Unix socket, one command a connection.
 *
 * A request is one line ending in '\n'. The reply is a header line
 * "<status> <length>\n", `length` bytes of the command's output, and then
 * the reason a line could not be run, if any. Status 0: done; 1: the
 * command ran and printed its error (as the shell's command exits 1); 2:
 * the line could not be run.
 */
#pragma once

#include <string>

struct sockaddr_un;

namespace live
{

/* The socket address of a path; false with `why` for one that does not fit. */
bool control_address(const std::string &path, struct sockaddr_un &a, std::string &why);

/*
 * Runs one command line as the console would; `status` and `reason` as in
 * a reply. A document echoed to /dev/tbq or /sys/module/zet/tbq that the
 * engine refuses fails with status 1 and, as the reason, the engine's
 * lines of that write; the policy's warnings on it follow in the reason.
 */
std::string control_run(const std::string &line, int &status, std::string &reason);

/* The WAN ids zetd's WANs carry, against which a document's valid WAN ids are judged. */
void control_set_wan_ids(unsigned mask, const std::string &name);

struct control_server;

/*
 * Listens at `path`, mode 0600, making its directory (mode 0700) if it is
 * missing. A socket left by a zetd that is gone is replaced; anything else
 * at the path (another zetd's live socket, a file, a link) is not: false
 * with `why`.
 */
bool control_listen(const std::string &path, control_server **out, std::string &why);
/* Stops listening and removes the socket. */
void control_close(control_server *srv);

/*
 * One round of the server: waits up to `timeout_ms` for clients (and for
 * `extra_fd`, when not -1), reads what they sent and runs every complete
 * line. A client that is not root is refused; one that stays silent or
 * sends more than a command can hold is dropped, and so is one that does
 * not take its reply within a few seconds. True if `extra_fd` is
 * readable.
 */
bool control_serve(control_server *srv, int extra_fd, int timeout_ms);

/*
 * The client: sends one line and reads the reply. The status, or a
 * negative errno when the daemon cannot be reached (with `reason`).
 */
int control_request(const std::string &path, const std::string &line, std::string &out,
                    std::string &reason);

} // namespace live
