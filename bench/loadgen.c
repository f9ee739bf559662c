/* Load generator for one-request-per-connection servers on loopback.
 *
 * N threads, each in a loop: connect, send one GET, read until the server
 * closes, check the response, close. A response counts only when it is
 * complete and correct: the expected status, a Content-Length header, and
 * exactly that many body bytes (and the expected length when one is given).
 * Reading to end-of-stream rather than trusting Connection headers is what
 * makes pelluxd's 404 (no Connection line, closed by the server) count.
 *
 * Bounded by a duration and by a request count, whichever ends first.
 *
 * usage: loadgen -p PORT (-u PATH | -r REQUEST) [-c THREADS] [-d SECONDS] [-n MAX]
 *                [-s STATUS] [-l BODYLEN] [-a ADDR]
 * -u sends a short GET of PATH; -r sends REQUEST as it stands, such as the
 * header of a browser's fetch() that the Python harness builds.
 * prints one line: ok= bad= secs= rps= p50_us= p99_us= max_us= slow= cpu_s=
 * where slow counts responses that took 900 ms or more: a dropped SYN that
 * the client's kernel sent again after its 1 s retransmission time-out.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_THREADS 64
#define IO_TIMEOUT_S 5

static struct sockaddr_in target;
static char request[1024];
static size_t requestLength;
static int wantStatus = 200;
static long long wantBody = -1;
static double deadline;
static long long maxRequests = 1000000;
static atomic_llong issued;

struct worker {
    pthread_t thread;
    unsigned *lat; /* microseconds, one per good response */
    long long capacity, ok, bad;
    char firstError[160];
};

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* The whole response is in `buf` (the server has closed). NULL when good. */
static const char *check(const char *buf, size_t len) {
    static const char *const reasons[] = {"no header end", "bad status line", "wrong status",
                                          "no Content-Length", "body length differs from Content-Length",
                                          "unexpected body length"};
    const char *end = memmem(buf, len, "\r\n\r\n", 4);
    if (end == NULL) return reasons[0];
    if (len < 12 || memcmp(buf, "HTTP/1.", 7) != 0) return reasons[1];
    if (atoi(buf + 9) != wantStatus) return reasons[2];
    long long cl = -1;
    for (const char *line = buf; line < end;) {
        const char *eol = memmem(line, (size_t)(end + 2 - line), "\r\n", 2);
        if (eol == NULL) break;
        if ((size_t)(eol - line) > 15 && strncasecmp(line, "Content-Length:", 15) == 0)
            cl = atoll(line + 15);
        line = eol + 2;
    }
    if (cl < 0) return reasons[3];
    long long body = (long long)(buf + len - (end + 4));
    if (body != cl) return reasons[4];
    if (wantBody >= 0 && body != wantBody) return reasons[5];
    return NULL;
}

static void *run(void *arg) {
    struct worker *w = arg;
    size_t cap = 1 << 16;
    char *buf = malloc(cap);
    struct timeval tv = {IO_TIMEOUT_S, 0};
    while (now() < deadline && atomic_fetch_add(&issued, 1) < maxRequests) {
        double t0 = now();
        const char *err = NULL;
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) {
            err = "socket";
            goto done;
        }
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(s, (struct sockaddr *)&target, sizeof target) != 0) {
            err = "connect";
            goto done;
        }
        if (send(s, request, requestLength, MSG_NOSIGNAL) != (ssize_t)requestLength) {
            err = "send";
            goto done;
        }
        size_t len = 0;
        for (;;) {
            if (len == cap) {
                cap *= 2;
                buf = realloc(buf, cap);
            }
            ssize_t n = recv(s, buf + len, cap - len, 0);
            if (n == 0) break;
            if (n < 0) {
                err = errno == EAGAIN ? "read time-out" : "recv";
                break;
            }
            len += (size_t)n;
        }
        if (err == NULL) err = check(buf, len);
    done:
        if (s >= 0) close(s);
        if (err == NULL && w->ok < w->capacity) {
            w->lat[w->ok++] = (unsigned)((now() - t0) * 1e6);
        } else {
            if (w->bad++ == 0) snprintf(w->firstError, sizeof w->firstError, "%s", err ? err : "overflow");
            if (err && (strcmp(err, "socket") == 0 || strcmp(err, "connect") == 0)) usleep(1000);
        }
    }
    free(buf);
    return NULL;
}

static int cmp(const void *a, const void *b) {
    unsigned x = *(const unsigned *)a, y = *(const unsigned *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    int threads = 1, port = 0;
    double seconds = 3;
    const char *path = NULL, *given = NULL, *addr = "127.0.0.1";
    int opt;
    while ((opt = getopt(argc, argv, "p:u:r:c:d:n:s:l:a:")) != -1) {
        switch (opt) {
            case 'p': port = atoi(optarg); break;
            case 'u': path = optarg; break;
            case 'r': given = optarg; break;
            case 'c': threads = atoi(optarg); break;
            case 'd': seconds = atof(optarg); break;
            case 'n': maxRequests = atoll(optarg); break;
            case 's': wantStatus = atoi(optarg); break;
            case 'l': wantBody = atoll(optarg); break;
            case 'a': addr = optarg; break;
            default: return 2;
        }
    }
    if (port <= 0 || (path == NULL) == (given == NULL) || (given && strlen(given) >= sizeof request) ||
        threads < 1 || threads > MAX_THREADS || seconds <= 0 || seconds > 600 || maxRequests < 1) {
        fprintf(stderr, "usage: loadgen -p PORT (-u PATH | -r REQUEST<1024 bytes) [-c THREADS<=64] "
                        "[-d SECONDS<=600] [-n MAX] [-s STATUS] [-l BODYLEN] [-a 127.x.x.x]\n");
        return 2;
    }
    memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons((unsigned short)port);
    /* Loopback only: this tool never loads anything else. */
    if (inet_pton(AF_INET, addr, &target.sin_addr) != 1 || (ntohl(target.sin_addr.s_addr) >> 24) != 127) {
        fprintf(stderr, "loadgen: %s is not a loopback address\n", addr);
        return 2;
    }
    if (given)
        requestLength = (size_t)snprintf(request, sizeof request, "%s", given);
    else
        requestLength = (size_t)snprintf(request, sizeof request,
                                         "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: loadgen\r\n\r\n",
                                         path, addr, port);

    struct worker w[MAX_THREADS];
    memset(w, 0, sizeof w);
    /* Generous: no machine here completes 200k requests a second per thread. */
    long long per = (long long)(seconds * 200000) + 16;
    if (per > maxRequests) per = maxRequests;
    double start = now();
    deadline = start + seconds;
    for (int i = 0; i < threads; i++) {
        w[i].capacity = per;
        w[i].lat = malloc((size_t)per * sizeof(unsigned));
        if (w[i].lat == NULL) return 1;
        pthread_create(&w[i].thread, NULL, run, &w[i]);
    }
    long long ok = 0, bad = 0;
    for (int i = 0; i < threads; i++) {
        pthread_join(w[i].thread, NULL);
        ok += w[i].ok;
        bad += w[i].bad;
    }
    double secs = now() - start;
    unsigned *all = malloc((size_t)(ok + 1) * sizeof(unsigned));
    long long k = 0;
    for (int i = 0; i < threads; i++) {
        memcpy(all + k, w[i].lat, (size_t)w[i].ok * sizeof(unsigned));
        k += w[i].ok;
    }
    qsort(all, (size_t)ok, sizeof(unsigned), cmp);
    unsigned p50 = ok ? all[(ok - 1) * 50 / 100] : 0;
    unsigned p99 = ok ? all[(ok - 1) * 99 / 100] : 0;
    unsigned mx = ok ? all[ok - 1] : 0;
    long long slow = 0;
    for (long long i = ok; i > 0 && all[i - 1] >= 900000; i--) slow++;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    double cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6 +
                 (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec * 1e-6;
    printf("ok=%lld bad=%lld secs=%.3f rps=%.1f p50_us=%u p99_us=%u max_us=%u slow=%lld cpu_s=%.3f\n", ok,
           bad, secs, ok / secs, p50, p99, mx, slow, cpu);
    for (int i = 0; i < threads; i++) {
        if (w[i].bad) {
            fprintf(stderr, "loadgen: %lld bad, first: %s\n", bad, w[i].firstError);
            break;
        }
    }
    return ok > 0 ? 0 : 1;
}
