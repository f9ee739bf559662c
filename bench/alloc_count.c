/* LD_PRELOAD allocation counter: proves that the request path of a server
 * never touches the heap.
 *
 * Every malloc, calloc, realloc, aligned allocation and strdup-by-malloc goes
 * through these wrappers, which count and forward to glibc's own entry points
 * (no dlsym, so no allocation of our own). On SIGUSR1 the counts are written
 * to $ALLOC_COUNT_FILE as one line "malloc=N calloc=N realloc=N memalign=N
 * total=N". The handler uses SA_RESTART and only write(2), so a server idle
 * in accept() just goes on waiting; send the signal between loads, not
 * during one (a poll() in progress would see EINTR).
 *
 * build: cc -O2 -shared -fPIC -o alloc_count.so alloc_count.c
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

static atomic_ulong nMalloc, nCalloc, nRealloc, nMemalign;

void *malloc(size_t n) {
    atomic_fetch_add(&nMalloc, 1);
    return __libc_malloc(n);
}

void *calloc(size_t k, size_t n) {
    atomic_fetch_add(&nCalloc, 1);
    return __libc_calloc(k, n);
}

void *realloc(void *p, size_t n) {
    atomic_fetch_add(&nRealloc, 1);
    return __libc_realloc(p, n);
}

void *memalign(size_t a, size_t n) {
    atomic_fetch_add(&nMemalign, 1);
    return __libc_memalign(a, n);
}

void *aligned_alloc(size_t a, size_t n) { return memalign(a, n); }

int posix_memalign(void **out, size_t a, size_t n) {
    void *p = memalign(a, n);
    if (p == NULL) return 12; /* ENOMEM */
    *out = p;
    return 0;
}

static char *putNumber(char *at, const char *name, unsigned long v) {
    size_t len = strlen(name);
    memcpy(at, name, len);
    at += len;
    char digits[24];
    int k = 0;
    do {
        digits[k++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (k > 0) *at++ = digits[--k];
    return at;
}

static void report(int sig) {
    (void)sig;
    const char *path = getenv("ALLOC_COUNT_FILE");
    if (path == NULL) return;
    unsigned long m = atomic_load(&nMalloc), c = atomic_load(&nCalloc), r = atomic_load(&nRealloc),
                  a = atomic_load(&nMemalign);
    char line[160];
    char *at = line;
    at = putNumber(at, "malloc=", m);
    at = putNumber(at, " calloc=", c);
    at = putNumber(at, " realloc=", r);
    at = putNumber(at, " memalign=", a);
    at = putNumber(at, " total=", m + c + r + a);
    *at++ = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, line, (size_t)(at - line));
    close(fd);
}

__attribute__((constructor)) static void install(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = report;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, NULL);
}
