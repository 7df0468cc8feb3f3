// A disk slower than the network, for one folder's ZIP files only: preloaded into Kestrad by
// bench/run.sh, it holds write() calls to a file whose path ends in ".zip" directly below
// BENCH_SLOW_DISK_FOLDER to BENCH_SLOW_DISK_MIB_S MiB/s (default 20). Every other write passes
// untouched. On each close of such a file it writes "bytes=N ms=M" to BENCH_SLOW_DISK_REPORT (the
// bytes it held back and the time from the first to the last of them), so the script can tell that
// the writes were really slowed.
//
// Qt's QFile writes with plain write(), so that is the one call held here.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kUnknown = 0, kPlain = 1, kSlow = 2 };
#define KNOWN_FDS 4096

static ssize_t (*real_write)(int, const void*, size_t);
static int (*real_close)(int);
static char folder[PATH_MAX];
static size_t folder_length;
static const char* report_path;
static double bytes_per_ns;
static unsigned char kinds[KNOWN_FDS]; // per descriptor, forgotten on close

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long long next_free_ns; // when the slow disk has taken every byte given so far
static long long first_write_ns = -1;
static long long last_write_ns;
static unsigned long long slowed_bytes;

static void resolve(void)
{
    if (!real_write)
        real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (!real_close)
        real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
}

__attribute__((constructor)) static void start(void)
{
    resolve();
    const char* named = getenv("BENCH_SLOW_DISK_FOLDER");
    if (!named || !*named || strlen(named) + 2 > sizeof folder)
        return; // nothing to slow
    strcpy(folder, named);
    folder_length = strlen(folder);
    while (folder_length > 1 && folder[folder_length - 1] == '/')
        folder[--folder_length] = '\0';
    const char* rate = getenv("BENCH_SLOW_DISK_MIB_S");
    double mib_per_second = rate && *rate ? atof(rate) : 20.0;
    if (mib_per_second <= 0)
        mib_per_second = 20.0;
    bytes_per_ns = mib_per_second * 1048576.0 / 1e9;
    report_path = getenv("BENCH_SLOW_DISK_REPORT");
}

static long long now_ns(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

static int is_slow_path(int fd)
{
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return 0;
    path[length] = '\0';
    const char* name = path + folder_length + 1;
    return (size_t)length > folder_length + 5 && strncmp(path, folder, folder_length) == 0
        && path[folder_length] == '/' && strchr(name, '/') == NULL && strcmp(path + length - 4, ".zip") == 0;
}

static int is_slow(int fd)
{
    if (folder_length == 0 || fd < 0)
        return 0;
    if (fd >= KNOWN_FDS)
        return is_slow_path(fd);
    int kind = __atomic_load_n(&kinds[fd], __ATOMIC_RELAXED);
    if (kind == kUnknown) {
        kind = is_slow_path(fd) ? kSlow : kPlain;
        __atomic_store_n(&kinds[fd], (unsigned char)kind, __ATOMIC_RELAXED);
    }
    return kind == kSlow;
}

// The disk takes the bytes one after another at the set rate: the caller waits until its bytes are in.
static void take(size_t count)
{
    const long long now = now_ns();
    pthread_mutex_lock(&lock);
    if (first_write_ns < 0)
        first_write_ns = now;
    if (next_free_ns < now)
        next_free_ns = now;
    next_free_ns += (long long)((double)count / bytes_per_ns);
    const long long until = next_free_ns;
    slowed_bytes += count;
    last_write_ns = until;
    pthread_mutex_unlock(&lock);
    struct timespec wake = { until / 1000000000LL, until % 1000000000LL };
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, NULL) != 0) {
    }
}

static void write_report(void)
{
    if (!report_path || !*report_path)
        return;
    pthread_mutex_lock(&lock);
    char text[96];
    const int length = snprintf(text, sizeof text, "bytes=%llu ms=%lld\n", slowed_bytes,
        first_write_ns < 0 ? 0 : (last_write_ns - first_write_ns) / 1000000);
    pthread_mutex_unlock(&lock);
    const int out = open(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return;
    real_write(out, text, (size_t)length); // a short report is the script's to notice
    real_close(out);
}

ssize_t write(int fd, const void* data, size_t count)
{
    resolve();
    const ssize_t written = real_write(fd, data, count);
    if (written > 0 && is_slow(fd))
        take((size_t)written);
    return written;
}

int close(int fd)
{
    resolve();
    int slow = 0;
    if (fd >= 0 && fd < KNOWN_FDS) {
        slow = __atomic_load_n(&kinds[fd], __ATOMIC_RELAXED) == kSlow;
        __atomic_store_n(&kinds[fd], (unsigned char)kUnknown, __ATOMIC_RELAXED);
    }
    const int result = real_close(fd);
    if (slow)
        write_report();
    return result;
}
