/*
 * Checks the error side of the system-call convention end to end: each call
 * below must fail with the given errno (the stub returning -1), or succeed
 * without touching errno.  Calls with more than four arguments check that
 * the words at 16(sp).. reach the kernel, directly and through the indirect
 * call 4000, which shifts every argument down by one.
 */
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ktap.h"

/* Inside the zero page, which no program has mapped. */
#define BAD_POINTER ((void *)16)
#define ERRNO_UNTOUCHED 54321
/* A case's own check failed; it has said why. */
#define MISMATCH (-2)

/* The call with the number in v0 and nothing in a0-a3, past every stub. */
static long raw_syscall(long number, int *error)
{
    register long v0 __asm__("$2") = number;
    register long a3 __asm__("$7");

    __asm__ volatile("syscall"
                     : "+r"(v0), "=r"(a3)
                     :
                     : "$1", "$3", "$4", "$5", "$6", "$8", "$9", "$10", "$11", "$12",
                       "$13", "$14", "$15", "$24", "$25", "hi", "lo", "memory");
    *error = a3 ? (int)v0 : 0;
    return a3 ? -1 : v0;
}

static int fds[2] = { -1, -1 };

static int need_pipe(void)
{
    return fds[0] >= 0 || pipe(fds) == 0;
}

/* A kernel built without pipes answers ENOSYS: the cases that need one are
 * then skipped rather than failed. */
static int pipes_missing(void)
{
    errno = 0;
    return !need_pipe() && errno == ENOSYS;
}

static long write_closed(void) { return write(-1, "x", 1); }
static long read_unopened(void) { char c; return read(1000, &c, 1); }
static long close_unopened(void) { return close(1000); }
static long open_missing(void) { return open("/no/such/file", O_RDONLY); }
static long open_bad_path(void) { return open(BAD_POINTER, O_RDONLY); }

static long pipe_round_trip(void)
{
    char buf[8] = { 0 };

    if (!need_pipe())
        return -1;
    if (write(fds[1], "karvo", 5) != 5 || read(fds[0], buf, sizeof(buf)) != 5)
        return -1;
    if (memcmp(buf, "karvo", 5) != 0) {
        ktap_diag("read back \"%.5s\"", buf);
        return MISMATCH;
    }
    return 0;
}

static long write_bad_buffer(void)
{
    return need_pipe() ? write(fds[1], BAD_POINTER, 1) : -1;
}

static long seek_pipe(void)
{
    return need_pipe() ? lseek(fds[0], 0, SEEK_SET) : -1;
}

static long indirect_self(void) { return syscall(__NR_syscall); }
static long indirect_past_table(void) { return syscall(__NR_first + __NR_count); }

static long direct_out_of_range(void)
{
    static const long numbers[] = { 0, __NR_first - 1, __NR_first + __NR_count, -1 };

    for (size_t i = 0; i < sizeof(numbers) / sizeof(numbers[0]); i++) {
        int error;

        if (raw_syscall(numbers[i], &error) != -1 || error != ENOSYS) {
            ktap_diag("call %ld: errno %d", numbers[i], error);
            return MISMATCH;
        }
    }
    errno = ENOSYS;
    return -1;
}

static long unimplemented_numbers(void)
{
    static const long numbers[] = { __NR_unimplemented_list };

    for (size_t i = 0; i < sizeof(numbers) / sizeof(numbers[0]); i++) {
        int error;

        if (raw_syscall(numbers[i], &error) != -1 || error != ENOSYS) {
            ktap_diag("direct call %ld: errno %d", numbers[i], error);
            return MISMATCH;
        }
        errno = 0;
        if (syscall(numbers[i]) != -1 || errno != ENOSYS) {
            ktap_diag("indirect call %ld: errno %d", numbers[i], errno);
            return MISMATCH;
        }
    }
    errno = ENOSYS;
    return -1;
}

static long check_fresh_page(void *p)
{
    if (p == MAP_FAILED)
        return -1;
    if (*(volatile int *)p != 0) {
        ktap_diag("new anonymous page not zero");
        return MISMATCH;
    }
    *(volatile int *)p = 1;
    return munmap(p, 4096);
}

static long mmap_anonymous(void)
{
    return check_fresh_page(
        mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
}

/* Not anonymous, so the descriptor matters: only -1 arriving as argument 5
 * gives EBADF (a lost argument would read as 0, the console). */
static long mmap_fd_from_stack(void)
{
    return (long)mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, -1, 0);
}

static long mmap_indirect(void)
{
    return check_fresh_page((void *)syscall(__NR_mips_mmap, 0, 4096, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
}

static long mmap_indirect_fd(void)
{
    return syscall(__NR_mips_mmap, 0, 4096, PROT_READ, MAP_PRIVATE, -1, 0);
}

static long mmap_bad_flags(void)
{
    return (long)mmap(NULL, 4096, PROT_READ, MAP_ANONYMOUS, -1, 0);
}

static long getpid_succeeds(void)
{
    return getpid();
}

static long break_moves(void)
{
    char *start = sbrk(0);

    if (start == (void *)-1 || sbrk(8192) != start)
        return -1;
    start[8191] = 1;
    return brk(start);
}

static const struct call_case {
    const char *name;
    long (*call)(void);
    int want; /* the errno, or 0 for success */
    int needs_pipe;
} cases[] = {
    { "write to a closed descriptor", write_closed, EBADF, 0 },
    { "read from an unopened descriptor", read_unopened, EBADF, 0 },
    { "close an unopened descriptor", close_unopened, EBADF, 0 },
    { "open a missing file", open_missing, ENOENT, 0 },
    { "open through a bad path pointer", open_bad_path, EFAULT, 0 },
    { "pipe carries data both ways", pipe_round_trip, 0, 1 },
    { "write from a bad buffer", write_bad_buffer, EFAULT, 1 },
    { "seek on a pipe", seek_pipe, ESPIPE, 1 },
    { "indirect call of the indirect call", indirect_self, ENOSYS, 0 },
    { "indirect call past the table", indirect_past_table, ENOSYS, 0 },
    { "direct calls outside the table", direct_out_of_range, ENOSYS, 0 },
    { "every unimplemented number", unimplemented_numbers, ENOSYS, 0 },
    { "anonymous mmap, six arguments", mmap_anonymous, 0, 0 },
    { "mmap takes its descriptor from the stack", mmap_fd_from_stack, EBADF, 0 },
    { "indirect mmap", mmap_indirect, 0, 0 },
    { "indirect mmap takes its descriptor from the stack", mmap_indirect_fd, EBADF, 0 },
    { "mmap neither shared nor private", mmap_bad_flags, EINVAL, 0 },
    { "a successful call leaves errno alone", getpid_succeeds, 0, 0 },
    { "the break moves and comes back", break_moves, 0, 0 },
};

int main(void)
{
    int n = (int)(sizeof(cases) / sizeof(cases[0]));

    ktap_plan(n);
    for (int i = 0; i < n; i++) {
        const struct call_case *c = &cases[i];

        if (c->needs_pipe && pipes_missing()) {
            ktap_skip(c->name, "pipes are not in this kernel");
            continue;
        }
        errno = ERRNO_UNTOUCHED;
        long r = c->call();
        int e = errno;
        int ok = c->want ? r == -1 && e == c->want : r != -1 && e == ERRNO_UNTOUCHED;

        if (!ok && r != MISMATCH)
            ktap_diag("returned %ld with errno %d, expected %s %d", r, e,
                      c->want ? "-1 and errno" : "success, errno still", c->want ? c->want : ERRNO_UNTOUCHED);
        ktap_result(ok, c->name);
    }
    return ktap_status();
}
