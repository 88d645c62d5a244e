/* An emulated access link for the link benchmark (run_link_bench.sh): a
 * TCP relay on a loopback port that forwards every connection to one
 * upstream server and makes it behave, seen from the client, as if the
 * server were across a real link:
 *
 *   - a one-way delay each way (--delay, milliseconds; the round trip is
 *     twice that);
 *   - a rate cap (--rate, Mbit/s) on the download direction, shared by
 *     all connections: one serialising clock, as on the narrow part of a
 *     real path, with a queue in front of it (--queue, milliseconds of
 *     the link's rate, by default one round trip: a buffer of one
 *     bandwidth-delay product). The link loses nothing: a full queue
 *     holds the sender back instead, and the connections that have data
 *     take turns at it chunk by chunk;
 *   - the handshake's round trip: a new connection's first bytes leave
 *     the client one round trip after it connected, so its first request
 *     reaches the server one round trip later than a warm connection's;
 *   - slow start per connection, in the sender (the server side): at most
 *     a congestion window of bytes in flight, starting at 10 segments of
 *     1448 bytes and growing by the bytes acknowledged, as Linux grows it
 *     in slow start, and only while the window was what held the sender
 *     back (a sender limited by the receiver does not grow it). A byte
 *     is acknowledged one delay after it was handed to the client. When
 *     the sender may send again after an idle time longer than the
 *     retransmission timeout (round trip + 200 ms) with nothing in flight
 *     (new data from the server, or the receiver's window opening again),
 *     the window is halved once per timeout of that idle time, down to the
 *     initial window, as Linux's slow-start restart does
 *     (tcp_slow_start_after_idle, checked where Linux checks it: when the
 *     application queues data, and in tcp_ack_update_window() when a
 *     window update comes with data waiting). So a connection kept for
 *     later, and one whose answer waited unread behind a full receive
 *     buffer longer than the timeout, pays slow start again. That is what
 *     a Linux server with CUBIC or Reno does; one with BBR (whose
 *     congestion control sets the window itself) or with
 *     tcp_slow_start_after_idle=0 keeps its window: --no-slow-start-restart
 *     gives that sender;
 *   - the receiver's window: what the client has read plus its window
 *     gives the window's right edge in the stream, and the sender may
 *     release bytes only up to the right edge it saw one delay ago (the
 *     advertisement's trip back). So what sits unread in the client's
 *     socket plus what is in flight stays within the window, as on a
 *     real link, and a client that does not read gets no more than its
 *     window. The relay reads the client's socket itself through
 *     sock_diag, as `ss -tmi` does: the bytes it has read (bytes
 *     received less its receive queue) and its receive buffer. Not the
 *     window the client advertises on loopback: there its kernel
 *     measures a round trip of microseconds and hardly grows a tuned
 *     buffer, where on the real link it would. So the window is half the
 *     buffer (Linux's default scaling), and a buffer the kernel tunes
 *     grows here the way tcp_rcv_space_adjust() grows it with the link's
 *     round trip, up to net.ipv4.tcp_rmem's maximum, while the client
 *     keeps up. A buffer the program fixed (SO_RCVBUF: not the default
 *     size at the start, and never changing) does not grow, nor does an
 *     unread one; a buffer raised with SO_RCVLOWAT counts as it stands.
 *     The round trip of that growth is the link's plus the time data
 *     waits in its queue, as the receiver measures it. The window is
 *     sampled every 1/64 of the one-way delay or every 0.25 ms, whichever
 *     is longer. --window-model client-buffer leaves the window out: the
 *     relay hands data on as fast as the client's loopback socket takes
 *     it, so the client's own receive buffer (and the relay's send buffer
 *     in front of it) is the window, and what does not fit waits in the
 *     relay, still in flight for the sender;
 *   - the server's time to answer (--hold MS, or MIN-MAX for a time drawn
 *     evenly for each request from a generator seeded with --seed, 1 by
 *     default): the first bytes the client sends after a quiet moment
 *     start a request, and reach the server that much later, so every
 *     answer's first byte comes that much later, as from a CDN that
 *     fetches from its origin or a server with a busy disk.
 *
 * The upload direction (the requests) gets the delay, the handshake's
 * round trip and the rate of its own connection, but no shared clock,
 * slow start or window: requests are small. Data is handed on in chunks
 * of at most one millisecond of the link's rate (at least one segment, at
 * most 64 KiB; 256 KiB without a cap); a chunk reaches the far end when
 * its last byte has crossed the link. Nothing is ever lost or reordered,
 * and a FIN follows the data it ends.
 *
 *   link_relay --listen [ADDR:]PORT --upstream HOST:PORT [--delay MS]
 *              [--rate MBIT] [--queue MS] [--hold MS|MIN-MAX] [--seed N]
 *              [--no-slow-start-restart]
 *              [--window-model emulated|client-buffer] [--stats FILE]
 *              [--verbose]
 *
 * Without --delay and --rate the relay only forwards, through the same
 * code: that is how its own cost is measured. SIGUSR1 writes "BYTES_DOWN
 * BYTES_UP OPEN_CONNECTIONS CONNECTIONS" to the stats file (bytes handed
 * to the clients and to the server since the start); SIGTERM or SIGINT
 * ends the relay. Single process, one epoll loop. */

#define _GNU_SOURCE
#include <errno.h>
#include <getopt.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define SEGMENT 1448u
#define INITIAL_SEGMENTS 10u
#define NS_PER_MS 1000000LL
#define NEVER INT64_MAX
/* Requests held for a server that does not read them: past this the
 * client is not read either. */
#define UP_HELD_LIMIT (4u << 20)
/* Enough samples of the receiver's window to look one delay back. */
#define WINDOW_SAMPLES 128u

enum { CLIENT, SERVER };

struct chunk {
    struct chunk* next;
    int64_t arrive_at; /* its last byte reaches the far end */
    int64_t ack_at;    /* download: its acknowledgement is back at the sender */
    uint64_t flight_after; /* download: bytes in flight once it had left */
    uint32_t size;
    uint32_t written;
    bool fin;
    unsigned char data[];
};

struct chunk_queue {
    struct chunk* head;
    struct chunk* tail;
};

struct conn;

/* What an epoll event names: a connection's socket, the listening socket
 * (conn NULL, side CLIENT) or the signals (conn NULL, side SERVER). */
struct endpoint {
    struct conn* conn;
    int side;
};

struct window_sample {
    int64_t at;
    uint64_t right_edge;
};

struct conn {
    struct conn* next;
    unsigned id;
    int fd[2];
    struct endpoint ends[2];
    bool readable[2], writable[2], eof[2];
    bool connected, dead;
    int64_t accepted_at;
    int64_t ready_at; /* the handshake's round trip is over */

    /* client -> server */
    struct chunk_queue up;
    uint64_t up_held, up_bytes;
    bool up_fin_sent;
    int64_t last_up_read; /* when the client's last bytes were read */

    /* server -> client: chunks stay queued until acknowledged;
     * down_next is the first not yet written whole. */
    struct chunk_queue down;
    struct chunk* down_next;
    uint64_t released, written, in_flight;
    uint64_t cwnd, max_cwnd;
    int64_t last_release, restarted_for;
    bool down_fin_sent;
    int64_t retry_at; /* the sender, held back by the window or the queue, looks again */

    /* the receiver's window */
    int family;
    struct inet_diag_sockid client_id; /* the client's socket */
    uint32_t first_rcvbuf;
    bool tuned;
    int64_t tuning_at;
    uint64_t tuning_read, tuning_space, tuned_rcvbuf;
    struct window_sample samples[WINDOW_SAMPLES];
    unsigned sample_count, sample_next;
    int64_t sampled_at;
    uint64_t right_edge;
};

enum window_model { WINDOW_EMULATED, WINDOW_CLIENT_BUFFER };

static struct {
    int64_t delay; /* one way, ns */
    double rate;   /* bit/s; 0: no cap */
    int64_t queue; /* ns of link time */
    int64_t hold_min, hold_max; /* each request held this long (ns), drawn evenly */
    uint64_t seed;
    bool slow_start_restart;
    enum window_model window_model;
    uint32_t chunk_max;
    int64_t sample_gap;
    int64_t rto;
    const char* stats_path;
    bool verbose;
} cfg;

static int64_t link_free_at; /* the download direction's clock */
static struct conn* conns;
static unsigned open_count, total_count;
static uint64_t total_down, total_up;
static bool window_unknown;
static int diag_fd = -1;
static uint32_t diag_sequence;
static uint64_t tcp_rmem_default = 131072, tcp_rmem_max = 6291456;

static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int64_t max64(int64_t a, int64_t b)
{
    return a > b ? a : b;
}

static uint64_t min_u64(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

static int64_t link_time(uint64_t bytes)
{
    return cfg.rate > 0 ? (int64_t)((double)bytes * 8e9 / cfg.rate) : 0;
}

/* The server's time to answer (--hold): the first bytes the client sends
 * after a quiet moment start a request, which reaches the server that
 * much later; the time is fixed, or drawn evenly from a range by a seeded
 * generator (splitmix64), so that a run can be repeated draw for draw. */
#define REQUEST_GAP (2 * NS_PER_MS)
static uint64_t random_state;

static uint64_t next_random(void)
{
    uint64_t z = (random_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

static int64_t draw_hold(void)
{
    if (cfg.hold_max <= cfg.hold_min)
        return cfg.hold_min;
    return cfg.hold_min + (int64_t)(next_random() % (uint64_t)(cfg.hold_max - cfg.hold_min + 1));
}

/* Chunks all have room for the largest one, and a freed chunk waits for
 * the next: large buffers taken from and given back to the system on
 * every read would cost more than the copies. */
static struct chunk* spare_chunks;
static unsigned spare_count;

static struct chunk* chunk_new(void)
{
    struct chunk* c = spare_chunks;
    if (c) {
        spare_chunks = c->next;
        spare_count--;
    } else if (!(c = malloc(sizeof *c + cfg.chunk_max))) {
        perror("link_relay: malloc");
        exit(1);
    }
    memset(c, 0, sizeof *c);
    return c;
}

static struct chunk* fin_new(void)
{
    struct chunk* c = chunk_new();
    c->fin = true;
    return c;
}

static void chunk_free(struct chunk* c)
{
    if (spare_count >= 4096) {
        free(c);
        return;
    }
    c->next = spare_chunks;
    spare_chunks = c;
    spare_count++;
}

static void chunk_push(struct chunk_queue* q, struct chunk* c)
{
    if (q->tail)
        q->tail->next = c;
    else
        q->head = c;
    q->tail = c;
}

static void chunk_pop(struct chunk_queue* q)
{
    struct chunk* c = q->head;
    q->head = c->next;
    if (!q->head)
        q->tail = NULL;
    chunk_free(c);
}

static void kill_conn(struct conn* c, const char* why)
{
    if (cfg.verbose && !c->dead && why)
        fprintf(stderr, "link_relay: connection %u: %s\n", c->id, why);
    c->dead = true;
}

static bool would_block(void)
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

/* ---- the receiver's window ---- */

/* The client's socket as its kernel reports it (sock_diag, what `ss -tmi`
 * shows): the bytes the client has read and its receive buffer. */
struct client_view {
    uint64_t read;
    uint32_t rcvbuf;
};

static bool query_socket(int family, const struct inet_diag_sockid* id, struct client_view* view)
{
    struct {
        struct nlmsghdr header;
        struct inet_diag_req_v2 request;
    } message;
    memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++diag_sequence;
    message.request.sdiag_family = (uint8_t)family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_ext = (1 << (INET_DIAG_INFO - 1)) | (1 << (INET_DIAG_SKMEMINFO - 1));
    message.request.idiag_states = ~0u;
    message.request.id = *id;
    if (send(diag_fd, &message, sizeof message, 0) != (ssize_t)sizeof message)
        return false;

    static char answer[16384] __attribute__((aligned(NLMSG_ALIGNTO)));
    for (int attempts = 0; attempts < 8; ++attempts) {
        ssize_t n = recv(diag_fd, answer, sizeof answer, 0);
        if (n < 0)
            return false;
        for (struct nlmsghdr* h = (struct nlmsghdr*)answer; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != diag_sequence)
                continue;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
                return false;
            const struct inet_diag_msg* m = NLMSG_DATA(h);
            bool have_info = false, have_memory = false;
            uint64_t received = 0;
            int length = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
            for (struct rtattr* a = (struct rtattr*)(m + 1); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
                if (a->rta_type == INET_DIAG_INFO &&
                    RTA_PAYLOAD(a) >= offsetof(struct tcp_info, tcpi_bytes_received) + sizeof(uint64_t)) {
                    memcpy(&received, (char*)RTA_DATA(a) + offsetof(struct tcp_info, tcpi_bytes_received),
                           sizeof received);
                    have_info = true;
                } else if (a->rta_type == INET_DIAG_SKMEMINFO &&
                           RTA_PAYLOAD(a) >= (SK_MEMINFO_RCVBUF + 1) * sizeof(uint32_t)) {
                    memcpy(&view->rcvbuf, (char*)RTA_DATA(a) + SK_MEMINFO_RCVBUF * sizeof(uint32_t),
                           sizeof view->rcvbuf);
                    have_memory = true;
                }
            }
            view->read = received - min_u64(received, m->idiag_rqueue);
            return have_info && have_memory;
        }
    }
    return false;
}

/* Where the client's window ends in the download stream (see the head
 * comment): what it has read plus half its buffer, a tuned buffer grown
 * as Linux's tcp_rcv_space_adjust() would grow it over the link's round
 * trip: each round trip in which the client read more than in the one
 * before, to hold twice that and more while the rate still climbs. */
static void sample_window(struct conn* c, int64_t now)
{
    c->sampled_at = now;
    struct client_view view = {0, 0};
    /* A client that has just closed its socket keeps the window it had. */
    if (window_unknown || !query_socket(c->family, &c->client_id, &view))
        return;
    if (c->first_rcvbuf == 0) {
        c->first_rcvbuf = view.rcvbuf;
        c->tuned = view.rcvbuf == tcp_rmem_default;
    }
    if (view.rcvbuf != c->first_rcvbuf)
        c->tuned = true;

    uint64_t window = view.rcvbuf / 2;
    if (c->tuned) {
        /* The round trip the receiver measures: the link's, and the time
         * its data waits in the queue. */
        int64_t backlog = link_free_at > now ? link_free_at - now : 0;
        int64_t round_trip = max64(2 * cfg.delay + backlog, NS_PER_MS);
        if (now - c->tuning_at >= round_trip) {
            uint64_t copied = view.read - c->tuning_read;
            if (copied > c->tuning_space) {
                uint64_t goal = 2 * copied + 16 * SEGMENT;
                goal += 2 * (goal * (copied - c->tuning_space) / c->tuning_space);
                uint64_t buffer = min_u64(2 * goal, tcp_rmem_max);
                if (buffer > c->tuned_rcvbuf)
                    c->tuned_rcvbuf = buffer;
                c->tuning_space = copied;
            }
            c->tuning_read = view.read;
            c->tuning_at = now;
        }
        if (c->tuned_rcvbuf / 2 > window)
            window = c->tuned_rcvbuf / 2;
    }
    uint64_t edge = view.read + window;
    /* A window's right edge never moves back. */
    if (edge < c->right_edge)
        edge = c->right_edge;
    c->right_edge = edge;
    c->samples[c->sample_next] = (struct window_sample){now, edge};
    c->sample_next = (c->sample_next + 1) % WINDOW_SAMPLES;
    if (c->sample_count < WINDOW_SAMPLES)
        c->sample_count++;
}

/* The right edge the sender knows of: the newest sample at least one delay
 * old (the advertisement's trip back), else the oldest, which the
 * handshake carried. */
static uint64_t known_right_edge(const struct conn* c, int64_t now)
{
    if (window_unknown || cfg.window_model == WINDOW_CLIENT_BUFFER)
        return UINT64_MAX;
    const struct window_sample* oldest = NULL;
    for (unsigned i = 1; i <= c->sample_count; ++i) {
        const struct window_sample* s = &c->samples[(c->sample_next + WINDOW_SAMPLES - i) % WINDOW_SAMPLES];
        if (s->at <= now - cfg.delay)
            return s->right_edge;
        oldest = s;
    }
    return oldest ? oldest->right_edge : 0;
}

/* ---- connections ---- */

static void watch(int epoll_fd, int fd, struct endpoint* end)
{
    struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, .data.ptr = end};
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        perror("link_relay: epoll_ctl");
        exit(1);
    }
}

static void set_no_delay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

/* A socket for sock_diag, named by its own address and its peer's. */
static int describe_socket(const struct sockaddr_storage* own, const struct sockaddr_storage* peer,
                           struct inet_diag_sockid* id)
{
    memset(id, 0, sizeof *id);
    id->idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id->idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (own->ss_family == AF_INET) {
        const struct sockaddr_in* o = (const struct sockaddr_in*)own;
        const struct sockaddr_in* p = (const struct sockaddr_in*)peer;
        id->idiag_sport = o->sin_port;
        id->idiag_dport = p->sin_port;
        memcpy(id->idiag_src, &o->sin_addr, sizeof o->sin_addr);
        memcpy(id->idiag_dst, &p->sin_addr, sizeof p->sin_addr);
    } else if (own->ss_family == AF_INET6) {
        const struct sockaddr_in6* o = (const struct sockaddr_in6*)own;
        const struct sockaddr_in6* p = (const struct sockaddr_in6*)peer;
        id->idiag_sport = o->sin6_port;
        id->idiag_dport = p->sin6_port;
        memcpy(id->idiag_src, &o->sin6_addr, sizeof o->sin6_addr);
        memcpy(id->idiag_dst, &p->sin6_addr, sizeof p->sin6_addr);
    }
    return own->ss_family;
}

/* The client's socket is the one whose own address is our peer's. */
static void describe_client(struct conn* c)
{
    struct sockaddr_storage peer, local;
    socklen_t peer_length = sizeof peer, local_length = sizeof local;
    memset(&peer, 0, sizeof peer);
    memset(&local, 0, sizeof local);
    if (getpeername(c->fd[CLIENT], (struct sockaddr*)&peer, &peer_length) == 0 &&
        getsockname(c->fd[CLIENT], (struct sockaddr*)&local, &local_length) == 0)
        c->family = describe_socket(&peer, &local, &c->client_id);
}

/* Whether this kernel answers sock_diag: asked about the listening socket. */
static bool diag_works(int listen_fd)
{
    struct sockaddr_storage local, nobody;
    socklen_t length = sizeof local;
    memset(&local, 0, sizeof local);
    if (diag_fd < 0 || getsockname(listen_fd, (struct sockaddr*)&local, &length) != 0)
        return false;
    memset(&nobody, 0, sizeof nobody);
    nobody.ss_family = local.ss_family;
    struct inet_diag_sockid id;
    int family = describe_socket(&local, &nobody, &id);
    struct client_view view;
    return query_socket(family, &id, &view);
}

static void accept_all(int epoll_fd, int listen_fd, const struct addrinfo* upstream)
{
    for (;;) {
        int client = accept4(listen_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (!would_block() && errno != EINTR && errno != ECONNABORTED)
                perror("link_relay: accept");
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        int server = socket(upstream->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (server < 0 || (connect(server, upstream->ai_addr, upstream->ai_addrlen) != 0 && errno != EINPROGRESS)) {
            perror("link_relay: connect to the upstream server");
            if (server >= 0)
                close(server);
            close(client);
            continue;
        }
        set_no_delay(client);
        set_no_delay(server);
        struct conn* c = calloc(1, sizeof *c);
        if (!c) {
            perror("link_relay: calloc");
            exit(1);
        }
        int64_t now = now_ns();
        c->id = ++total_count;
        c->fd[CLIENT] = client;
        c->fd[SERVER] = server;
        c->ends[CLIENT] = (struct endpoint){c, CLIENT};
        c->ends[SERVER] = (struct endpoint){c, SERVER};
        c->accepted_at = now;
        c->ready_at = now + 2 * cfg.delay;
        c->cwnd = INITIAL_SEGMENTS * SEGMENT;
        c->max_cwnd = c->cwnd;
        c->restarted_for = -1;
        c->retry_at = NEVER;
        describe_client(c);
        c->tuning_at = now;
        c->tuning_space = INITIAL_SEGMENTS * SEGMENT;
        if (cfg.window_model == WINDOW_EMULATED)
            sample_window(c, now);
        c->next = conns;
        conns = c;
        open_count++;
        watch(epoll_fd, client, &c->ends[CLIENT]);
        watch(epoll_fd, server, &c->ends[SERVER]);
    }
}

static void finish_connect(struct conn* c)
{
    if (c->connected || !c->writable[SERVER])
        return;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(c->fd[SERVER], SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        fprintf(stderr, "link_relay: connect to the upstream server: %s\n", strerror(error));
        kill_conn(c, NULL);
        return;
    }
    c->connected = true;
}

/* Client -> server: read what the client sends, hand it on when it has
 * crossed. */
static void read_client(struct conn* c, int64_t now)
{
    while (!c->dead && c->readable[CLIENT] && !c->eof[CLIENT] && c->up_held < UP_HELD_LIMIT) {
        struct chunk* ch = chunk_new();
        ssize_t n = recv(c->fd[CLIENT], ch->data, cfg.chunk_max, 0);
        int64_t after = c->up.tail ? c->up.tail->arrive_at : 0;
        if (n > 0) {
            ch->size = (uint32_t)n;
            int64_t hold = 0;
            if (cfg.hold_max > 0 && (c->last_up_read == 0 || now - c->last_up_read > REQUEST_GAP)) {
                hold = draw_hold();
                if (cfg.verbose)
                    fprintf(stderr, "link_relay: connection %u: a request held %.3f s\n", c->id, (double)hold / 1e9);
            }
            c->last_up_read = now;
            ch->arrive_at = max64(max64(now, c->ready_at) + link_time((uint64_t)n) + cfg.delay + hold, after);
            chunk_push(&c->up, ch);
            c->up_held += (uint64_t)n;
        } else if (n == 0) {
            c->eof[CLIENT] = true;
            ch->fin = true;
            ch->arrive_at = max64(now + cfg.delay, after);
            chunk_push(&c->up, ch);
        } else {
            chunk_free(ch);
            if (would_block())
                c->readable[CLIENT] = false;
            else if (errno != EINTR)
                kill_conn(c, "the client reset the connection");
        }
    }
}

static void write_server(struct conn* c, int64_t now)
{
    struct chunk* ch;
    while (!c->dead && c->connected && c->writable[SERVER] && (ch = c->up.head) && ch->arrive_at <= now) {
        if (ch->fin) {
            shutdown(c->fd[SERVER], SHUT_WR);
            c->up_fin_sent = true;
            chunk_pop(&c->up);
            continue;
        }
        ssize_t n = send(c->fd[SERVER], ch->data + ch->written, ch->size - ch->written, MSG_NOSIGNAL);
        if (n > 0) {
            ch->written += (uint32_t)n;
            if (ch->written == ch->size) {
                c->up_held -= ch->size;
                c->up_bytes += ch->size;
                total_up += ch->size;
                chunk_pop(&c->up);
            }
        } else if (n < 0 && would_block()) {
            c->writable[SERVER] = false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            kill_conn(c, "the server no longer takes data");
        }
    }
}

/* Server -> client: acknowledgements back at the sender. */
static void take_acks(struct conn* c, int64_t now)
{
    struct chunk* ch;
    while ((ch = c->down.head) && ch != c->down_next && ch->ack_at <= now) {
        if (!ch->fin) {
            c->in_flight -= ch->size;
            /* Slow start grows the window only while it was what held the
             * sender back, as Linux's tcp_is_cwnd_limited() does. */
            if (c->cwnd < 2 * ch->flight_after) {
                c->cwnd += ch->size;
                if (c->cwnd > c->max_cwnd)
                    c->max_cwnd = c->cwnd;
            }
        }
        chunk_pop(&c->down);
    }
}

static void write_client(struct conn* c, int64_t now)
{
    struct chunk* ch;
    while (!c->dead && c->writable[CLIENT] && (ch = c->down_next) && ch->arrive_at <= now) {
        if (ch->fin) {
            shutdown(c->fd[CLIENT], SHUT_WR);
            c->down_fin_sent = true;
            ch->ack_at = now;
            c->down_next = ch->next;
            continue;
        }
        ssize_t n = send(c->fd[CLIENT], ch->data + ch->written, ch->size - ch->written, MSG_NOSIGNAL);
        if (n > 0) {
            ch->written += (uint32_t)n;
            c->written += (uint64_t)n;
            total_down += (uint64_t)n;
            if (ch->written == ch->size) {
                ch->ack_at = now + cfg.delay;
                c->down_next = ch->next;
            }
        } else if (n < 0 && would_block()) {
            c->writable[CLIENT] = false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            kill_conn(c, "the client is gone");
        }
    }
}

static void push_down(struct conn* c, struct chunk* ch)
{
    chunk_push(&c->down, ch);
    if (!c->down_next)
        c->down_next = ch;
}

/* Room in the queue in front of the link, in bytes. */
static uint64_t queue_room(int64_t now)
{
    if (cfg.rate <= 0)
        return UINT64_MAX;
    int64_t backlog = link_free_at > now ? link_free_at - now : 0;
    if (backlog >= cfg.queue)
        return 0;
    return (uint64_t)((double)(cfg.queue - backlog) * cfg.rate / 8e9);
}

/* The sender hands one chunk to the link when its congestion window, the
 * receiver's window and the queue all have room. Returns whether it did. */
static bool release_one(struct conn* c, int64_t now)
{
    c->retry_at = NEVER;
    if (c->dead || !c->connected || !c->readable[SERVER] || c->eof[SERVER])
        return false;

    uint64_t edge = known_right_edge(c, now);
    uint64_t by_window = edge > c->released ? edge - c->released : 0;
    /* Slow-start restart, checked where Linux checks it: when the sender
     * has data and may send again (new data from the server, or a window
     * update from the receiver) with nothing in flight, over the whole
     * idle time since its last data segment. */
    if (cfg.slow_start_restart && c->in_flight == 0 && c->last_release > 0 &&
        c->restarted_for != c->last_release && by_window >= SEGMENT && now - c->last_release > cfg.rto) {
        int64_t idle = now - c->last_release;
        uint64_t cwnd = c->cwnd;
        while ((idle -= cfg.rto) > 0 && cwnd > INITIAL_SEGMENTS * SEGMENT)
            cwnd >>= 1;
        c->cwnd = cwnd > INITIAL_SEGMENTS * SEGMENT ? cwnd : INITIAL_SEGMENTS * SEGMENT;
        c->restarted_for = c->last_release;
        if (cfg.verbose)
            fprintf(stderr, "link_relay: connection %u: slow start restarted after %.3f s idle: window %llu\n", c->id,
                    (double)(now - c->last_release) / 1e9, (unsigned long long)c->cwnd);
    }

    uint64_t by_cwnd = c->cwnd > c->in_flight ? c->cwnd - c->in_flight : 0;
    uint64_t by_queue = queue_room(now);
    uint64_t room = min_u64(min_u64(by_cwnd, by_window), min_u64(by_queue, cfg.chunk_max));
    /* Whole segments, unless nothing is in flight at all. */
    if (room < SEGMENT && (room == 0 || c->in_flight > 0)) {
        if (by_queue < SEGMENT)
            c->retry_at = link_free_at - cfg.queue + link_time(SEGMENT);
        else if (by_window < SEGMENT)
            c->retry_at = now + cfg.sample_gap;
        /* else the congestion window: the next acknowledgement */
        return false;
    }

    struct chunk* ch = chunk_new();
    ssize_t n = recv(c->fd[SERVER], ch->data, room, 0);
    if (n > 0) {
        ch->size = (uint32_t)n;
        int64_t start = max64(now, link_free_at);
        link_free_at = start + link_time((uint64_t)n);
        ch->arrive_at = link_free_at + cfg.delay;
        c->released += (uint64_t)n;
        c->in_flight += (uint64_t)n;
        ch->flight_after = c->in_flight;
        c->last_release = now;
        push_down(c, ch);
        return true;
    }
    chunk_free(ch);
    if (n < 0 && would_block()) {
        c->readable[SERVER] = false;
        return false;
    }
    if (n < 0 && errno == EINTR)
        return true;
    /* The server's end of the answer (or a reset): a FIN after the data. */
    c->eof[SERVER] = true;
    struct chunk* fin = fin_new();
    fin->arrive_at = max64(now + cfg.delay, c->down.tail ? c->down.tail->arrive_at : 0);
    push_down(c, fin);
    return true;
}

/* Every connection with data may hand on one chunk per turn, in an order
 * that moves on each time, so that no connection owns the link. */
static void release_all(int64_t now)
{
    bool moved = true;
    for (int turns = 0; moved && turns < 100000; ++turns) {
        moved = false;
        for (struct conn* c = conns; c; c = c->next)
            if (release_one(c, now))
                moved = true;
    }
    if (conns && conns->next) {
        struct conn* first = conns;
        conns = first->next;
        struct conn* last = conns;
        while (last->next)
            last = last->next;
        last->next = first;
        first->next = NULL;
    }
}

static int64_t next_event(const struct conn* c)
{
    int64_t at = c->retry_at;
    if (c->connected && c->writable[SERVER] && c->up.head)
        at = c->up.head->arrive_at < at ? c->up.head->arrive_at : at;
    if (c->writable[CLIENT] && c->down_next)
        at = c->down_next->arrive_at < at ? c->down_next->arrive_at : at;
    if (c->down.head && c->down.head != c->down_next)
        at = c->down.head->ack_at < at ? c->down.head->ack_at : at;
    return at;
}

static void close_conn(struct conn* c, int64_t now)
{
    if (cfg.verbose)
        fprintf(stderr, "link_relay: connection %u: %llu bytes down, %llu up in %.3f s; congestion window up to %llu\n",
                c->id, (unsigned long long)c->written, (unsigned long long)c->up_bytes,
                (double)(now - c->accepted_at) / 1e9, (unsigned long long)c->max_cwnd);
    close(c->fd[CLIENT]);
    close(c->fd[SERVER]);
    while (c->up.head)
        chunk_pop(&c->up);
    while (c->down.head)
        chunk_pop(&c->down);
    free(c);
    open_count--;
}

static void close_finished(int64_t now)
{
    struct conn** link = &conns;
    while (*link) {
        struct conn* c = *link;
        bool done = c->dead || (c->up_fin_sent && c->down_fin_sent && !c->up.head);
        if (done) {
            *link = c->next;
            close_conn(c, now);
        } else {
            link = &c->next;
        }
    }
}

static void write_stats(void)
{
    if (!cfg.stats_path)
        return;
    char temporary[4096];
    snprintf(temporary, sizeof temporary, "%s.tmp", cfg.stats_path);
    FILE* f = fopen(temporary, "w");
    if (!f) {
        perror(temporary);
        return;
    }
    fprintf(f, "%llu %llu %u %u\n", (unsigned long long)total_down, (unsigned long long)total_up, open_count,
            total_count);
    if (fclose(f) != 0 || rename(temporary, cfg.stats_path) != 0)
        perror(cfg.stats_path);
}

/* ---- set-up ---- */

static int usage(void)
{
    fprintf(stderr, "usage: link_relay --listen [ADDR:]PORT --upstream HOST:PORT [--delay MS] [--rate MBIT]\n"
                    "                  [--queue MS] [--hold MS|MIN-MAX] [--seed N] [--no-slow-start-restart]\n"
                    "                  [--window-model emulated|client-buffer] [--stats FILE] [--verbose]\n");
    return 2;
}

/* "HOST:PORT" (or "PORT" with a default host) into host and port. */
static bool split_address(const char* text, const char* default_host, char* host, size_t host_size, char* port,
                          size_t port_size)
{
    const char* colon = strrchr(text, ':');
    const char* port_text = colon ? colon + 1 : text;
    size_t host_length = colon ? (size_t)(colon - text) : strlen(default_host);
    const char* host_text = colon ? text : default_host;
    if (host_length == 0 || host_length >= host_size || strlen(port_text) == 0 || strlen(port_text) >= port_size)
        return false;
    memcpy(host, host_text, host_length);
    host[host_length] = '\0';
    strcpy(port, port_text);
    return true;
}

static struct addrinfo* resolve(const char* text, const char* default_host, bool passive)
{
    char host[256], port[32];
    if (!split_address(text, default_host, host, sizeof host, port, sizeof port))
        return NULL;
    struct addrinfo hints, *result = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    int error = getaddrinfo(host, port, &hints, &result);
    if (error != 0) {
        fprintf(stderr, "link_relay: %s: %s\n", text, gai_strerror(error));
        return NULL;
    }
    return result;
}

/* "MS" or "MIN-MAX" (milliseconds) into nanoseconds. */
static bool parse_hold(const char* text, int64_t* low, int64_t* high)
{
    char* end = NULL;
    errno = 0;
    double a = strtod(text, &end);
    double b = a;
    if (errno == 0 && end != text && *end == '-') {
        const char* second = end + 1;
        b = strtod(second, &end);
        if (end == second)
            return false;
    }
    if (errno != 0 || end == text || *end != '\0' || !(a >= 0) || !(b >= a) || b > 1e6)
        return false;
    *low = (int64_t)(a * NS_PER_MS);
    *high = (int64_t)(b * NS_PER_MS);
    return true;
}

static bool parse_ms(const char* text, double* out)
{
    char* end = NULL;
    errno = 0;
    double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= 0) || v > 1e6)
        return false;
    *out = v;
    return true;
}

int main(int argc, char** argv)
{
    static const struct option options[] = {
        {"listen", required_argument, NULL, 'l'}, {"upstream", required_argument, NULL, 'u'},
        {"delay", required_argument, NULL, 'd'},  {"rate", required_argument, NULL, 'r'},
        {"queue", required_argument, NULL, 'q'},  {"stats", required_argument, NULL, 's'},
        {"verbose", no_argument, NULL, 'v'},      {"hold", required_argument, NULL, 'h'},
        {"seed", required_argument, NULL, 'S'},   {"no-slow-start-restart", no_argument, NULL, 'n'},
        {"window-model", required_argument, NULL, 'w'}, {NULL, 0, NULL, 0},
    };
    cfg.slow_start_restart = true;
    cfg.window_model = WINDOW_EMULATED;
    cfg.seed = 1;
    const char* listen_text = NULL;
    const char* upstream_text = NULL;
    double delay_ms = 0, rate_mbit = 0, queue_ms = -1;
    int option;
    while ((option = getopt_long(argc, argv, "l:u:d:r:q:s:vh:S:nw:", options, NULL)) != -1) {
        switch (option) {
        case 'l': listen_text = optarg; break;
        case 'u': upstream_text = optarg; break;
        case 'd': if (!parse_ms(optarg, &delay_ms)) return usage(); break;
        case 'r': if (!parse_ms(optarg, &rate_mbit)) return usage(); break;
        case 'q': if (!parse_ms(optarg, &queue_ms)) return usage(); break;
        case 's': cfg.stats_path = optarg; break;
        case 'v': cfg.verbose = true; break;
        case 'h': if (!parse_hold(optarg, &cfg.hold_min, &cfg.hold_max)) return usage(); break;
        case 'S': {
            char* end = NULL;
            errno = 0;
            cfg.seed = strtoull(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0')
                return usage();
            break;
        }
        case 'n': cfg.slow_start_restart = false; break;
        case 'w':
            if (strcmp(optarg, "emulated") == 0)
                cfg.window_model = WINDOW_EMULATED;
            else if (strcmp(optarg, "client-buffer") == 0)
                cfg.window_model = WINDOW_CLIENT_BUFFER;
            else
                return usage();
            break;
        default: return usage();
        }
    }
    if (!listen_text || !upstream_text || optind != argc)
        return usage();

    cfg.delay = (int64_t)(delay_ms * NS_PER_MS);
    cfg.rate = rate_mbit * 1e6;
    cfg.queue = queue_ms >= 0 ? (int64_t)(queue_ms * NS_PER_MS) : 2 * cfg.delay;
    if (cfg.queue < link_time(SEGMENT))
        cfg.queue = link_time(SEGMENT);
    if (cfg.rate > 0) {
        double per_ms = cfg.rate / 8e3;
        cfg.chunk_max = per_ms < SEGMENT ? SEGMENT : per_ms > 65536 ? 65536 : (uint32_t)per_ms;
    } else {
        cfg.chunk_max = 256 * 1024;
    }
    /* Fine enough that one delay back spans many samples; coarse enough
     * to cost little. */
    cfg.sample_gap = max64(cfg.delay / (WINDOW_SAMPLES / 2), 250000);
    cfg.rto = 2 * cfg.delay + 200 * NS_PER_MS;
    random_state = cfg.seed;

    struct addrinfo* upstream = resolve(upstream_text, "127.0.0.1", false);
    struct addrinfo* local = resolve(listen_text, "127.0.0.1", true);
    if (!upstream || !local)
        return usage();

    diag_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    FILE* rmem = fopen("/proc/sys/net/ipv4/tcp_rmem", "r");
    unsigned long long rmem_min, rmem_default, rmem_max;
    if (rmem && fscanf(rmem, "%llu %llu %llu", &rmem_min, &rmem_default, &rmem_max) == 3) {
        tcp_rmem_default = rmem_default;
        tcp_rmem_max = rmem_max;
    }
    if (rmem)
        fclose(rmem);

    int listen_fd = socket(local->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (listen_fd < 0 || setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(listen_fd, local->ai_addr, local->ai_addrlen) != 0 || listen(listen_fd, 256) != 0) {
        perror("link_relay: listen");
        return 1;
    }
    freeaddrinfo(local);
    if (!diag_works(listen_fd)) {
        fprintf(stderr, "link_relay: this kernel does not describe sockets (sock_diag): no receive window\n");
        window_unknown = true;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, NULL);
    signal(SIGPIPE, SIG_IGN);
    int signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

    int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (signal_fd < 0 || epoll_fd < 0) {
        perror("link_relay: set-up");
        return 1;
    }
    struct endpoint listen_end = {NULL, CLIENT}, signal_end = {NULL, SERVER};
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = &listen_end};
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
    ev.data.ptr = &signal_end;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, signal_fd, &ev);
    /* Timers to the microsecond: at 1 Gbit/s the default 50 us slack is
     * several segments. */
    prctl(PR_SET_TIMERSLACK, 1000UL);

    if (cfg.verbose)
        fprintf(stderr,
                "link_relay: %s -> %s, delay %.3f ms each way, rate %.1f Mbit/s, queue %.3f ms, requests held"
                " %.3f-%.3f s (seed %llu), slow-start restart %s, %s window\n",
                listen_text, upstream_text, delay_ms, rate_mbit, (double)cfg.queue / NS_PER_MS,
                (double)cfg.hold_min / 1e9, (double)cfg.hold_max / 1e9, (unsigned long long)cfg.seed,
                cfg.slow_start_restart ? "on" : "off",
                cfg.window_model == WINDOW_EMULATED ? "emulated" : "client-buffer");

    bool running = true;
    while (running) {
        int64_t now = now_ns();
        for (struct conn* c = conns; c; c = c->next) {
            finish_connect(c);
            read_client(c, now);
            write_server(c, now);
            take_acks(c, now);
            write_client(c, now);
            if (!c->dead && cfg.window_model == WINDOW_EMULATED && now - c->sampled_at >= cfg.sample_gap)
                sample_window(c, now);
        }
        release_all(now);
        close_finished(now);

        int64_t wake = NEVER;
        for (struct conn* c = conns; c; c = c->next) {
            int64_t at = next_event(c);
            wake = at < wake ? at : wake;
        }
        struct timespec timeout, *timeout_p = NULL;
        if (wake != NEVER) {
            int64_t wait = wake - now_ns();
            if (wait < 0)
                wait = 0;
            timeout.tv_sec = wait / 1000000000LL;
            timeout.tv_nsec = wait % 1000000000LL;
            timeout_p = &timeout;
        }
        struct epoll_event events[64];
        int n = epoll_pwait2(epoll_fd, events, 64, timeout_p, NULL);
        if (n < 0 && errno != EINTR) {
            perror("link_relay: epoll_pwait2");
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            struct endpoint* end = events[i].data.ptr;
            if (end == &listen_end) {
                accept_all(epoll_fd, listen_fd, upstream);
            } else if (end == &signal_end) {
                struct signalfd_siginfo info;
                while (read(signal_fd, &info, sizeof info) == (ssize_t)sizeof info) {
                    if (info.ssi_signo == SIGUSR1)
                        write_stats();
                    else
                        running = false;
                }
            } else {
                uint32_t e = events[i].events;
                if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                    end->conn->readable[end->side] = true;
                if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR))
                    end->conn->writable[end->side] = true;
            }
        }
    }

    int64_t now = now_ns();
    while (conns) {
        struct conn* c = conns;
        conns = c->next;
        close_conn(c, now);
    }
    while (spare_chunks) {
        struct chunk* c = spare_chunks;
        spare_chunks = c->next;
        free(c);
    }
    freeaddrinfo(upstream);
    close(epoll_fd);
    close(signal_fd);
    close(listen_fd);
    return 0;
}
