/*
 * Loopback sockets for the metrics tests, in a file of their own: the C
 * library's byte-order helpers and the kernel's cannot meet in one file.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

static struct sockaddr_in loopback(unsigned port)
{
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
}

// Binds to port 0 and asks getsockname which port was given. The socket is listening on return, so
// the port stays in use until the caller closes *fd.
unsigned taken_port(int *fd)
{
        *fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = loopback(0);
        socklen_t len = sizeof(a);
        EXPECT_EQ(bind(*fd, (struct sockaddr *)&a, sizeof(a)), 0);
        EXPECT_EQ(listen(*fd, 1), 0);
        EXPECT_EQ(getsockname(*fd, (struct sockaddr *)&a, &len), 0);
        return ntohs(a.sin_port);
}

// Has the system choose a port, then closes the socket so that the caller's server can bind the
// same number.
unsigned free_port()
{
        int fd;
        unsigned port = taken_port(&fd);
        close(fd);
        return port;
}

// Returns the raw answer, status line and headers included. It reads until the server closes the
// connection, so a server that kept it open would hold the test here.
std::string http_get(unsigned port, const std::string &request)
{
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = loopback(port);
        EXPECT_EQ(connect(fd, (struct sockaddr *)&a, sizeof(a)), 0);
        EXPECT_EQ(send(fd, request.data(), request.size(), 0), (ssize_t)request.size());
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;)
                got.append(buf, (size_t)n);
        close(fd);
        return got;
}
