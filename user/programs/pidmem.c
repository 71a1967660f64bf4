/*
 * One process's memory seen and changed by another, run as the first
 * program: process_vm_readv and process_vm_writev on a forked child and
 * their errors, the child's /proc/PID/mem, a region's line in
 * /proc/self/maps, and the access rules that keep an unprivileged process
 * out of process 1's memory.  Exits with the number of the first case that
 * failed.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ktap.h"

struct iovec {
    void *iov_base;
    size_t iov_len;
};

int waitpid(int pid, int *status, int options);
int kill(int pid, int sig);
int mkdir(const char *path, int mode);
int mount(const char *source, const char *target, const char *type, unsigned long flags, const void *data);
int setuid(int uid);
long process_vm_readv(int pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                      unsigned long riovcnt, unsigned long flags);
long process_vm_writev(int pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                       unsigned long riovcnt, unsigned long flags);

/* The layout assumes 4096-byte pages: pages + PAGE is then the first byte of the unmapped second
   page, and the fault cases rely on that. */
#define PAGE 4096ul
/* A nonzero uid, so after setuid the process no longer runs as root. */
#define NOBODY 65534

/* Static, so the forked child holds its own copy at the same address, and the parent passes its
   own &target as the remote address. The child expects vm_text at offset 0 and mem_text at offset
   32; 32 plus mem_text's 20 bytes fits in 64. */
static char target[64];
/* Mapped in main before the fork, so the child has the same mapping; the child fills the last 16
   bytes of the mapped page with 'c'. */
static char *pages;  /* one page mapped, the page after it not */
static int child;

static const char child_text[] = "the child's own bytes";
static const char vm_text[] = "written by writev";
static const char mem_text[] = "written through mem";

/* The child fills its copy of the buffers, says so, and waits to be told
 * to check what the parent wrote into it. */
static void run_child(int ready_fd, int go_fd)
{
    /* Zeroed first so the bytes after child_text are known zero in the child's copy. */
    memset(target, 0, sizeof(target));
    memcpy(target, child_text, sizeof(child_text));
    memset(pages + PAGE - 16, 'c', 16);
    char c = 'r';
    /* One byte on ready tells the parent the buffers are set, then the read on go blocks until the
       parent has run every case; exit 2 if either pipe call fails. */
    if (write(ready_fd, &c, 1) != 1 || read(go_fd, &c, 1) != 1)
        _exit(2);
    /* Both writes must be there: vm_text at offset 0 from the writev case and mem_text at offset
       32 from the mem-file case. */
    int ok = !memcmp(target, vm_text, sizeof(vm_text)) && !memcmp(target + 32, mem_text, sizeof(mem_text));
    _exit(ok ? 0 : 1);
}

static long readv_from(int pid, void *local, size_t llen, const void *remote, size_t rlen)
{
    /* The cast drops const because iovec's base is not const; the result is bytes read or -1. */
    struct iovec l = {local, llen}, r = {(void *)remote, rlen};
    return process_vm_readv(pid, &l, 1, &r, 1, 0);
}

static int readv_sees_the_childs_memory(void)
{
    char got[sizeof(child_text)] = {0};
    /* Two local pieces for one remote one. */
    struct iovec l[2] = {{got, 5}, {got + 5, sizeof(got) - 5}};
    /* One 22-byte remote piece is scattered into 5 and 17 local bytes; the full count must come
       back and match the parent's own copy of the text, which the child also copied. */
    struct iovec r = {target, sizeof(got)};
    return process_vm_readv(child, l, 2, &r, 1, 0) == (long)sizeof(got) && !memcmp(got, child_text, sizeof(got));
}

static int writev_changes_the_childs_memory(void)
{
    char src[sizeof(vm_text)];
    memcpy(src, vm_text, sizeof(src));
    struct iovec l = {src, sizeof(src)}, r = {target, sizeof(src)};
    if (process_vm_writev(child, &l, 1, &r, 1, 0) != (long)sizeof(src))
        return 0;
    /* Read back from the child; the last memcmp needs the parent's target to still differ, since
       the parent never writes it, which shows the write landed only in the child. */
    char back[sizeof(vm_text)] = {0};
    return readv_from(child, back, sizeof(back), target, sizeof(back)) == (long)sizeof(back) &&
           !memcmp(back, vm_text, sizeof(back)) && memcmp(target, vm_text, sizeof(vm_text));
}

static int vector_calls_report_their_errors(void)
{
    char buf[64];
    struct iovec l = {buf, sizeof(buf)}, r = {target, 8};
    struct iovec none = {buf, 0};
    /* Nonzero flags are refused with EINVAL. */
    errno = 0;
    if (process_vm_readv(child, &l, 1, &r, 1, 1) != -1 || errno != EINVAL)
        return 0;
    errno = 0;
    if (process_vm_readv(32000, &l, 1, &r, 1, 0) != -1 || errno != ESRCH)
        return 0;
    /* A zero-length local piece moves nothing and returns 0, not an error. */
    if (process_vm_readv(child, &none, 1, &r, 1, 0) != 0)
        return 0;
    /* A remote piece running into the unmapped page: what came before it. */
    memset(buf, 0, sizeof(buf));
    /* Starts 16 bytes before the unmapped page and asks for 64: only those 16 come back, so the
       count is 16 rather than -1. */
    if (readv_from(child, buf, 64, pages + PAGE - 16, 64) != 16)
        return 0;
    for (int i = 0; i < 16; i++)
        if (buf[i] != 'c')
            return 0;
    errno = 0;
    /* When the first remote byte is already unmapped nothing is read, so the call fails with
       EFAULT. */
    return readv_from(child, buf, 8, pages + PAGE, 8) == -1 && errno == EFAULT;
}

static int mem_file_reads_and_writes_by_address(void)
{
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d/mem", child);
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return 0;
    char got[sizeof(vm_text)] = {0};
    /* Offsets in the mem file are addresses in the child; the child's target must already hold
       vm_text, so this case has to run after the writev case. */
    int ok = lseek(fd, (off_t)(unsigned long)target, SEEK_SET) == (off_t)(unsigned long)target &&
             read(fd, got, sizeof(got)) == (ssize_t)sizeof(got) && !memcmp(got, vm_text, sizeof(got));
    /* Writes mem_text at target + 32 in the child, which run_child checks at the end. */
    ok = ok && lseek(fd, (off_t)(unsigned long)(target + 32), SEEK_SET) >= 0 &&
         write(fd, mem_text, sizeof(mem_text)) == (ssize_t)sizeof(mem_text);
    errno = 0;
    /* Reading at the unmapped page through this file fails with EIO, unlike the EFAULT of the
       vector call. */
    ok = ok && lseek(fd, (off_t)(unsigned long)(pages + PAGE), SEEK_SET) >= 0 && read(fd, got, 4) == -1 &&
         errno == EIO;
    close(fd);
    return ok;
}

static int maps_shows_the_region_line(void)
{
    static char text[8192];
    int fd = open("/proc/self/maps", O_RDONLY);
    if (fd < 0)
        return 0;
    size_t len = 0;
    ssize_t n;
    /* Reads until end of file or 8191 bytes, keeping one byte for the terminator. */
    while (len + 1 < sizeof(text) && (n = read(fd, text + len, sizeof(text) - 1 - len)) > 0)
        len += (size_t)n;
    close(fd);
    text[len] = '\0';
    char want[64];
    /* The line for the surviving page: both addresses in at least 8 hex digits, rwxp from the
       protections and MAP_PRIVATE, offset 0, device 00:00, inode 0, a space, then the newline; the
       newlines at both ends make it match a whole line only. */
    snprintf(want, sizeof(want), "\n%08lx-%08lx rwxp 00000000 00:00 0 \n", (unsigned long)pages,
             (unsigned long)pages + PAGE);
    if (!strstr(text, want))
        ktap_diag("no line \"%.*s\" in:\n%s", (int)strlen(want) - 2, want + 1, text);
    return strstr(text, want) != NULL && strstr(text, "[stack]\n") != NULL;
}

/* A process that gave up root may not look into process 1 at all. */
static int unprivileged_reader_is_refused(void)
{
    /* Runs in a child so setuid leaves this process alone. Exit 1: setuid failed; 10 to 15: the
       file at that index opened or gave an errno other than EACCES; 3: the vector read of process
       1 was not refused with EPERM; 4: reading its own memory failed. */
    int pid = fork();
    if (pid == 0) {
        if (setuid(NOBODY))
            _exit(1);
        static const char *const files[] = {"/proc/1/mem", "/proc/1/maps", "/proc/1/smaps", "/proc/1/pagemap",
                                            "/proc/1/auxv", "/proc/1/environ"};
        for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
            errno = 0;
            int fd = open(files[i], O_RDONLY);
            if (fd >= 0 || errno != EACCES)
                _exit(10 + i);
        }
        char buf[8];
        errno = 0;
        if (readv_from(1, buf, sizeof(buf), target, sizeof(buf)) != -1 || errno != EPERM)
            _exit(3);
        /* Its own memory it may still read. */
        if (readv_from(getpid(), buf, sizeof(buf), child_text, sizeof(buf)) != (long)sizeof(buf))
            _exit(4);
        _exit(0);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 0;
    /* status is the raw wait status; shifting by 8 gives the exit code of a normal exit. */
    if (status)
        ktap_diag("the unprivileged child's status: %d", status >> 8);
    return status == 0;
}

int main(void)
{
    mkdir("/proc", 0555);
    /* EBUSY is taken as /proc already mounted. Setup failures exit with 100 to 103, above the case
       numbers 1 to 7. */
    if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) {
        ktap_plan(0);
        printf("# cannot mount /proc: %d\n", errno);
        return 100;
    }
    pages = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    /* Unmapping the second page leaves the address right after the first one unmapped; PROT_EXEC
       gives the x in the maps line. */
    if (pages == MAP_FAILED || munmap(pages + PAGE, PAGE))
        return 101;
    int ready[2], go[2];
    if (pipe(ready) || pipe(go))
        return 102;
    child = fork();
    if (child == 0)
        run_child(ready[1], go[0]);
    char c;
    /* No case may run until the child has filled its buffers. */
    if (child < 0 || read(ready[0], &c, 1) != 1)
        return 103;

    static int (*const cases[])(void) = {readv_sees_the_childs_memory, writev_changes_the_childs_memory,
                                         vector_calls_report_their_errors, mem_file_reads_and_writes_by_address,
                                         maps_shows_the_region_line, unprivileged_reader_is_refused};
    static const char *const names[] = {"readv_sees_the_childs_memory", "writev_changes_the_childs_memory",
                                        "vector_calls_report_their_errors", "mem_file_reads_and_writes_by_address",
                                        "maps_shows_the_region_line", "unprivileged_reader_is_refused"};
    enum { N = sizeof(cases) / sizeof(cases[0]) };
    /* 1-based number of the first failure: if cases 3 and 5 fail the exit status is 3, and 7 means
       only the child's own check failed. */
    int first_failed = 0;
    ktap_plan(N + 1);
    for (int i = 0; i < N; i++)
        if (!ktap_result(cases[i](), names[i]) && !first_failed)
            first_failed = i + 1;
    /* The child checks that both writes reached its memory. */
    int status = -1;
    /* The byte on go lets the child compare; it must then exit with status 0. */
    int ok = write(go[1], "g", 1) == 1 && waitpid(child, &status, 0) == child && status == 0;
    if (!ktap_result(ok, "child_finds_both_writes") && !first_failed)
        first_failed = N + 1;
    return first_failed;
}
