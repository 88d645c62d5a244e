/* The floor of the transfer benchmark: one HTTP/1.0 GET over a plain
 * socket, read() into a buffer and write() to the output until the server
 * closes, nothing else.
 *
 *   bare_get HOST PORT PATH OUTPUT [RCVBUF]
 *
 * With RCVBUF the socket asks for that receive buffer before it connects
 * (which turns the kernel's tuning of it off); without, the kernel tunes
 * it. Exits 0 when the reply's status is 200 and its body was written. */

#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

static char buffer[1 << 20];

static int write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0)
            return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: bare_get HOST PORT PATH OUTPUT [RCVBUF]\n");
        return 2;
    }
    struct addrinfo hints, *address;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(argv[1], argv[2], &hints, &address) != 0) {
        fprintf(stderr, "cannot look up %s\n", argv[1]);
        return 1;
    }
    int s = socket(address->ai_family, SOCK_STREAM, 0);
    if (s >= 0 && argc == 6) {
        int size = atoi(argv[5]);
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (s < 0 || connect(s, address->ai_addr, address->ai_addrlen) != 0) {
        perror("connect");
        return 1;
    }
    freeaddrinfo(address);

    int length = snprintf(buffer, sizeof buffer, "GET %s HTTP/1.0\r\nHost: %s:%s\r\nConnection: close\r\n\r\n",
                          argv[3], argv[1], argv[2]);
    if (write_all(s, buffer, (size_t)length) != 0) {
        perror("send");
        return 1;
    }
    int out = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        perror(argv[4]);
        return 1;
    }

    /* The head, then whatever of the body came with it. */
    size_t have = 0;
    char* body = NULL;
    while (!body) {
        ssize_t n = read(s, buffer + have, sizeof buffer - 1 - have);
        if (n <= 0) {
            fprintf(stderr, "no reply head\n");
            return 1;
        }
        have += (size_t)n;
        buffer[have] = '\0';
        body = strstr(buffer, "\r\n\r\n");
    }
    if (strncmp(buffer + 8, " 200 ", 5) != 0) {
        fprintf(stderr, "status: %.12s\n", buffer);
        return 1;
    }
    body += 4;
    if (write_all(out, body, have - (size_t)(body - buffer)) != 0) {
        perror("write");
        return 1;
    }

    for (;;) {
        ssize_t n = read(s, buffer, sizeof buffer);
        if (n < 0) {
            perror("read");
            return 1;
        }
        if (n == 0)
            break;
        if (write_all(out, buffer, (size_t)n) != 0) {
            perror("write");
            return 1;
        }
    }
    close(s);
    return close(out) == 0 ? 0 : 1;
}
