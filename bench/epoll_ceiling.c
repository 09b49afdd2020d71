/* Minimal HTTP/1.1 responder used by bench/compare as the practical ceiling
 * of this machine: one thread, level-triggered epoll, and every request head
 * (up to the blank line) is answered with the same 200 reply carrying a
 * 1 KiB body. Keep-alive is honoured; a request that says "Connection: close"
 * gets a reply saying so and the connection is closed after it.
 *
 *   cc -O2 -o epoll_ceiling epoll_ceiling.c && ./epoll_ceiling 127.0.0.1 18090
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#define BODY_SIZE 1024
#define MAX_FDS 65536

/* Per-connection state: bytes of a request head not yet complete. */
struct conn {
    char in[8192];
    size_t used;
};

static struct conn *conns[MAX_FDS];
static char reply_keep[512 + BODY_SIZE], reply_close[512 + BODY_SIZE];
static size_t reply_keep_len, reply_close_len;

static size_t make_reply(char *out, const char *connection)
{
    int n = sprintf(out, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         "Content-Length: %d\r\nConnection: %s\r\n\r\n",
                    BODY_SIZE, connection);
    memset(out + n, 'x', BODY_SIZE);
    return (size_t)n + BODY_SIZE;
}

static void drop(int epfd, int fd)
{
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, NULL);
    close(fd);
    free(conns[fd]);
    conns[fd] = NULL;
}

/* Writes a whole reply; the replies are small, so a socket that cannot take
 * one at once is treated as a broken client and dropped. */
static int send_all(int fd, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

/* Answers every complete request head in the buffer; returns -1 when the
 * connection must be closed. */
static int serve(struct conn *c, int fd)
{
    size_t start = 0;
    for (;;) {
        char *end = memmem(c->in + start, c->used - start, "\r\n\r\n", 4);
        if (end == NULL)
            break;
        *end = '\0';
        int close_after = strcasestr(c->in + start, "\r\nconnection: close") != NULL;
        if (close_after)
            return send_all(fd, reply_close, reply_close_len), -1;
        if (send_all(fd, reply_keep, reply_keep_len) < 0)
            return -1;
        start = (size_t)(end - c->in) + 4;
    }
    memmove(c->in, c->in + start, c->used - start);
    c->used -= start;
    return c->used == sizeof c->in ? -1 : 0;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s ADDRESS PORT\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    reply_keep_len = make_reply(reply_keep, "keep-alive");
    reply_close_len = make_reply(reply_close, "close");

    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
    if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
        fprintf(stderr, "bad address %s\n", argv[1]);
        return 2;
    }
    int one = 1;
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(lfd, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(lfd, 4096) < 0) {
        perror("bind/listen");
        return 1;
    }
    int epfd = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = lfd};
    epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &ev);

    struct epoll_event events[256];
    for (;;) {
        int n = epoll_wait(epfd, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                int cfd;
                while ((cfd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
                    if (cfd >= MAX_FDS || (conns[cfd] = calloc(1, sizeof(struct conn))) == NULL) {
                        close(cfd);
                        continue;
                    }
                    struct epoll_event cev = {.events = EPOLLIN, .data.fd = cfd};
                    epoll_ctl(epfd, EPOLL_CTL_ADD, cfd, &cev);
                }
                continue;
            }
            struct conn *c = conns[fd];
            ssize_t got = read(fd, c->in + c->used, sizeof c->in - c->used);
            if (got < 0 && errno == EAGAIN)
                continue;
            if (got <= 0 || (c->used += (size_t)got, serve(c, fd) < 0))
                drop(epfd, fd);
        }
    }
}
