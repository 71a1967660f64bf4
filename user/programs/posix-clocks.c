/*
 * The clock and timer calls from user mode, run as process 1: the vDSO's
 * answer and the system call it falls back to, every clock id, the
 * resolutions and refusals, setting the wall clock, sleeps, POSIX timers
 * with their signals and overruns, the interval timers and alarm, and the
 * CPU-time clocks with their timers and limits.  Prints KTAP; the exit
 * status is ktap_status().
 */
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "ktap.h"

int setresuid(uid_t r, uid_t e, uid_t s);
int clock_adjtime(clockid_t id, void *timex);

/* Every time here is a count of nanoseconds in a long long: NSEC per second, MS per millisecond. */
#define NSEC 1000000000LL
#define MS 1000000LL

/* Spends the CPU time mostly in user mode, so that the virtual timer sees
 * it too. */
static void busy_cpu_ms(long long ms)
{
    /* The deadline is on this thread's CPU clock, so time spent preempted does not count; for ms =
       52 it spins until the thread clock has moved 52,000,000 ns. */
    long long end = read_ns(CLOCK_THREAD_CPUTIME_ID) + ms * MS;
    while (read_ns(CLOCK_THREAD_CPUTIME_ID) < end)
        for (volatile int i = 0; i < 2000; i++)
            ;
}

/* Written by record inside handlers and read by the cases, hence volatile; each case zeroes
   sig_count before arming its timer. */
static volatile int sig_count, sig_code, sig_value, sig_overrun, last_sig;

/* sig_count grows by one per delivery, while the other fields keep only the last delivery's
   number, code, integer value and overrun. */
static void record(int sig, siginfo_t *si, void *uc)
{
    (void)uc;
    last_sig = sig;
    sig_count++;
    sig_code = si->si_code;
    sig_value = si->si_value.sival_int;
    sig_overrun = si->si_overrun;
}

/* ---- the vDSO and the clock ids ---- */

typedef struct {
    /* 32-bit ELF file header; only e_phoff and e_phnum are read. */
    unsigned char e_ident[16];
    uint16_t e_type, e_machine;
    uint32_t e_version, e_entry, e_phoff, e_shoff, e_flags;
    uint16_t e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
} elf_ehdr;

/* 32-bit ELF program header. */
typedef struct {
    uint32_t p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
} elf_phdr;

/* 32-bit ELF symbol entry. */
typedef struct {
    uint32_t st_name, st_value, st_size;
    unsigned char st_info, st_other;
    uint16_t st_shndx;
} elf_sym;

/* The address of a symbol of the vDSO that the kernel mapped, by name. */
static void *vdso_symbol(const char *name)
{
    /* The aux vector gives the start of the vDSO image; 0 means none is mapped and no symbol is
       found. */
    const char *base = (const char *)getauxval(AT_SYSINFO_EHDR);
    if (!base)
        return 0;
    const elf_ehdr *eh = (const elf_ehdr *)base;
    const elf_phdr *ph = (const elf_phdr *)(base + eh->e_phoff);
    uint32_t load = 0, dyn = 0;
    int have_load = 0;
    /* The first PT_LOAD (type 1) gives the bias between link addresses and positions in the image;
       PT_DYNAMIC (type 2) gives the dynamic section. A link address v then sits at base + v -
       load: with a first segment at address 0 and offset 0, load is 0 and a dynamic section at
       0x400 is at base + 0x400. */
    for (int i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type == 1 && !have_load) {
            load = ph[i].p_vaddr - ph[i].p_offset;
            have_load = 1;
        }
        if (ph[i].p_type == 2)
            dyn = ph[i].p_vaddr;
    }
    if (!dyn)
        return 0;
    const int32_t *d = (const int32_t *)(base + dyn - load);
    const uint32_t *hash = 0;
    const elf_sym *sym = 0;
    const char *str = 0;
    /* Dynamic entries are pairs of 32-bit tag and value ending at tag 0; tags 4, 5 and 6 are the
       hash table, the string table and the symbol table. */
    for (; d[0] != 0; d += 2) {
        if (d[0] == 4)
            hash = (const uint32_t *)(base + d[1] - load);
        else if (d[0] == 5)
            str = base + d[1] - load;
        else if (d[0] == 6)
            sym = (const elf_sym *)(base + d[1] - load);
    }
    if (!hash || !sym || !str)
        return 0;
    /* Word 1 of the ELF hash table is the number of symbol entries, so every symbol is compared by
       name with no hashing; section index 0 marks an undefined symbol and is skipped. A name not
       found gives null. */
    for (uint32_t i = 0; i < hash[1]; i++)
        if (sym[i].st_shndx != 0 && strcmp(str + sym[i].st_name, name) == 0)
            return (void *)(base + sym[i].st_value - load);
    return 0;
}

static int vdso_answers_or_falls_back(void)
{
    /* Called through the pointer, so the vDSO's code runs directly and not through the C library's
       clock_gettime. */
    int (*vgettime)(clockid_t, struct timespec *) =
        (int (*)(clockid_t, struct timespec *))vdso_symbol("__vdso_clock_gettime");
    CHECK(vgettime != 0);
    struct timespec ts;
    /* Clock mode 0: the page cannot answer the fine clocks, so the vDSO makes
     * the system call itself (a C library would take an error as final), and
     * passes its refusals on as -errno. */
    CHECK(vgettime(1000, &ts) == -EINVAL);
    /* For each clock the vDSO's reading must fall between two clock_gettime readings taken just
       before and just after it. */
    static const clockid_t ids[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE};
    for (unsigned i = 0; i < sizeof(ids) / sizeof(ids[0]); i++) {
        clockid_t id = ids[i];
        struct timespec before, after;
        CHECK(clock_gettime(id, &before) == 0 && vgettime(id, &ts) == 0 && clock_gettime(id, &after) == 0);
        if (ts_ns(&before) > ts_ns(&ts) || ts_ns(&ts) > ts_ns(&after)) {
            ktap_diag("clock %d: the call gave %lld then %lld, the vDSO %lld between", id, ts_ns(&before),
                      ts_ns(&after), ts_ns(&ts));
            return 0;
        }
    }
    long long a = read_ns(CLOCK_MONOTONIC), b = read_ns(CLOCK_MONOTONIC);
    CHECK(a > 0 && b >= a);
    return 1;
}

/* Each row gives a clock and the errno it must fail with, or 0 when it must read. */
static int every_clock_id_reads_or_is_refused(void)
{
    static const struct {
        clockid_t id;
        int err;
    } rows[] = {{CLOCK_REALTIME, 0},        {CLOCK_MONOTONIC, 0},         {CLOCK_PROCESS_CPUTIME_ID, 0},
                {CLOCK_THREAD_CPUTIME_ID, 0}, {CLOCK_MONOTONIC_RAW, 0},   {CLOCK_REALTIME_COARSE, 0},
                {CLOCK_MONOTONIC_COARSE, 0},  {CLOCK_BOOTTIME, 0},        {CLOCK_TAI, 0},
                {10, EINVAL},                 {12, EINVAL},               {15, EINVAL},
                {16, EINVAL},                 {MAKE_PROCESS_CPUCLOCK(0, 7), EINVAL}};
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        /* Both fields start at -1, so a success that left the record unfilled fails the sign
           check. */
        struct timespec ts = {-1, -1};
        errno = 0;
        int r = clock_gettime(rows[i].id, &ts);
        if (rows[i].err ? (r != -1 || errno != rows[i].err)
                        : (r != 0 || ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= NSEC)) {
            ktap_diag("clock %d: result %d errno %d", rows[i].id, r, errno);
            return 0;
        }
    }
    /* Monotonic never steps back; boot time runs at or ahead of it; the
     * coarse clock trails the fine one by at most a tick. */
    long long last = read_ns(CLOCK_MONOTONIC);
    /* 2000 back-to-back readings, each compared with the one before. */
    for (int i = 0; i < 2000; i++) {
        long long now = read_ns(CLOCK_MONOTONIC);
        CHECK(now >= last);
        last = now;
    }
    long long mono = read_ns(CLOCK_MONOTONIC), boot = read_ns(CLOCK_BOOTTIME), coarse = read_ns(CLOCK_MONOTONIC_COARSE);
    CHECK(boot >= mono);
    /* A fresh monotonic reading bounds the coarse one from above; from below it may lag the
       earlier fine reading by 2 ms. */
    CHECK(coarse <= read_ns(CLOCK_MONOTONIC) && coarse >= mono - 2 * MS);
    long long real = read_ns(CLOCK_REALTIME), tai = read_ns(CLOCK_TAI);
    /* TAI is read after the wall clock, so it cannot be behind even with no offset between them. */
    CHECK(tai >= real);
    return 1;
}

static int resolutions(void)
{
    static const struct {
        clockid_t id;
        long long res;   /* 0: 1 ns in high-resolution mode, else 1 ms */
    } rows[] = {{CLOCK_REALTIME, 0},          {CLOCK_MONOTONIC, 0},          {CLOCK_BOOTTIME, 0},
                {CLOCK_TAI, 0},               {CLOCK_MONOTONIC_RAW, 0},      {CLOCK_REALTIME_COARSE, MS},
                {CLOCK_MONOTONIC_COARSE, MS}, {CLOCK_PROCESS_CPUTIME_ID, 1}, {CLOCK_THREAD_CPUTIME_ID, 1},
                {MAKE_PROCESS_CPUCLOCK(0, 0), MS}, {MAKE_THREAD_CPUCLOCK(0, 1), MS}};
    struct timespec ts;
    CHECK(clock_getres(CLOCK_MONOTONIC, &ts) == 0);
    long long hres = ts_ns(&ts);
    CHECK(hres == 1 || hres == MS);
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        /* A res of 0 takes hres: with hres = 1, CLOCK_REALTIME must report 1 ns, while the coarse
           clocks report 1,000,000 ns either way. */
        long long want = rows[i].res ? rows[i].res : hres;
        if (clock_getres(rows[i].id, &ts) || ts_ns(&ts) != want) {
            ktap_diag("clock %d: resolution %lld, want %lld", rows[i].id, ts_ns(&ts), want);
            return 0;
        }
    }
    /* A null record is allowed. */
    CHECK(clock_getres(CLOCK_REALTIME, 0) == 0);
    return 1;
}

/* Each row gives an operation, a clock id and the errno it must fail with. The 1 µs time is valid,
   so each refusal comes from the clock; the zeroed buffer asks clock_adjtime for no change. */
static int refusals(void)
{
    struct timespec ts = {0, 1000};
    timer_t t;
    char timex[256];
    memset(timex, 0, sizeof(timex));
    static const struct {
        const char *what;
        clockid_t id;
        int err;
    } rows[] = {
        {"settime", CLOCK_MONOTONIC, EINVAL},  {"adjtime", CLOCK_MONOTONIC, EOPNOTSUPP},
        {"nanosleep", CLOCK_MONOTONIC_RAW, EOPNOTSUPP}, {"create", CLOCK_MONOTONIC_RAW, EOPNOTSUPP},
        {"settime", 10, EINVAL}, {"adjtime", 10, EINVAL}, {"nanosleep", 10, EINVAL}, {"create", 10, EINVAL},
        {"getres", 16, EINVAL}, {"create", 16, EINVAL}, {"getres", CLOCK_REALTIME_ALARM, EINVAL},
        {"create", CLOCK_BOOTTIME_ALARM, 524}, {"nanosleep", CLOCK_THREAD_CPUTIME_ID, EOPNOTSUPP},
        {"nanosleep", MAKE_THREAD_CPUCLOCK(0, 2), EINVAL}, {"settime", MAKE_PROCESS_CPUCLOCK(0, 2), EPERM},
        {"settime", MAKE_THREAD_CPUCLOCK(0, 0), EPERM}, {"settime", CLOCK_PROCESS_CPUTIME_ID, EINVAL},
    };
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        errno = 0;
        int r;
        /* Any name not matched earlier, here only "create", goes to timer_create with no event. */
        const char *w = rows[i].what;
        if (!strcmp(w, "settime"))
            r = clock_settime(rows[i].id, &ts);
        else if (!strcmp(w, "adjtime"))
            r = clock_adjtime(rows[i].id, timex);
        else if (!strcmp(w, "nanosleep"))
            r = clock_nanosleep(rows[i].id, 0, &ts, 0);
        else if (!strcmp(w, "getres"))
            r = clock_getres(rows[i].id, &ts);
        else
            r = timer_create(rows[i].id, 0, &t);
        if (r != -1 || errno != rows[i].err) {
            ktap_diag("%s on clock %d: %d errno %d, want %d", w, rows[i].id, r, errno, rows[i].err);
            return 0;
        }
    }
    return 1;
}

static int setting_the_wall_clock(void)
{
    struct timespec ts;
    /* Runs in a child so this process keeps its ids: it reads the time, drops all three uids, then
       must get EPERM setting that same time; exit 2 means setresuid failed. */
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        clock_gettime(CLOCK_REALTIME, &ts);
        if (setresuid(1000, 1000, 1000))
            _exit(2);
        errno = 0;
        _exit(clock_settime(CLOCK_REALTIME, &ts) == -1 && errno == EPERM ? 0 : 1);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    /* Negative seconds, a nanosecond field of a full second and a negative nanosecond field are
       each refused. */
    struct timespec bad[] = {{-1, 0}, {100, 1000000000L}, {100, -1}};
    for (unsigned i = 0; i < 3; i++) {
        errno = 0;
        CHECK(clock_settime(CLOCK_REALTIME, &bad[i]) == -1 && errno == EINVAL);
    }
    long long real = read_ns(CLOCK_REALTIME), mono = read_ns(CLOCK_MONOTONIC);
    /* Jumps to the current whole second plus 1000: with real at 500.7 s the target is 1500 s, a
       move of 999.3 s plus the time the calls take. Monotonic must move less than a second. The
       wall clock stays 1000 s ahead for the later cases. */
    ts.tv_sec = (time_t)(real / NSEC) + 1000;
    ts.tv_nsec = 0;
    CHECK(clock_settime(CLOCK_REALTIME, &ts) == 0);
    long long moved = read_ns(CLOCK_REALTIME) - real, mono_moved = read_ns(CLOCK_MONOTONIC) - mono;
    CHECK(moved >= 999 * NSEC && moved < 1001 * NSEC && mono_moved < NSEC);
    /* An absolute sleep on the wall clock follows the new time. */
    long long start = read_ns(CLOCK_MONOTONIC);
    struct timespec until = {ts.tv_sec, 0};
    real = read_ns(CLOCK_REALTIME);
    until.tv_sec = (time_t)(real / NSEC);
    /* Now plus 10 ms with a carry: with real % NSEC = 995,000,000 the sum 1,005,000,000 becomes
       one more second and 5,000,000 ns. */
    until.tv_nsec = (long)(real % NSEC) + 10 * MS;
    if (until.tv_nsec >= NSEC) {
        until.tv_sec++;
        until.tv_nsec -= NSEC;
    }
    CHECK(clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, 0) == 0);
    /* Measured on the monotonic clock, which the jump did not move. */
    long long slept = read_ns(CLOCK_MONOTONIC) - start;
    CHECK(slept >= 9 * MS && slept < 500 * MS);
    /* adjtime with no modes only reads the clock's state (0: in sync). */
    char timex[256];
    memset(timex, 0, sizeof(timex));
    int state = clock_adjtime(CLOCK_REALTIME, timex);
    /* The clock states run from 0 to 5. */
    CHECK(state >= 0 && state <= 5);
    return 1;
}

static int sleeps(void)
{
    long long start = read_ns(CLOCK_MONOTONIC);
    struct timespec ts = {0, 10 * MS};
    /* A 10 ms relative sleep must take at least 10 ms and less than 200 ms. */
    CHECK(clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0) == 0);
    long long took = read_ns(CLOCK_MONOTONIC) - start;
    CHECK(took >= 10 * MS && took < 200 * MS);
    /* An absolute time already past returns at once. */
    struct timespec past = {0, 5};
    start = read_ns(CLOCK_MONOTONIC);
    /* 5 ns after the monotonic clock's start is long past. */
    CHECK(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &past, 0) == 0);
    CHECK(read_ns(CLOCK_MONOTONIC) - start < 5 * MS);
    struct timespec bad = {0, 1000000000L};
    errno = 0;
    CHECK(clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, 0) == -1 && errno == EINVAL);
    /* Boot time sleeps too. */
    ts.tv_nsec = 2 * MS;
    CHECK(clock_nanosleep(CLOCK_BOOTTIME, 0, &ts, 0) == 0);
    return 1;
}

/* ---- POSIX timers ---- */

static int timer_ids_and_the_default_event(void)
{
    /* Runs in a child, whose timer table starts empty and whose timers and handler cannot touch
       this process; its exit status is the number of the step that failed. */
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        /* A fresh process: ids from 0, never reused at once. */
        timer_t a, b, c;
        if (timer_create(CLOCK_MONOTONIC, 0, &a) || timer_create(CLOCK_MONOTONIC, 0, &b) || a != 0 || b != 1)
            _exit(1);
        /* Deleting timer 0 does not free its id for the next create, which gets 2. */
        if (timer_delete(a) || timer_create(CLOCK_MONOTONIC, 0, &c) || c != 2)
            _exit(2);
        errno = 0;
        if (timer_delete(a) != -1 || errno != EINVAL)
            _exit(3);
        /* Without an event: SIGALRM carrying the id. */
        if (on_siginfo(SIGALRM, record, 0))
            _exit(4);
        /* A one-shot of 2 ms; after a 10 ms sleep exactly one SIGALRM must have come, with
           SI_TIMER and the timer's id as its value. */
        struct itimerspec its = {{0, 0}, {0, 2 * MS}};
        sig_count = 0;
        if (timer_settime(c, 0, &its, 0))
            _exit(5);
        sleep_ms(10);
        if (sig_count != 1 || last_sig != SIGALRM || sig_code != SI_TIMER || sig_value != c)
            _exit(6);
        /* Fired: nothing left. */
        struct itimerspec now;
        if (timer_gettime(c, &now) || now.it_value.tv_sec || now.it_value.tv_nsec)
            _exit(7);
        _exit(0);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid);
    if (status) {
        ktap_diag("child failed step %d", WEXITSTATUS(status));
        return 0;
    }
    return 1;
}

static int event_refusals(void)
{
    static const struct {
        int notify, signo, tid;   /* tid 0: this thread */
    } rows[] = {
        {SIGEV_THREAD_ID, SIGUSR1, 99999}, {SIGEV_THREAD_ID | SIGEV_NONE, SIGUSR1, 0}, {SIGEV_SIGNAL, 0, 0},
        {SIGEV_SIGNAL, 129, 0},
    };
    /* Rows: a thread id taken to name no thread, the thread-id flag combined with SIGEV_NONE,
       signal 0, and signal 129, past the last signal; a tid of 0 becomes this thread's own. Each
       must be refused with EINVAL. */
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        struct sigevent ev;
        memset(&ev, 0, sizeof(ev));
        ev.sigev_notify = rows[i].notify;
        ev.sigev_signo = rows[i].signo;
        ev.sigev_notify_thread_id = rows[i].tid ? rows[i].tid : gettid();
        timer_t t;
        errno = 0;
        if (timer_create(CLOCK_MONOTONIC, &ev, &t) != -1 || errno != EINVAL) {
            ktap_diag("row %u: errno %d", i, errno);
            return 0;
        }
    }
    /* Another process's thread. */
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        pause();
        _exit(0);
    }
    struct sigevent ev;
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGUSR1;
    ev.sigev_notify_thread_id = pid;
    timer_t t;
    errno = 0;
    int r = timer_create(CLOCK_MONOTONIC, &ev, &t);
    /* Kept before kill and waitpid, which can change errno. */
    int err = errno;
    kill(pid, SIGKILL);
    waitpid(pid, 0, 0);
    CHECK(r == -1 && err == EINVAL);
    return 1;
}

static int blocked_periodic_timer_counts_overruns(void)
{
    struct sigevent ev;
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGRTMIN + 5;
    ev.sigev_value.sival_int = 0xabc;
    timer_t t;
    /* Blocked before arming, so every expiry finds the one queued signal still pending. */
    CHECK(on_siginfo(SIGRTMIN + 5, record, 0) == 0 && mask(SIG_BLOCK, SIGRTMIN + 5) == 0);
    CHECK(timer_create(CLOCK_MONOTONIC, &ev, &t) == 0);
    struct itimerspec its = {{0, MS}, {0, MS}}, old;
    sig_count = 0;
    CHECK(timer_settime(t, 0, &its, 0) == 0);
    /* A 1 ms period for 100 ms gives about 100 expiries: one queued signal and the rest counted as
       overruns, hence the range 90 to 100, and the record's si_overrun must equal
       timer_getoverrun. */
    sleep_ms(100);
    /* Taken, then held again so that the next expiry leaves the record be. */
    CHECK(mask(SIG_UNBLOCK, SIGRTMIN + 5) == 0 && mask(SIG_BLOCK, SIGRTMIN + 5) == 0);
    CHECK(sig_count == 1 && sig_value == 0xabc && sig_code == SI_TIMER);
    int over = timer_getoverrun(t);
    if (over < 90 || over > 100 || sig_overrun != over) {
        ktap_diag("overrun %d (in the record %d)", over, sig_overrun);
        return 0;
    }
    /* Disarming returns the setting that was there. */
    struct itimerspec zero = {{0, 0}, {0, 0}};
    CHECK(timer_settime(t, 0, &zero, &old) == 0);
    /* The old setting keeps its 1 ms interval with at most 1 ms left; after disarming nothing is
       left. */
    CHECK(old.it_interval.tv_sec == 0 && old.it_interval.tv_nsec == MS && old.it_value.tv_nsec <= MS);
    CHECK(timer_gettime(t, &old) == 0 && old.it_value.tv_sec == 0 && old.it_value.tv_nsec == 0);
    CHECK(timer_delete(t) == 0);
    CHECK(mask(SIG_UNBLOCK, SIGRTMIN + 5) == 0);
    return 1;
}

static int sigev_none_timer_reports_its_time(void)
{
    struct sigevent ev;
    memset(&ev, 0, sizeof(ev));
    /* Nothing is delivered, but the timer still runs and timer_gettime reports it. */
    ev.sigev_notify = SIGEV_NONE;
    timer_t t;
    CHECK(timer_create(CLOCK_MONOTONIC, &ev, &t) == 0);
    struct itimerspec its = {{0, 0}, {0, 5 * MS}}, now;
    CHECK(timer_settime(t, 0, &its, 0) == 0);
    CHECK(timer_gettime(t, &now) == 0 && now.it_value.tv_nsec > 0 && now.it_value.tv_nsec <= 5 * MS);
    sleep_ms(8);
    /* 8 ms later the 5 ms one-shot has expired, so nothing is left. */
    CHECK(timer_gettime(t, &now) == 0 && now.it_value.tv_sec == 0 && now.it_value.tv_nsec == 0);
    /* Periodic: the time to the next period. */
    struct itimerspec per = {{0, 4 * MS}, {0, 4 * MS}};
    CHECK(timer_settime(t, 0, &per, 0) == 0);
    sleep_ms(10);
    /* Two and a half periods in, the timer has rearmed itself and reports up to 4 ms to its next
       expiry, with its interval unchanged. */
    CHECK(timer_gettime(t, &now) == 0 && now.it_value.tv_nsec > 0 && now.it_value.tv_nsec <= 4 * MS &&
          now.it_interval.tv_nsec == 4 * MS);
    CHECK(timer_delete(t) == 0);
    return 1;
}

static int absolute_timer_in_the_past_fires_at_once(void)
{
    struct sigevent ev;
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR2;
    timer_t t;
    CHECK(on_siginfo(SIGUSR2, record, 0) == 0);
    static const clockid_t clocks[] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_PROCESS_CPUTIME_ID};
    /* An absolute expiry 1 ns after each clock's zero is already past, so arming must fire at
       once; the busy loop also moves the process CPU clock for the third timer. */
    for (unsigned i = 0; i < 3; i++) {
        CHECK(timer_create(clocks[i], &ev, &t) == 0);
        struct itimerspec its = {{0, 0}, {0, 1}};
        sig_count = 0;
        CHECK(timer_settime(t, TIMER_ABSTIME, &its, 0) == 0);
        /* The next tick at the latest. */
        for (int j = 0; j < 3 && !sig_count; j++)
            busy_cpu_ms(1);
        /* A one-shot fires once: exactly one signal per clock. */
        CHECK(sig_count == 1 && last_sig == SIGUSR2);
        CHECK(timer_delete(t) == 0);
    }
    return 1;
}

/* ---- interval timers and alarm ---- */

static int alarm_and_setitimer_rules(void)
{
    /* alarm returns the whole seconds left on the previous alarm; each alarm here is cancelled
       before it can fire. */
    CHECK(alarm(5) == 0);
    sleep_ms(300);
    /* 4.7 s left: rounded to 5. */
    CHECK(alarm(0) == 5);
    CHECK(alarm(1) == 0);
    sleep_ms(800);
    /* 0.2 s left: still 1, never 0 for a pending alarm. */
    CHECK(alarm(0) == 1);
    /* 1,000,000 in the microseconds field is refused, and so is timer number 3. */
    struct itimerval bad = {{0, 0}, {0, 1000000}};
    errno = 0;
    CHECK(setitimer(ITIMER_REAL, &bad, 0) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(setitimer(3, &bad, 0) == -1 && errno == EINVAL);
    /* The profiling timer gets one tick more than asked. */
    struct itimerval prof = {{0, 0}, {0, 5000}}, now, zero = {{0, 0}, {0, 0}};
    CHECK(setitimer(ITIMER_PROF, &prof, 0) == 0 && getitimer(ITIMER_PROF, &now) == 0);
    /* 5000 µs reads back as 6000, one 1000 µs tick more; disarming returns what was left, above
       4000. */
    CHECK(now.it_value.tv_sec == 0 && now.it_value.tv_usec == 6000);
    CHECK(setitimer(ITIMER_PROF, &zero, &now) == 0 && now.it_value.tv_usec > 4000 && now.it_value.tv_usec <= 6000);
    return 1;
}

static int blocked_real_timer_gives_one_alarm(void)
{
    /* Blocked before arming, so the ten or so expiries in 100 ms fold into one pending SIGALRM. */
    CHECK(on_siginfo(SIGALRM, record, 0) == 0 && mask(SIG_BLOCK, SIGALRM) == 0);
    struct itimerval it = {{0, 10000}, {0, 10000}}, now;
    sig_count = 0;
    CHECK(setitimer(ITIMER_REAL, &it, 0) == 0);
    sleep_ms(100);
    CHECK(mask(SIG_UNBLOCK, SIGALRM) == 0 && sig_count == 1);
    /* And it goes on from the next period. */
    CHECK(getitimer(ITIMER_REAL, &now) == 0 && now.it_value.tv_usec > 0 && now.it_value.tv_usec <= 10000);
    sleep_ms(25);
    CHECK(sig_count >= 2 && sig_count <= 4);
    struct itimerval zero = {{0, 0}, {0, 0}};
    CHECK(setitimer(ITIMER_REAL, &zero, 0) == 0);
    return 1;
}

static int virtual_and_profiling_timers_follow_cpu_time(void)
{
    static const struct {
        int which, sig;
    } rows[] = {{ITIMER_VIRTUAL, SIGVTALRM}, {ITIMER_PROF, SIGPROF}};
    for (unsigned i = 0; i < 2; i++) {
        CHECK(on_siginfo(rows[i].sig, record, 0) == 0);
        struct itimerval it = {{0, 5000}, {0, 5000}}, zero = {{0, 0}, {0, 0}};
        sig_count = 0;
        long long cpu0 = read_ns(CLOCK_PROCESS_CPUTIME_ID);
        CHECK(setitimer(rows[i].which, &it, 0) == 0);
        /* Sleeping spends no CPU time: nothing fires. */
        sleep_ms(20);
        /* At most one signal while asleep, allowing for CPU time spent around the sleep. */
        int while_asleep = sig_count;
        /* 52 ms of CPU at 5 ms a period gives about 10 signals; 7 to 12 are accepted, and cpu is
           only printed. */
        busy_cpu_ms(52);
        CHECK(setitimer(rows[i].which, &zero, 0) == 0);
        long long cpu = read_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        if (while_asleep > 1 || sig_count < 7 || sig_count > 12) {
            ktap_diag("timer %d: %d signals asleep, %d in %lld ns of CPU", rows[i].which, while_asleep, sig_count,
                      cpu);
            return 0;
        }
    }
    return 1;
}

/* ---- CPU-time clocks ---- */

static char stacks[2][8192] __attribute__((aligned(16)));
/* Shared by a forked child and its clone thread through CLONE_VM; each case resets worker_done and
   worker_go in the child before the clone. */
static volatile int worker_tid, worker_done, worker_go;
static volatile long long worker_cpu;

/* Burns arg ms of its own CPU time, publishes its thread clock, then yields until released, so its
   thread can still be read before it returns. */
static int cpu_worker(void *arg)
{
    worker_tid = gettid();
    busy_cpu_ms((long long)(long)arg);
    worker_cpu = read_ns(CLOCK_THREAD_CPUTIME_ID);
    worker_done = 1;
    while (!worker_go)
        sched_yield();
    return 0;
}

/* A new thread in the same thread group, sharing memory, filesystem state, files, handlers and
   semaphores. */
#define THREAD_FLAGS (CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM)

static int process_clock_sums_live_and_dead_threads(void)
{
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        worker_done = worker_go = 0;
        int tid = clone(cpu_worker, stacks[0] + sizeof(stacks[0]), THREAD_FLAGS, (void *)30, 0, 0, 0);
        if (tid < 0)
            _exit(1);
        while (!worker_done)
            sched_yield();
        /* A non-leader's id names no process clock; its thread clock reads. */
        struct timespec ts;
        errno = 0;
        /* A thread id that does not lead its process is refused as a process clock but reads as a
           thread clock, at least the time the worker published. */
        if (clock_gettime(MAKE_PROCESS_CPUCLOCK(tid, 2), &ts) != -1 || errno != EINVAL)
            _exit(2);
        if (clock_gettime(MAKE_THREAD_CPUCLOCK(tid, 2), &ts) || ts_ns(&ts) < worker_cpu)
            _exit(3);
        worker_go = 1;
        /* Let the worker go, then the process clock keeps its time. */
        sleep_ms(20);
        long long me = read_ns(CLOCK_THREAD_CPUTIME_ID), all = read_ns(CLOCK_PROCESS_CPUTIME_ID);
        /* After the worker has returned, the process clock must still hold its time: all at least
           this thread's time plus the worker's. */
        if (all < me + worker_cpu)
            _exit(4);
        /* The same clock by this process's id, and from the parent. */
        if (clock_gettime(MAKE_PROCESS_CPUCLOCK(getpid(), 2), &ts) || ts_ns(&ts) < all)
            _exit(5);
        pause();
        _exit(0);
    }
    /* After 100 ms the worker's 30 ms have been spent, and the parent reads the child's process
       clock by pid. */
    sleep_ms(100);
    struct timespec ts;
    CHECK(clock_gettime(MAKE_PROCESS_CPUCLOCK(pid, 2), &ts) == 0 && ts_ns(&ts) >= 30 * MS);
    CHECK(clock_gettime(MAKE_PROCESS_CPUCLOCK(pid, 0), &ts) == 0);
    kill(pid, SIGKILL);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid);
    /* A kill by SIGKILL without a core gives a raw status of 9; the child's own exit codes would
       show as other values. */
    if (status != SIGKILL) {
        ktap_diag("child status %#x", status);
        return 0;
    }
    /* Gone: the clock is refused. */
    errno = 0;
    /* Once reaped, the pid names no process and its clock is refused. */
    CHECK(clock_gettime(MAKE_PROCESS_CPUCLOCK(pid, 2), &ts) == -1 && errno == EINVAL);
    return 1;
}

static int cpu_timer_overruns_when_taken_late(void)
{
    /* 10 ms periodic PROF timer first due at 10 ms of this thread's time,
     * taken at 65 ms: the signal reports 5 missed periods. */
    struct sigevent ev;
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGRTMIN + 6;
    timer_t t;
    /* Blocked first, so late expiries become overruns on one pending signal; 4 to 6 accepts a
       period of slack around 5. */
    CHECK(on_siginfo(SIGRTMIN + 6, record, 0) == 0 && mask(SIG_BLOCK, SIGRTMIN + 6) == 0);
    CHECK(timer_create(MAKE_THREAD_CPUCLOCK(0, 0), &ev, &t) == 0);
    struct itimerspec its = {{0, 10 * MS}, {0, 10 * MS}};
    sig_count = 0;
    CHECK(timer_settime(t, 0, &its, 0) == 0);
    busy_cpu_ms(65);
    CHECK(mask(SIG_UNBLOCK, SIGRTMIN + 6) == 0);
    CHECK(sig_count == 1);
    if (sig_overrun < 4 || sig_overrun > 6) {
        ktap_diag("overrun %d", sig_overrun);
        return 0;
    }
    CHECK(timer_delete(t) == 0);
    return 1;
}

/* Write end of the pipe in the child of the CPU-limit case; -1 elsewhere. */
static int xcpu_pipe = -1;

static void xcpu_mark(int sig, siginfo_t *si, void *uc)
{
    (void)si;
    (void)uc;
    /* Sends the process CPU time in whole milliseconds through the pipe; write may be called in a
       handler. */
    int ms = (int)(read_ns(CLOCK_PROCESS_CPUTIME_ID) / MS);
    if (sig == SIGXCPU)
        write(xcpu_pipe, &ms, sizeof(ms));
}

static int cpu_limit_warns_then_kills(void)
{
    int fds[2];
    /* A negative result means skipped: ktap_skip reports it and main reports nothing. */
    if (pipe(fds)) {
        ktap_skip(__func__, "pipes are not in this kernel yet");
        return -1;
    }
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        /* Soft 1 s, hard 3 s: SIGXCPU at 1 s and 2 s of CPU time, SIGKILL
         * at 3 s; the exit below is never reached. */
        struct rlimit rl = {1, 3};
        /* Each side closes the other's end, so the parent's reads stop at end of file once the
           child is gone. */
        close(fds[0]);
        xcpu_pipe = fds[1];
        if (on_siginfo(SIGXCPU, xcpu_mark, 0) || setrlimit(RLIMIT_CPU, &rl))
            _exit(1);
        /* Spins up to 5 s of CPU, past the 3 s hard limit. */
        while (read_ns(CLOCK_PROCESS_CPUTIME_ID) < 5 * NSEC)
            for (volatile int i = 0; i < 2000; i++)
                ;
        _exit(3);
    }
    close(fds[1]);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid);
    int marks[4], n = 0, got;
    /* Up to four marks are read; exactly two must come, within 20 ms after 1 s and 2 s of CPU, and
       the child must end killed by SIGKILL. */
    while (n < 4 && (got = (int)read(fds[0], &marks[n], sizeof(marks[n]))) == sizeof(marks[n]))
        n++;
    close(fds[0]);
    if (status != SIGKILL || n != 2 || marks[0] < 1000 || marks[0] > 1020 || marks[1] < 2000 || marks[1] > 2020) {
        ktap_diag("child status %#x, %d warnings (at %d ms, %d ms)", status, n, n > 0 ? marks[0] : -1,
                  n > 1 ? marks[1] : -1);
        return 0;
    }
    return 1;
}

static int cpu_clock_sleep_with_a_busy_sibling(void)
{
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        worker_done = worker_go = 0;
        /* The worker burns 80 ms of CPU in another thread, so the process CPU clock advances while
           this thread sleeps on it. */
        if (clone(cpu_worker, stacks[1] + sizeof(stacks[1]), THREAD_FLAGS, (void *)80, 0, 0, 0) < 0)
            _exit(1);
        /* SA_RESTART is set, yet the check expects the sleep to end with EINTR and the time left. */
        if (on_siginfo(SIGALRM, record, SA_RESTART))
            _exit(2);
        /* A one-shot of 10 ms real time, to interrupt the sleep. */
        struct itimerval it = {{0, 0}, {0, 10000}};
        setitimer(ITIMER_REAL, &it, 0);
        long long start = read_ns(CLOCK_PROCESS_CPUTIME_ID);
        struct timespec ts = {0, 40 * MS}, rem = {0, 0};
        sig_count = 0;
        /* Interrupted by the alarm: EINTR with the rest, then the rest slept. */
        int r = clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, 0, &ts, &rem);
        if (r != -1 || errno != EINTR || sig_count != 1 || rem.tv_nsec <= 0 || rem.tv_nsec > 40 * MS)
            _exit(3);
        /* Sleeps the rest, so at least 40 ms of process CPU time must have passed since start. */
        if (clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, 0, &rem, 0))
            _exit(4);
        if (read_ns(CLOCK_PROCESS_CPUTIME_ID) - start < 40 * MS)
            _exit(5);
        worker_go = 1;
        _exit(0);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid);
    if (status) {
        ktap_diag("child status %#x", status);
        return 0;
    }
    return 1;
}

/* ---- across exec ---- */

#define AFTER_EXEC "after-exec"

/* The new program of the exec below: its exit status names the first check
 * that failed. */
static int after_exec(const char *timer_id)
{
    /* The interval timer came along, still counting down. */
    struct itimerval it;
    /* Set to 100 ms just before the exec, so 0 < left <= 200,000 µs. */
    if (getitimer(ITIMER_REAL, &it))
        return 10;
    long long left = it.it_value.tv_sec * 1000000LL + it.it_value.tv_usec;
    if (left <= 0 || left > 200000)
        return 11;
    /* The POSIX timer was deleted. */
    struct itimerspec its;
    errno = 0;
    /* The id arrives as decimal text; after the exec it names no timer. */
    if (timer_gettime(atoi(timer_id), &its) != -1 || errno != EINVAL)
        return 12;
    /* The blocked mask came along too: the alarm waits in it. */
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGALRM);
    struct timespec wait = {1, 0};
    siginfo_t si;
    /* SIGALRM stayed blocked, so the 100 ms expiry is pending or comes within the 1 s wait, and
       the wait must return SIGALRM. */
    if (rt_sigtimedwait(&s, &si, &wait, sizeof(s)) != SIGALRM)
        return 13;
    return 0;
}

/* argv[0] of this run, the program the exec case runs again. */
static const char *self_path;

static int interval_timers_survive_exec_and_posix_timers_do_not(void)
{
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        timer_t t;
        struct itimerspec its = {{0, 0}, {10, 0}};
        struct itimerval it = {{0, 0}, {0, 100000}};
        /* Blocks SIGALRM, arms a POSIX timer 10 s out and a 100 ms real interval timer, then runs
           this program again with AFTER_EXEC, the timer id and an empty environment; exit 2 if
           execve returns. */
        if (mask(SIG_BLOCK, SIGALRM) || timer_create(CLOCK_MONOTONIC, 0, &t) || timer_settime(t, 0, &its, 0) ||
            setitimer(ITIMER_REAL, &it, 0))
            _exit(1);
        char id[12];
        snprintf(id, sizeof(id), "%d", (int)t);
        char *argv[] = {(char *)self_path, AFTER_EXEC, id, 0};
        char *envp[] = {0};
        execve(self_path, argv, envp);
        _exit(2);
    }
    int status;
    /* The exec'd program's status comes back here: 0 when all held, 10 to 13 for the check that
       failed. */
    CHECK(waitpid(pid, &status, 0) == pid);
    if (status) {
        ktap_diag("child status %#x", status);
        return 0;
    }
    return 1;
}

int main(int argc, char **argv)
{
    static const struct {
        int (*fn)(void);
        const char *name;
    } cases[] = {
#define C(f) {f, #f}
        C(vdso_answers_or_falls_back),
        C(every_clock_id_reads_or_is_refused),
        C(resolutions),
        C(refusals),
        C(setting_the_wall_clock),
        C(sleeps),
        C(timer_ids_and_the_default_event),
        C(event_refusals),
        C(blocked_periodic_timer_counts_overruns),
        C(sigev_none_timer_reports_its_time),
        C(absolute_timer_in_the_past_fires_at_once),
        C(alarm_and_setitimer_rules),
        C(blocked_real_timer_gives_one_alarm),
        C(virtual_and_profiling_timers_follow_cpu_time),
        C(process_clock_sums_live_and_dead_threads),
        C(cpu_timer_overruns_when_taken_late),
        C(cpu_limit_warns_then_kills),
        C(cpu_clock_sleep_with_a_busy_sibling),
        C(interval_timers_survive_exec_and_posix_timers_do_not),
#undef C
    };
    /* The exec'd run takes this branch first and does nothing else. */
    if (argc == 3 && !strcmp(argv[1], AFTER_EXEC))
        return after_exec(argv[2]);
    self_path = argv[0];
    int n = sizeof(cases) / sizeof(cases[0]);
    ktap_plan(n);
    /* Cases run in order and share process state, such as the wall clock moved 1000 s ahead; a
       negative result means the case reported its own skip. */
    for (int i = 0; i < n; i++) {
        int r = cases[i].fn();
        if (r >= 0)
            ktap_result(r, cases[i].name);
    }
    return ktap_status();
}
