/*
 * The netlink helpers of libmnl for the router's static build of zetd.
 *
 * Debian ships libnetfilter_queue.a for the target but libmnl only as a
 * shared library, and a static program cannot link that. This file gives
 * the same calls, with the declarations of Debian's <libmnl/libmnl.h>, so
 * that libnetfilter_queue's message builders and our own queue code link
 * into one static binary: the socket, message, attribute and callback
 * calls. The batch helpers and the message printer are left out; nothing
 * of ours uses them.
 *
 * Every reader here trusts a length only after checking it against what
 * is left of the buffer, as the kernel's own netlink walkers do.
 */
#include <errno.h>
#include <libmnl/libmnl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

/* Wraps a netlink socket and provides in-place writers and walkers for the messages it carries. A
   request is built in the caller's buffer: the header comes first, then each writer appends at the
   tail and grows nlmsg_len, so that field is the write cursor and the order of calls is the
   layout. A received buffer goes to the callback runner, which checks and dispatches each message;
   a callback can then walk the attributes with the parse calls. In both walks a callback result
   above MNL_CB_STOP means go on, and any other result ends the walk and is returned. Failures are
   mostly reported through errno with -1 or NULL. */
struct mnl_socket {
        int fd;
        struct sockaddr_nl addr; /* our own address once bound */
};

/* Netlink sockets */

struct mnl_socket *mnl_socket_fdopen(int fd)
{
        struct sockaddr_nl addr;
        socklen_t len = sizeof(addr);
        /* Fails for a descriptor that is not a socket. On either NULL return the descriptor is
           left open and still belongs to the caller. */
        if (getsockname(fd, (struct sockaddr *)&addr, &len) < 0)
                return NULL;
        struct mnl_socket *nl = calloc(1, sizeof(*nl));
        if (!nl)
                return NULL;
        nl->fd = fd;
        /* A socket of another family keeps the zeroed address from calloc, so its port id reads as
           0. */
        if (addr.nl_family == AF_NETLINK)
                nl->addr = addr;
        return nl;
}

/* The flags are ORed into the socket type, so SOCK_CLOEXEC or SOCK_NONBLOCK can be set atomically
   with the open. The new socket is unbound, and its recorded port id stays 0 until mnl_socket_bind
   fills it in. */
struct mnl_socket *mnl_socket_open2(int bus, int flags)
{
        struct mnl_socket *nl = calloc(1, sizeof(*nl));
        if (!nl)
                return NULL;
        nl->fd = socket(AF_NETLINK, SOCK_RAW | flags, bus);
        if (nl->fd < 0) {
                free(nl);
                return NULL;
        }
        return nl;
}

struct mnl_socket *mnl_socket_open(int bus)
{
        return mnl_socket_open2(bus, 0);
}

/* groups is a bit mask, not a group number: multicast group 3 is bit value 4. On failure the
   handle stays open and the caller still has to close it. */
int mnl_socket_bind(struct mnl_socket *nl, unsigned int groups, pid_t pid)
{
        struct sockaddr_nl addr = {
            .nl_family = AF_NETLINK, .nl_pid = (__u32)pid, .nl_groups = groups};
        if (bind(nl->fd, (struct sockaddr *)&addr, sizeof(addr)) < 0)
                return -1;
        /* The kernel picks the port id when asked for MNL_SOCKET_AUTOPID. */
        socklen_t len = sizeof(nl->addr);
        if (getsockname(nl->fd, (struct sockaddr *)&nl->addr, &len) < 0)
                return -1;
        if (len != sizeof(nl->addr) || nl->addr.nl_family != AF_NETLINK) {
                errno = EINVAL;
                return -1;
        }
        return 0;
}

/* The handle is freed even when close reports an error, so it must not be used or closed again
   whatever the result. */
int mnl_socket_close(struct mnl_socket *nl)
{
        int ret = close(nl->fd);
        free(nl);
        return ret;
}

int mnl_socket_get_fd(const struct mnl_socket *nl)
{
        return nl->fd;
}

unsigned int mnl_socket_get_portid(const struct mnl_socket *nl)
{
        return nl->addr.nl_pid;
}

/* The destination has port id 0 and no groups, which is how netlink addresses the kernel. The
   bytes go out as they stand, so siz should cover the nlmsg_len of every message in the buffer. */
ssize_t mnl_socket_sendto(const struct mnl_socket *nl, const void *req, size_t siz)
{
        static const struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
        return sendto(nl->fd, req, siz, 0, (const struct sockaddr *)&kernel, sizeof(kernel));
}

/* Takes one datagram, which may hold several messages, and returns its size for mnl_cb_run. The
   buffer must hold the largest datagram expected. */
ssize_t mnl_socket_recvfrom(const struct mnl_socket *nl, void *buf, size_t siz)
{
        struct sockaddr_nl addr;
        struct iovec iov = {.iov_base = buf, .iov_len = siz};
        struct msghdr msg = {
            .msg_name = &addr, .msg_namelen = sizeof(addr), .msg_iov = &iov, .msg_iovlen = 1};
        ssize_t ret = recvmsg(nl->fd, &msg, 0);
        if (ret < 0)
                return ret;
        /* A message cut short is lost, not half read. */
        if (msg.msg_flags & MSG_TRUNC) {
                errno = ENOSPC;
                return -1;
        }
        if (msg.msg_namelen != sizeof(addr)) {
                errno = EINVAL;
                return -1;
        }
        return ret;
}

int mnl_socket_setsockopt(const struct mnl_socket *nl, int type, void *buf, socklen_t len)
{
        return setsockopt(nl->fd, SOL_NETLINK, type, buf, len);
}

/* len works both ways: the size of buf going in, the size of the option value coming out. */
int mnl_socket_getsockopt(const struct mnl_socket *nl, int type, void *buf, socklen_t *len)
{
        return getsockopt(nl->fd, SOL_NETLINK, type, buf, len);
}

/* Messages */

size_t mnl_nlmsg_size(size_t len)
{
        /* The sum is not rounded up: a payload of 5 gives 21. That makes it usable as an exact
           minimum length, as cb_error does. */
        return len + MNL_NLMSG_HDRLEN;
}

/* Needs a message that passed mnl_nlmsg_ok: with nlmsg_len below the header size the unsigned
   subtraction would wrap. */
size_t mnl_nlmsg_get_payload_len(const struct nlmsghdr *nlh)
{
        return nlh->nlmsg_len - MNL_NLMSG_HDRLEN;
}

/* Only the header is cleared, not the rest of the buffer; later writers clear their own padding.
   Type, flags and sequence number start at 0 and are left for the caller to set. */
struct nlmsghdr *mnl_nlmsg_put_header(void *buf)
{
        struct nlmsghdr *nlh = buf;
        memset(buf, 0, MNL_NLMSG_HDRLEN);
        nlh->nlmsg_len = MNL_NLMSG_HDRLEN;
        return nlh;
}

/* Belongs directly after mnl_nlmsg_put_header, before any attribute, since readers find the
   attributes by skipping this header. The size is rounded up to 4 bytes, so 5 reserves and clears
   8. The buffer's room is not checked. */
void *mnl_nlmsg_put_extra_header(struct nlmsghdr *nlh, size_t size)
{
        char *p = (char *)nlh + nlh->nlmsg_len;
        nlh->nlmsg_len += MNL_ALIGN(size);
        memset(p, 0, MNL_ALIGN(size));
        return p;
}

void *mnl_nlmsg_get_payload(const struct nlmsghdr *nlh)
{
        return (char *)nlh + MNL_NLMSG_HDRLEN;
}

/* The offset is rounded up just as the extra header's size was, so a 5-byte extra header is
   skipped as 8 bytes and the result is the first attribute. */
void *mnl_nlmsg_get_payload_offset(const struct nlmsghdr *nlh, size_t offset)
{
        return (char *)nlh + MNL_NLMSG_HDRLEN + MNL_ALIGN(offset);
}

void *mnl_nlmsg_get_payload_tail(const struct nlmsghdr *nlh)
{
        return (char *)nlh + MNL_ALIGN(nlh->nlmsg_len);
}

bool mnl_nlmsg_ok(const struct nlmsghdr *nlh, int len)
{
        /* The remaining length is tested first, so that nlmsg_len is read only when a whole header
           is there. The casts to int matter: a last message of 21 bytes without padding makes
           mnl_nlmsg_next subtract 24 and leave -3, which as an unsigned value would look like
           plenty of room. */
        return len >= (int)sizeof(struct nlmsghdr) && nlh->nlmsg_len >= sizeof(struct nlmsghdr) &&
               (int)nlh->nlmsg_len <= len;
}

struct nlmsghdr *mnl_nlmsg_next(const struct nlmsghdr *nlh, int *len)
{
        *len -= (int)MNL_ALIGN(nlh->nlmsg_len);
        return (struct nlmsghdr *)((char *)nlh + MNL_ALIGN(nlh->nlmsg_len));
}

/* Zero on either side means "not tracked": anything matches. */
bool mnl_nlmsg_seq_ok(const struct nlmsghdr *nlh, unsigned int seq)
{
        return nlh->nlmsg_seq && seq ? nlh->nlmsg_seq == seq : true;
}

/* The same wildcard rule as for sequence numbers: a message carrying port id 0 passes whatever id
   the caller expects. */
bool mnl_nlmsg_portid_ok(const struct nlmsghdr *nlh, unsigned int portid)
{
        return nlh->nlmsg_pid && portid ? nlh->nlmsg_pid == portid : true;
}

/* Attributes: readers */

uint16_t mnl_attr_get_type(const struct nlattr *attr)
{
        /* Masks off the nested and byte-order flag bits, so a nest written by mnl_attr_nest_start
           compares equal to its plain type. */
        return attr->nla_type & NLA_TYPE_MASK;
}

/* Counts the 4-byte header but not the padding: a one-byte value gives 5. */
uint16_t mnl_attr_get_len(const struct nlattr *attr)
{
        return attr->nla_len;
}

uint16_t mnl_attr_get_payload_len(const struct nlattr *attr)
{
        /* An nla_len below the header size wraps here, 2 becoming 65534, so the attribute must
           have passed mnl_attr_ok first. */
        return (uint16_t)(attr->nla_len - MNL_ATTR_HDRLEN);
}

void *mnl_attr_get_payload(const struct nlattr *attr)
{
        return (char *)attr + MNL_ATTR_HDRLEN;
}

/* Like the wider getters, this checks no length and swaps no bytes: validate the attribute first,
   and convert the value if the protocol sends it in network order. */
uint8_t mnl_attr_get_u8(const struct nlattr *attr)
{
        return *(const uint8_t *)mnl_attr_get_payload(attr);
}

uint16_t mnl_attr_get_u16(const struct nlattr *attr)
{
        return *(const uint16_t *)mnl_attr_get_payload(attr);
}

uint32_t mnl_attr_get_u32(const struct nlattr *attr)
{
        return *(const uint32_t *)mnl_attr_get_payload(attr);
}

/* A 64-bit value is only 4-byte aligned in a message. */
uint64_t mnl_attr_get_u64(const struct nlattr *attr)
{
        uint64_t v;
        memcpy(&v, mnl_attr_get_payload(attr), sizeof(v));
        return v;
}

/* Points into the message, so it lives only as long as the buffer. A terminating zero is there
   only if the sender put it; validating as MNL_TYPE_NUL_STRING establishes that. */
const char *mnl_attr_get_str(const struct nlattr *attr)
{
        return mnl_attr_get_payload(attr);
}

bool mnl_attr_ok(const struct nlattr *attr, int len)
{
        return len >= (int)sizeof(struct nlattr) && attr->nla_len >= sizeof(struct nlattr) &&
               (int)attr->nla_len <= len;
}

struct nlattr *mnl_attr_next(const struct nlattr *attr)
{
        /* Steps over the padding too: an nla_len of 5 moves 8 bytes. The result may lie past the
           end of the buffer and has to go through mnl_attr_ok before it is read. */
        return (struct nlattr *)((char *)attr + MNL_ALIGN(attr->nla_len));
}

/* Lets a callback turn away types newer than its table before using the type as an index; a table
   for this needs maxtype + 1 entries. */
int mnl_attr_type_valid(const struct nlattr *attr, uint16_t maxtype)
{
        if (mnl_attr_get_type(attr) > maxtype) {
                errno = EOPNOTSUPP;
                return -1;
        }
        return 1;
}

/* The payload length each fixed-size type needs; 0 where any length will do. */
static const size_t mnl_attr_type_len[MNL_TYPE_MAX] = {
    [MNL_TYPE_U8] = sizeof(uint8_t),     [MNL_TYPE_U16] = sizeof(uint16_t),
    [MNL_TYPE_U32] = sizeof(uint32_t),   [MNL_TYPE_U64] = sizeof(uint64_t),
    [MNL_TYPE_MSECS] = sizeof(uint64_t),
};

/* A nonzero exp_len is both the minimum and the maximum: for 4, a payload of 3 fails the first
   test and one of 5 the last. With 0 only the rules of the type apply. */
static int attr_validate(const struct nlattr *attr, enum mnl_attr_data_type type, size_t exp_len)
{
        uint16_t len = mnl_attr_get_payload_len(attr);
        const char *data = mnl_attr_get_payload(attr);
        int err = 0;

        /* The header test has to come first, because len has already wrapped to a large number
           when nla_len is below 4. Likewise the empty-string test precedes the read of data[len -
           1]. */
        if (attr->nla_len < MNL_ATTR_HDRLEN || len < exp_len)
                err = ERANGE;
        else if (type == MNL_TYPE_FLAG && len > 0)
                err = ERANGE;
        else if ((type == MNL_TYPE_STRING || type == MNL_TYPE_NUL_STRING) && len == 0)
                err = ERANGE;
        else if (type == MNL_TYPE_NUL_STRING && data[len - 1] != '\0')
                err = EINVAL;
        /* An empty nest is allowed; one that holds less than a header is not. */
        else if (type == MNL_TYPE_NESTED && len > 0 && len < MNL_ATTR_HDRLEN)
                err = ERANGE;
        else if (exp_len && len > exp_len)
                err = ERANGE;
        if (err) {
                errno = err;
                return -1;
        }
        return 0;
}

int mnl_attr_validate2(const struct nlattr *attr, enum mnl_attr_data_type type, size_t len)
{
        /* The unsigned cast makes a negative type fail this test as well. */
        if ((unsigned)type >= MNL_TYPE_MAX) {
                errno = EINVAL;
                return -1;
        }
        return attr_validate(attr, type, len);
}

int mnl_attr_validate(const struct nlattr *attr, enum mnl_attr_data_type type)
{
        /* An out-of-range type must not index the table; it is passed on with length 0 and
           mnl_attr_validate2 rejects it with EINVAL. */
        return mnl_attr_validate2(attr, type,
                                  (unsigned)type < MNL_TYPE_MAX ? mnl_attr_type_len[type] : 0);
}

/* Calls cb on each attribute of a buffer, until one says stop or fails. */
static int attr_parse(const void *buf, size_t len, mnl_attr_cb_t cb, void *data)
{
        const struct nlattr *attr = buf;
        const char *end = (const char *)buf + len;
        /* The remainder is worked out afresh from the end pointer and may go negative after an
           unpadded last attribute, which ends the loop. Trailing bytes that form no whole
           attribute also end it, with MNL_CB_OK and no error. */
        while (mnl_attr_ok(attr, (int)(end - (const char *)attr))) {
                int ret = cb(attr, data);
                if (ret <= MNL_CB_STOP)
                        return ret;
                attr = mnl_attr_next(attr);
        }
        return MNL_CB_OK;
}

int mnl_attr_parse(const struct nlmsghdr *nlh, unsigned int offset, mnl_attr_cb_t cb, void *data)
{
        const char *start = mnl_nlmsg_get_payload_offset(nlh, offset);
        const char *tail = mnl_nlmsg_get_payload_tail(nlh);
        /* A message shorter than its extra header puts start beyond tail: with nlmsg_len 16 and
           offset 4, start is at 20 and tail at 16. The difference cast to size_t would then be
           huge. */
        if (start > tail)
                return MNL_CB_OK;
        return attr_parse(start, (size_t)(tail - start), cb, data);
}

int mnl_attr_parse_nested(const struct nlattr *nested, mnl_attr_cb_t cb, void *data)
{
        return attr_parse(mnl_attr_get_payload(nested), mnl_attr_get_payload_len(nested), cb, data);
}

int mnl_attr_parse_payload(const void *payload, size_t payload_len, mnl_attr_cb_t cb, void *data)
{
        return attr_parse(payload, payload_len, cb, data);
}

/* Attributes: writers. The caller sized the buffer, or uses the _check forms. */

void mnl_attr_put(struct nlmsghdr *nlh, uint16_t type, size_t len, const void *data)
{
        /* With nlmsg_len at 20, a one-byte value puts its header at 20 and its data at 24, clears
           25 to 27 and leaves nlmsg_len at 28. nla_len is 16 bits wide and includes the header, so
           len may be at most 65531. */
        struct nlattr *attr = mnl_nlmsg_get_payload_tail(nlh);
        uint16_t total = (uint16_t)(MNL_ATTR_HDRLEN + len);
        attr->nla_type = type;
        attr->nla_len = total;
        memcpy(mnl_attr_get_payload(attr), data, len);
        /* Clears the padding so that stale buffer bytes are not sent with the message. */
        memset((char *)mnl_attr_get_payload(attr) + len, 0, MNL_ALIGN(len) - len);
        nlh->nlmsg_len += MNL_ALIGN(total);
}

void mnl_attr_put_u8(struct nlmsghdr *nlh, uint16_t type, uint8_t data)
{
        mnl_attr_put(nlh, type, sizeof(data), &data);
}

void mnl_attr_put_u16(struct nlmsghdr *nlh, uint16_t type, uint16_t data)
{
        mnl_attr_put(nlh, type, sizeof(data), &data);
}

void mnl_attr_put_u32(struct nlmsghdr *nlh, uint16_t type, uint32_t data)
{
        mnl_attr_put(nlh, type, sizeof(data), &data);
}

void mnl_attr_put_u64(struct nlmsghdr *nlh, uint16_t type, uint64_t data)
{
        mnl_attr_put(nlh, type, sizeof(data), &data);
}

/* Leaves out the terminating zero, so the reader must go by the length: "wan0" gives nla_len 8,
   where mnl_attr_put_strz gives 9, padded to 12. */
void mnl_attr_put_str(struct nlmsghdr *nlh, uint16_t type, const char *data)
{
        mnl_attr_put(nlh, type, strlen(data), data);
}

void mnl_attr_put_strz(struct nlmsghdr *nlh, uint16_t type, const char *data)
{
        mnl_attr_put(nlh, type, strlen(data) + 1, data);
}

bool mnl_attr_put_check(struct nlmsghdr *nlh, size_t buflen, uint16_t type, size_t len,
                        const void *data)
{
        /* Counts the padding as well: at nlmsg_len 20 a 16-bit value needs a buflen of 28. On
           false the message is untouched and can still be sent or continued. */
        if (nlh->nlmsg_len + MNL_ATTR_HDRLEN + MNL_ALIGN(len) > buflen)
                return false;
        mnl_attr_put(nlh, type, len, data);
        return true;
}

bool mnl_attr_put_u8_check(struct nlmsghdr *nlh, size_t buflen, uint16_t type, uint8_t data)
{
        return mnl_attr_put_check(nlh, buflen, type, sizeof(data), &data);
}

bool mnl_attr_put_u16_check(struct nlmsghdr *nlh, size_t buflen, uint16_t type, uint16_t data)
{
        return mnl_attr_put_check(nlh, buflen, type, sizeof(data), &data);
}

bool mnl_attr_put_u32_check(struct nlmsghdr *nlh, size_t buflen, uint16_t type, uint32_t data)
{
        return mnl_attr_put_check(nlh, buflen, type, sizeof(data), &data);
}

bool mnl_attr_put_u64_check(struct nlmsghdr *nlh, size_t buflen, uint16_t type, uint64_t data)
{
        return mnl_attr_put_check(nlh, buflen, type, sizeof(data), &data);
}

bool mnl_attr_put_str_check(struct nlmsghdr *nlh, size_t buflen, uint16_t type, const char *data)
{
        return mnl_attr_put_check(nlh, buflen, type, strlen(data), data);
}

bool mnl_attr_put_strz_check(struct nlmsghdr *nlh, size_t buflen, uint16_t type, const char *data)
{
        return mnl_attr_put_check(nlh, buflen, type, strlen(data) + 1, data);
}

/* Attributes put after this call become children simply by following it. nla_len is not written
   yet, so the returned pointer must be kept and given to mnl_attr_nest_end, or to
   mnl_attr_nest_cancel to drop the nest. */
struct nlattr *mnl_attr_nest_start(struct nlmsghdr *nlh, uint16_t type)
{
        struct nlattr *start = mnl_nlmsg_get_payload_tail(nlh);
        start->nla_type = NLA_F_NESTED | type;
        nlh->nlmsg_len += MNL_ATTR_HDRLEN;
        return start;
}

struct nlattr *mnl_attr_nest_start_check(struct nlmsghdr *nlh, size_t buflen, uint16_t type)
{
        /* Checks room for the nest's header only; each child needs its own _check call. */
        if (nlh->nlmsg_len + MNL_ATTR_HDRLEN > buflen)
                return NULL;
        return mnl_attr_nest_start(nlh, type);
}

void mnl_attr_nest_end(struct nlmsghdr *nlh, struct nlattr *start)
{
        /* The length runs from the nest's header to the tail: a nest begun at 20 with one 32-bit
           child ends at 32 and gets 12. */
        start->nla_len = (uint16_t)((char *)mnl_nlmsg_get_payload_tail(nlh) - (char *)start);
}

void mnl_attr_nest_cancel(struct nlmsghdr *nlh, struct nlattr *start)
{
        /* Moves the tail back to start, dropping the nest and all put after it. The old bytes stay
           in the buffer until the next writer overwrites them. */
        nlh->nlmsg_len -= (uint32_t)((char *)mnl_nlmsg_get_payload_tail(nlh) - (char *)start);
}

/* Callbacks */

static int cb_noop(const struct nlmsghdr *nlh, void *data)
{
        (void)nlh;
        (void)data;
        return MNL_CB_OK;
}

static int cb_error(const struct nlmsghdr *nlh, void *data)
{
        (void)data;
        const struct nlmsgerr *err = mnl_nlmsg_get_payload(nlh);
        /* The error field may be read only once the message is known to hold a whole nlmsgerr, 36
           bytes with the header. */
        if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(struct nlmsgerr))) {
                errno = EBADMSG;
                return MNL_CB_ERROR;
        }
        /* An acknowledgement is an error message with error 0. */
        errno = err->error < 0 ? -err->error : err->error;
        /* An acknowledgement ends the run with 0 and leaves errno at 0. The kernel sends failures
           as negative errno values, so -2 arrives in errno as 2 and the run returns -1. */
        return err->error == 0 ? MNL_CB_STOP : MNL_CB_ERROR;
}

static int cb_stop(const struct nlmsghdr *nlh, void *data)
{
        (void)nlh;
        (void)data;
        /* NLMSG_DONE closes a multipart dump. The runner then returns 0, which tells a receive
           loop to stop, where MNL_CB_OK tells it to receive more. */
        return MNL_CB_STOP;
}

/* Indexed only with types below NLMSG_MIN_TYPE. Slots not named here are NULL, and the runner
   skips such messages. */
static const mnl_cb_t default_cb_array[NLMSG_MIN_TYPE] = {
    [NLMSG_NOOP] = cb_noop,
    [NLMSG_ERROR] = cb_error,
    [NLMSG_DONE] = cb_stop,
    [NLMSG_OVERRUN] = cb_noop,
};

int mnl_cb_run2(const void *buf, size_t numbytes, unsigned int seq, unsigned int portid,
                mnl_cb_t cb_data, void *data, mnl_cb_t *cb_ctl_array, unsigned int cb_ctl_array_len)
{
        /* Test the receive result before calling: a -1 passed as numbytes becomes a negative len
           here, the loop never runs, and the result is MNL_CB_OK as for an empty buffer. */
        int ret = MNL_CB_OK, len = (int)numbytes;
        const struct nlmsghdr *nlh = buf;

        while (mnl_nlmsg_ok(nlh, len)) {
                /* These tests come before the dispatch, so a message that fails one reaches no
                   callback. Messages earlier in the same buffer have already been handled by then. */
                if (!mnl_nlmsg_portid_ok(nlh, portid)) {
                        errno = ESRCH;
                        return -1;
                }
                if (!mnl_nlmsg_seq_ok(nlh, seq)) {
                        errno = EPROTO;
                        return -1;
                }
                /* A dump that changed under us is to be asked for again. */
                if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) {
                        errno = EINTR;
                        return -1;
                }
                /* Data messages go to cb_data, or are skipped when it is NULL. Control messages go
                   to the caller's handler if its array has one for that type, otherwise to the
                   default. */
                if (nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
                        if (cb_data) {
                                ret = cb_data(nlh, data);
                                if (ret <= MNL_CB_STOP)
                                        return ret;
                        }
                } else if (nlh->nlmsg_type < cb_ctl_array_len && cb_ctl_array &&
                           cb_ctl_array[nlh->nlmsg_type]) {
                        ret = cb_ctl_array[nlh->nlmsg_type](nlh, data);
                        if (ret <= MNL_CB_STOP)
                                return ret;
                } else if (default_cb_array[nlh->nlmsg_type]) {
                        ret = default_cb_array[nlh->nlmsg_type](nlh, data);
                        if (ret <= MNL_CB_STOP)
                                return ret;
                }
                nlh = mnl_nlmsg_next(nlh, &len);
        }
        return ret;
}

int mnl_cb_run(const void *buf, size_t numbytes, unsigned int seq, unsigned int portid,
               mnl_cb_t cb_data, void *data)
{
        /* With no control array, acknowledgements, errors and the end of a dump get the default
           handling. */
        return mnl_cb_run2(buf, numbytes, seq, portid, cb_data, data, NULL, 0);
}
