/* The reference for the benchmarks: the least any program of pelluxd's shape
 * could do per request. One connection at a time: accept; read the header
 * until CRLFCRLF; one fixed 200 header; the file in 1024-byte read/send
 * chunks; close. No logging, no routing, no checks beyond what is needed to
 * stay up.
 *
 * usage: minimal_server DOCROOT PORT [cork] [404]
 *   cork  set TCP_CORK on each connection before the header (same sends,
 *         fuller segments; close() flushes)
 *   404   answer every request with the fixed 404, touching no file
 * A file that cannot be opened gets the same fixed 404.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define CHUNK 1024
#define BACKLOG 5 /* the same as pelluxd, so concurrency 8 sees the same SYN drops */

static const char notFound[] =
    "HTTP/1.1 404 NOT FOUND FILE NOT FOUND!\r\nContent-Type: text/html;charset=utf-8\r\n"
    "Content-Encoding: none\r\nContent-Length: 0\r\n\r\n";

static void serve(int c, const char *root, size_t rootLength, int always404) {
    char request[4096];
    size_t got = 0;
    for (;;) {
        ssize_t n = recv(c, request + got, sizeof request - 1 - got, 0);
        if (n <= 0) return;
        got += (size_t)n;
        request[got] = '\0';
        if (strstr(request, "\r\n\r\n") != NULL) break;
        if (got == sizeof request - 1) return;
    }
    int fd = -1;
    if (!always404) {
        char path[512];
        char *target = strchr(request, ' ');
        if (target == NULL) return;
        target++;
        size_t len = strcspn(target, " ?");
        if (rootLength + len >= sizeof path) return;
        memcpy(path, root, rootLength);
        memcpy(path + rootLength, target, len);
        path[rootLength + len] = '\0';
        fd = open(path, O_RDONLY);
    }
    if (fd < 0) {
        send(c, notFound, sizeof notFound - 1, 0);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) == 0) {
        char header[256];
        int h = snprintf(header, sizeof header,
                         "HTTP/1.1 200 OK\r\nContent-Type: text/html;charset=utf-8\r\n"
                         "Content-Encoding: none\r\nConnection: Close\r\nContent-Length: %lld\r\n\r\n",
                         (long long)st.st_size);
        if (send(c, header, (size_t)h, 0) == h) {
            char chunk[CHUNK];
            ssize_t n;
            while ((n = read(fd, chunk, sizeof chunk)) > 0) {
                if (send(c, chunk, (size_t)n, 0) != n) break;
            }
        }
    }
    close(fd);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DOCROOT PORT [cork] [404]\n", argv[0]);
        return 2;
    }
    int cork = 0, always404 = 0;
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "cork") == 0) cork = 1;
        else if (strcmp(argv[i], "404") == 0) always404 = 1;
    }
    signal(SIGPIPE, SIG_IGN);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((unsigned short)atoi(argv[2]));
    if (bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, BACKLOG) != 0) {
        perror("listen");
        return 1;
    }
    size_t rootLength = strlen(argv[1]);
    for (;;) {
        int c = accept(s, NULL, NULL);
        if (c < 0) continue;
        if (cork) setsockopt(c, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
        serve(c, argv[1], rootLength, always404);
        close(c);
    }
}
