/*
 * The mapping calls as a program meets them, run as process 1: the codes a
 * bad access is signalled with, the lowest mappable address, the cache
 * colour of fixed shared mappings, the locked-memory limit, msync's errors,
 * memfd names and seals, and a forced write into read-only text through
 * /proc/self/mem.  Prints KTAP; the exit status is ktap_status().
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "ktap.h"

/* The base and length of one buffer, passed in arrays to process_vm_readv and process_vm_writev. */
struct iovec {
    void *iov_base;
    size_t iov_len;
};

int msync(void *addr, size_t len, int flags);
int mlock(const void *addr, size_t len);
int munlock(const void *addr, size_t len);
int memfd_create(const char *name, unsigned int flags);
int setrlimit(int resource, const struct rlimit *rlim);
int setuid(int uid);
int kill(int pid, int sig);
int mkdir(const char *path, int mode);
int mount(const char *source, const char *target, const char *type, unsigned long flags, const void *data);
ssize_t readlink(const char *path, char *buf, size_t size);
int ftruncate(int fd, off_t length);
int fcntl(int fd, int cmd, ...);
long process_vm_readv(int pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                      unsigned long riovcnt, unsigned long flags);
long process_vm_writev(int pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                       unsigned long riovcnt, unsigned long flags);

/* The tests assume 4096-byte pages; NOBODY is the user id a child switches to with setuid so that
   it runs unprivileged. */
#define PAGE 4096ul
#define NOBODY 65534
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2
#define MS_ASYNC 1
#define MS_INVALIDATE 2
#define MS_SYNC 4
#define MFD_ALLOW_SEALING 2u
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
#define F_SEAL_SHRINK 2
#define F_SEAL_GROW 4
#define F_SEAL_WRITE 8

/* A nonnull address adds MAP_FIXED, so map(0, ...) lets the kernel choose the place; the file
   offset is always 0. */
static void *map(void *at, size_t len, int prot, int flags, int fd)
{
    return mmap(at, len, prot, flags | (at ? MAP_FIXED : 0), fd, 0);
}

/* ---------------------------------------------------------------- faults */

static volatile int seen_code;
/* Both values are written in the handler and read after the faulting access, so they are volatile
   and the compiler must reload them. */
static volatile unsigned long seen_addr;

/* Records the fault and repairs it, so that the access runs again and
 * succeeds: an unmapped page is mapped, a protected one opened. */
static void on_segv(int sig, siginfo_t *si, void *uc)
{
    (void)sig;
    (void)uc;
    seen_code = si->si_code;
    seen_addr = (unsigned long)si->si_addr;
    /* Rounds the fault address down to its page, so an address 0x14 into a page becomes the page's
       start. */
    void *page = (void *)(seen_addr & ~(PAGE - 1));
    /* For an unmapped page, a fresh anonymous page is mapped, which reads as zero; for a protected
       page, the page is opened. Either way the retried access then succeeds. */
    if (si->si_code == SEGV_MAPERR)
        mmap(page, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    else
        mprotect(page, PAGE, PROT_READ | PROT_WRITE);
}

static int bad_accesses_are_signalled_with_their_codes(void)
{
    /* The handler must be installed before any of the bad accesses below. */
    CHECK(on_siginfo(SIGSEGV, on_segv, 0) == 0);
    /* After the next three calls, the first page is unmapped, the second is read-only and the
       third is inaccessible. */
    char *p = map(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
    CHECK(p != MAP_FAILED);
    CHECK(munmap(p, PAGE) == 0);
    CHECK(mprotect(p + PAGE, PAGE, PROT_READ) == 0);
    CHECK(mprotect(p + 2 * PAGE, PAGE, PROT_NONE) == 0);
    static const struct {
        unsigned long off;
        int write;
        int code;
    } cases[] = {
        {16, 0, SEGV_MAPERR},           /* nothing mapped there */
        {PAGE + 20, 1, SEGV_ACCERR},    /* a write to a read-only page */
        {2 * PAGE + 24, 0, SEGV_ACCERR}, /* a read of an inaccessible page */
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        /* The pointer is volatile, so each access really happens and faults. */
        volatile int *at = (volatile int *)(p + cases[i].off);
        seen_code = 0;
        seen_addr = 0;
        /* After on_segv has repaired the page, the store or load runs again. A read finds 0
           because the page was mapped fresh or was never written. */
        if (cases[i].write)
            *at = 5;
        else
            CHECK(*at == 0);
        /* The actual code and address are printed before the checks, so a mismatch shows in the
           log. */
        if (seen_code != cases[i].code || seen_addr != (unsigned long)at)
            ktap_diag("case %u: code %d at %#lx", i, seen_code, seen_addr);
        CHECK(seen_code == cases[i].code);
        CHECK(seen_addr == (unsigned long)at);
    }
    /* The whole range is unmapped, including the pages the handler mapped or opened. */
    CHECK(munmap(p, 3 * PAGE) == 0);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    /* Restores the default action, so a later fault is no longer repaired and retried. */
    CHECK(rt_sigaction(SIGSEGV, &dfl, 0, sizeof(sigset_t)) == 0);
    return 1;
}

/* The child's checks, as its exit status: 0 when all held, else the first
 * that did not. */
static int child_status(int pid)
{
    /* If waitpid fails, -1 is returned. */
    int status = -1;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    /* A child killed by a signal reports 100 plus the signal number, 109 for SIGKILL, so it cannot
       be confused with the step numbers 1 to 9 that children exit with. */
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (status & 0x7f);
}

static int low_addresses_need_the_raw_io_capability(void)
{
    /* Process 1 holds every capability: page 0 is its to map. */
    void *zero = map((void *)PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1);
    /* Page 4096 is mapped at a fixed address. */
    CHECK(zero == (void *)PAGE);
    CHECK(munmap(zero, PAGE) == 0);
    errno = 0;
    /* Process 1 may map address 0 itself. */
    void *z = mmap(0, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    CHECK(z == (void *)0);
    CHECK(munmap(z, PAGE) == 0);
    /* A child drops its privileges, so the parent and the later cases keep theirs. */
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        if (setuid(NOBODY))
            _exit(1);
        errno = 0;
        /* Unprivileged, address 0 must fail with EPERM while page 4096 still maps, so the limit
           lies between the two. */
        if (mmap(0, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED || errno != EPERM)
            _exit(2);
        if (map((void *)PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1) != (void *)PAGE)
            _exit(3);
        _exit(0);
    }
    int st = child_status(pid);
    if (st)
        ktap_diag("the unprivileged child ended with %d", st);
    CHECK(st == 0);
    return 1;
}

static int fixed_shared_mappings_keep_their_colour(void)
{
    /* The data cache aliases over 8 KiB on this board: a shared page may
     * only go where its offset's colour is. */
    char *base = (char *)0x30000000;
    /* The file needs two pages so that page offsets 0 and 1 both exist. */
    int fd = memfd_create("colour", 0);
    CHECK(fd >= 0);
    CHECK(ftruncate(fd, 2 * PAGE) == 0);
    static const struct {
        unsigned long at, pgoff;
        int anonymous;
        int err; /* 0: mapped */
    } cases[] = {
        {0, 0, 1, 0},
        {PAGE, 0, 1, EINVAL},
        {2 * PAGE, 0, 1, 0},
        {PAGE, 0, 0, EINVAL},
        {PAGE, 1, 0, 0},
        {0, 1, 0, EINVAL},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        errno = 0;
        /* mmap2 takes its offset in pages. The address and the offset must agree in page parity:
           base+PAGE with offset 1 maps, and base+0 with offset 1 fails. */
        void *p = mmap2(base + cases[i].at, PAGE, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED | (cases[i].anonymous ? MAP_ANONYMOUS : 0),
                        cases[i].anonymous ? -1 : fd, (off_t)cases[i].pgoff);
        /* err is 0 on success and errno on failure, so a single comparison covers both. */
        int err = p == MAP_FAILED ? errno : 0;
        if (err != cases[i].err)
            ktap_diag("case %u: %p errno %d", i, p, err);
        CHECK(err == cases[i].err);
        /* Only the cases that mapped are unmapped, so each case starts with the range empty. */
        if (!err)
            CHECK(munmap(p, PAGE) == 0);
    }
    close(fd);
    return 1;
}

static int locking_stays_within_the_memlock_limit(void)
{
    /* The limit and the user id change only in the child. */
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        char *p = map(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
        if (p == MAP_FAILED)
            _exit(1);
        /* With the capability the limit does not bind. */
        struct rlimit two = {2 * PAGE, 2 * PAGE};
        /* The limit is two pages, yet locking three succeeds while the child is still privileged. */
        if (setrlimit(RLIMIT_MEMLOCK, &two) || mlock(p, 3 * PAGE) || munlock(p, 3 * PAGE))
            _exit(2);
        if (setuid(NOBODY))
            _exit(3);
        /* After setuid, two pages fit the limit exactly. */
        if (mlock(p, 2 * PAGE))
            _exit(4);
        errno = 0;
        /* A third page would make three locked pages against a limit of two, so mlock fails with
           ENOMEM. */
        if (mlock(p + 2 * PAGE, PAGE) == 0 || errno != ENOMEM)
            _exit(5);
        /* Relocking what is locked charges nothing more. */
        if (mlock(p, 2 * PAGE))
            _exit(6);
        /* Unlocking one page leaves one locked, so the third page fits and two pages are locked
           again. */
        if (munlock(p, PAGE) || mlock(p + 2 * PAGE, PAGE))
            _exit(7);
        struct rlimit none = {0, 0};
        /* Once everything is unlocked and the limit is 0, locking fails with EPERM rather than
           ENOMEM. */
        if (munlock(p, 4 * PAGE) || setrlimit(RLIMIT_MEMLOCK, &none))
            _exit(8);
        errno = 0;
        if (mlock(p, PAGE) == 0 || errno != EPERM)
            _exit(9);
        _exit(0);
    }
    int st = child_status(pid);
    if (st)
        ktap_diag("the child ended with %d", st);
    CHECK(st == 0);
    return 1;
}

static int msync_refuses_what_it_cannot_do(void)
{
    /* The middle page is unmapped and the last page locked, giving the hole and locked cases
       below. */
    char *p = map(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
    CHECK(p != MAP_FAILED);
    CHECK(munmap(p + PAGE, PAGE) == 0);
    CHECK(mlock(p + 2 * PAGE, PAGE) == 0);
    static const struct {
        unsigned long off, len;
        int flags;
        int err;
    } cases[] = {
        {0, PAGE, MS_SYNC, 0},
        {0, PAGE, MS_ASYNC | MS_INVALIDATE, 0},
        {0, 0, MS_SYNC, 0},
        {1, PAGE, MS_SYNC, EINVAL},
        {0, PAGE, 8, EINVAL},
        {0, PAGE, MS_SYNC | MS_ASYNC, EINVAL},
        {0, 3 * PAGE, MS_ASYNC, ENOMEM},       /* a hole inside the range */
        {PAGE, PAGE, MS_ASYNC, ENOMEM},        /* nothing but the hole */
        {2 * PAGE, PAGE, MS_INVALIDATE, EBUSY}, /* locked pages stay */
        {2 * PAGE, PAGE, MS_SYNC, 0},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        errno = 0;
        /* Offset 1 is not page-aligned, flag 8 is unknown, and MS_SYNC with MS_ASYNC together is
           invalid, so all three give EINVAL; a zero length succeeds. */
        int r = msync(p + cases[i].off, cases[i].len, cases[i].flags);
        int err = r ? errno : 0;
        if (err != cases[i].err)
            ktap_diag("case %u: %d errno %d", i, r, err);
        CHECK(err == cases[i].err);
    }
    CHECK(munmap(p, 3 * PAGE) == 0);
    return 1;
}

/* ---------------------------------------------------------------- memfd */

static int proc_mounted(void)
{
    char buf[8];
    /* If /proc/self/exe can be read, proc is already mounted. If not, the directory is made and
       proc mounted there; mkdir's error is ignored because the directory may already exist. */
    if (readlink("/proc/self/exe", buf, sizeof(buf)) > 0)
        return 1;
    mkdir("/proc", 0555);
    return mount("proc", "/proc", "proc", 0, 0) == 0;
}

static int memfd_names_and_seals(void)
{
    CHECK(proc_mounted());
    int fd = memfd_create("probe", MFD_ALLOW_SEALING);
    CHECK(fd >= 0);
    char path[40], name[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    /* One byte is kept for the terminator, which readlink does not write. */
    ssize_t n = readlink(path, name, sizeof(name) - 1);
    CHECK(n > 0);
    name[n] = '\0';
    if (strcmp(name, "/memfd:probe (deleted)"))
        ktap_diag("named \"%s\"", name);
    CHECK(!strcmp(name, "/memfd:probe (deleted)"));

    CHECK(ftruncate(fd, 2 * PAGE) == 0);
    CHECK(fcntl(fd, F_GET_SEALS) == 0);
    /* While this shared writable mapping exists, F_SEAL_WRITE must fail with EBUSY. */
    char *w = mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(w != MAP_FAILED);
    w[5] = 'm';
    errno = 0;
    CHECK(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE) == -1 && errno == EBUSY);
    CHECK(munmap(w, 2 * PAGE) == 0);
    /* Once the mapping is gone, the three seals are accepted and read back exactly. */
    CHECK(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW) == 0);
    CHECK(fcntl(fd, F_GET_SEALS) == (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW));
    errno = 0;
    CHECK(write(fd, "x", 1) == -1 && errno == EPERM);
    errno = 0;
    CHECK(mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EPERM);
    errno = 0;
    CHECK(ftruncate(fd, PAGE) == -1 && errno == EPERM);
    errno = 0;
    CHECK(ftruncate(fd, 3 * PAGE) == -1 && errno == EPERM);
    /* A size equal to the current one neither shrinks nor grows the file, so the seals allow it. */
    CHECK(ftruncate(fd, 2 * PAGE) == 0);
    /* Any shared mapping of a descriptor open for writing counts as
     * writable; a private one still sees the data. */
    errno = 0;
    CHECK(mmap(0, PAGE, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EPERM);
    /* The byte written at index 5 through the shared mapping must still be visible in a private
       mapping. */
    char *r = mmap(0, PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
    CHECK(r != MAP_FAILED && r[5] == 'm');
    CHECK(munmap(r, PAGE) == 0);
    close(fd);

    /* Without the sealing flag the file is sealed against seals. */
    fd = memfd_create("plain", 0);
    CHECK(fd >= 0);
    errno = 0;
    /* A file made without MFD_ALLOW_SEALING refuses any seal with EPERM. */
    CHECK(fcntl(fd, F_ADD_SEALS, F_SEAL_GROW) == -1 && errno == EPERM);
    close(fd);
    return 1;
}

/* ---------------------------------------------------------------- forced */

static const char text_probe[] = "the program's read-only bytes";

static int forced_write_into_text_makes_a_private_copy(void)
{
    CHECK(proc_mounted());
    int child = fork();
    CHECK(child >= 0);
    /* The child, forked before the write, keeps sleeping until it is killed below. */
    if (child == 0) {
        for (;;)
            sleep_ms(1000);
    }
    int ok = 1;
    int fd = open("/proc/self/mem", O_RDWR);
    static const char forced[] = "THE";
    /* The seek puts the file position at the address of text_probe, which is read-only, and the
       write goes through /proc/self/mem into this process's own memory. */
    if (fd < 0 || lseek(fd, (off_t)(unsigned long)text_probe, SEEK_SET) < 0 ||
        write(fd, forced, 3) != 3) {
        ktap_diag("the forced write failed: errno %d", errno);
        ok = 0;
    }
    if (fd >= 0)
        close(fd);
    /* This process sees its copy; the child, forked before, the file's page. */
    if (ok && memcmp(text_probe, "THE program's", 13)) {
        ktap_diag("the write did not land: \"%s\"", text_probe);
        ok = 0;
    }
    char got[sizeof(text_probe)];
    /* fork keeps addresses, so the same address reads the child's copy. */
    struct iovec l = {got, sizeof(got)}, rv = {(void *)text_probe, sizeof(text_probe)};
    if (process_vm_readv(child, &l, 1, &rv, 1, 0) != (long)sizeof(got) || memcmp(got, "the program's", 13)) {
        ktap_diag("the child's text changed: \"%.13s\"", got);
        ok = 0;
    }
    /* Without force the other process's text stays shut. */
    struct iovec src = {(void *)forced, 3};
    errno = 0;
    /* Without force, writing into the child's read-only bytes must fail with EFAULT. */
    if (process_vm_writev(child, &src, 1, &rv, 1, 0) != -1 || errno != EFAULT) {
        ktap_diag("an unforced write into text: errno %d", errno);
        ok = 0;
    }
    /* The sleeping child is killed and reaped so that no process is left behind. */
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    return ok;
}

int main(void)
{
    /* C pairs each function with its name as a string, so the reported name always matches the
       function. */
    static const struct {
        int (*fn)(void);
        const char *name;
    } cases[] = {
#define C(f) {f, #f}
        C(bad_accesses_are_signalled_with_their_codes),
        C(low_addresses_need_the_raw_io_capability),
        C(fixed_shared_mappings_keep_their_colour),
        C(locking_stays_within_the_memlock_limit),
        C(msync_refuses_what_it_cannot_do),
        C(memfd_names_and_seals),
        C(forced_write_into_text_makes_a_private_copy),
#undef C
    };
    int n = sizeof(cases) / sizeof(cases[0]);
    ktap_plan(n);
    for (int i = 0; i < n; i++)
        ktap_result(cases[i].fn(), cases[i].name);
    return ktap_status();
}
