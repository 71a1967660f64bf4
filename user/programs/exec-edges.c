/*
 * The exec edge cases, run as the first program: each case forks a child
 * that executes something and exits 100 + errno when the exec fails; the
 * child's exit status is compared with the case's.  Exits with the number
 * of the first case that failed (0 when all passed) so that the result
 * reaches the console even without descriptors.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ktap.h"

/* Prototypes for the calls below. setrlimit gets a pair of unsigned longs: the soft limit first,
   then the hard one. */
int execveat(int dirfd, const char *path, char *const argv[], char *const envp[], int flags);
int setrlimit(int resource, const unsigned long *rlim);
int personality(unsigned long persona);

#define AT_EMPTY_PATH 0x1000
#define RLIMIT_STACK 3
#define ADDR_NO_RANDOMIZE 0x0040000
#define TRUE_PROG "/tests/true-exit"
/* Child exit status when an exec returns: 100 plus errno, so ENOENT (2) becomes 102. Different
   errno values stay apart as long as they are below 156. */
#define EXEC_FAILED(e) (100 + (e))

static char *noenv[] = {NULL};

/* Runs `fn` in a child; returns its exit status, or -1 when it did not exit. */
static int in_child(void (*fn)(const void *), const void *arg)
{
    /* The negative results keep the caller's failures apart from any exit status: -2 when fork
       fails, -3 when waitpid does not return this child. */
    int pid = fork();
    if (pid < 0)
        return -2;
    if (pid == 0) {
        fn(arg);
        _exit(99);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -3;
    /* Low seven bits nonzero means a signal ended the child. Otherwise the exit code is in bits
       8-15: exit 102 gives status 0x6600, and the function returns 102. */
    if ((status & 0x7f) != 0)
        return -1;
    return (status >> 8) & 0xff;
}

struct run {
    const char *path;
    const char *args; /* "|"-separated argv, NULL for a null vector */
    const char *expect_args;
};

/* Splits at most 15 fields; anything past that stays, bars included, in the last one. "one-arg|x"
   gives {"one-arg", "x", NULL}. The vector and text are static, so each call overwrites the one
   before, which is fine in a child that execs at once. */
static char **split_args(const char *s)
{
    static char *argv[16];
    static char buf[512];
    int n = 0;
    /* buf is static and starts zeroed, and strncpy writes at most 511 bytes, so the last byte
       stays zero and the copy is always terminated. */
    strncpy(buf, s, sizeof(buf) - 1);
    for (char *p = buf; n < 15;) {
        argv[n++] = p;
        char *bar = strchr(p, '|');
        if (!bar)
            break;
        *bar = '\0';
        p = bar + 1;
    }
    argv[n] = NULL;
    return argv;
}

static void do_run(const void *a)
{
    const struct run *r = a;
    char envbuf[600];
    char *envp[3] = {NULL, NULL, NULL};
    /* The environment tells the executed program which argv to expect: EXPECT_ARGS as a "|"-joined
       list, or EXPECT_ARGC=0 when the vector is null. */
    if (r->expect_args) {
        snprintf(envbuf, sizeof(envbuf), "EXPECT_ARGS=%s", r->expect_args);
        envp[0] = envbuf;
    } else if (!r->args) {
        envp[0] = "EXPECT_ARGC=0";
    }
    execve(r->path, r->args ? split_args(r->args) : NULL, envp);
    _exit(EXEC_FAILED(errno));
}

/* One argument string of `len` bytes with its zero. */
static void do_long_arg(const void *a)
{
    /* len counts the terminating zero, so 131072 gives 131071 'a's plus the zero. */
    unsigned long len = *(const unsigned long *)a;
    char *s = malloc(len);
    if (!s)
        _exit(98);
    memset(s, 'a', len - 1);
    s[len - 1] = '\0';
    char *argv[] = {TRUE_PROG, s, NULL};
    execve(TRUE_PROG, argv, noenv);
    _exit(EXEC_FAILED(errno));
}

struct area {
    unsigned long stack_limit;
    int strings;       /* of 100000 bytes each */
};

static void do_area(const void *a)
{
    const struct area *ar = a;
    /* Only the soft stack limit is varied; the hard limit is kept high. */
    unsigned long lim[2] = {ar->stack_limit, 0x7fffffff};
    if (setrlimit(RLIMIT_STACK, lim))
        _exit(97);
    /* Slots: argv[0], `strings` pointers that all point to one 100000-byte string, and the
       terminating NULL. */
    char **argv = malloc(sizeof(char *) * (ar->strings + 2));
    char *s = malloc(100000);
    if (!argv || !s)
        _exit(98);
    memset(s, 'b', 99999);
    s[99999] = '\0';
    argv[0] = TRUE_PROG;
    for (int i = 1; i <= ar->strings; i++)
        argv[i] = s;
    argv[ar->strings + 1] = NULL;
    execve(TRUE_PROG, argv, noenv);
    _exit(EXEC_FAILED(errno));
}

static void do_execveat_fd(const void *a)
{
    int cloexec = *(const int *)a;
    /* Without O_CLOEXEC the target is execfn. It receives "/dev/fd/N" as argv[1] and checks it
       against AT_EXECFN. With O_CLOEXEC the target is a script, and the case expects ENOENT. */
    const char *path = cloexec ? "/tests/crafted/one-arg" : "/tests/execfn";
    int fd = open(path, O_RDONLY | (cloexec ? O_CLOEXEC : 0));
    if (fd < 0)
        _exit(96);
    char name[32];
    snprintf(name, sizeof(name), "/dev/fd/%d", fd);
    char *argv[] = {"execfn", name, NULL};
    execveat(fd, "", argv, noenv, AT_EMPTY_PATH);
    _exit(EXEC_FAILED(errno));
}

static void do_relative_execveat(const void *a)
{
    (void)a;
    int dfd = open("/tests", O_RDONLY);
    if (dfd < 0)
        _exit(96);
    char name[40];
    /* For a name relative to a directory fd, the expected AT_EXECFN is "/dev/fd/N/execfn". */
    snprintf(name, sizeof(name), "/dev/fd/%d/execfn", dfd);
    char *argv[] = {"execfn", name, NULL};
    execveat(dfd, "execfn", argv, noenv, 0);
    _exit(EXEC_FAILED(errno));
}

static void do_busy(const void *a)
{
    (void)a;
    /* The descriptor stays open for writing across the exec, which is what gives ETXTBSY. There is
       no O_TRUNC, so the file is only overwritten from its start. */
    int fd = open("/tmp/busy-prog", O_WRONLY | O_CREAT, 0755);
    if (fd < 0)
        _exit(96);
    /* sizeof counts the literal's terminator, and minus one leaves it out, so the file holds just
       "#!/tests/true-exit\n". */
    if (write(fd, "#!" TRUE_PROG "\n", sizeof("#!" TRUE_PROG "\n") - 1) < 0)
        _exit(95);
    char *argv[] = {"busy", NULL};
    execve("/tmp/busy-prog", argv, noenv);
    _exit(EXEC_FAILED(errno));
}

static void do_pie(const void *a)
{
    (void)a;
    /* Address randomization is turned off before the exec, so pie-probe can check the load address
       it was given. */
    if (personality(ADDR_NO_RANDOMIZE) < 0)
        _exit(94);
    char *argv[] = {"pie-probe", NULL};
    execve("/tests/pie-probe", argv, noenv);
    _exit(EXEC_FAILED(errno));
}

/* kRuns, kRunStatus and kRunNames are parallel arrays indexed together. All three must keep the
   same order and count. The loop's count comes from kRuns alone. */
static const struct run kRuns[] = {
    {TRUE_PROG, "true-exit", NULL},
    {TRUE_PROG, NULL, NULL},
    {"/tests/crafted/nest5", "nest5", NULL},
    {"/tests/crafted/nest6", "nest6", NULL},
    {"/tests/crafted/cut-name", "cut-name", NULL},
    {"/tests/crafted/cut-arg", "cut-arg", NULL},
    {"/tests/crafted/blank", "blank", NULL},
    {"/tests/crafted/text", "text", NULL},
    {"/tests/crafted/phdrs-129", "p", NULL},
    {"/tests/crafted/phentsize-33", "p", NULL},
    {"/tests/crafted/interp-4097", "p", NULL},
    {"/tests/crafted/interp-1", "p", NULL},
    {"/tests/crafted/one-arg", "one-arg|x", TRUE_PROG "|word  -o|/tests/crafted/one-arg|x"},
    {"/tests/crafted/no-newline", "nn", TRUE_PROG "|/tests/crafted/no-newline"},
    {"/tests", "dir", NULL},
    {"/tests/no-such-program", "none", NULL},
};
static const int kRunStatus[] = {
    0, 0, 0, EXEC_FAILED(ELOOP), EXEC_FAILED(ENOEXEC), 0, EXEC_FAILED(ENOEXEC), EXEC_FAILED(ENOEXEC),
    EXEC_FAILED(ENOEXEC), EXEC_FAILED(ENOEXEC), EXEC_FAILED(ENOEXEC), EXEC_FAILED(ENOEXEC), 0, 0,
    EXEC_FAILED(EACCES), EXEC_FAILED(ENOENT),
};
static const char *const kRunNames[] = {
    "plain_program", "null_argv_gives_argc_0", "scripts_nested_five_deep_run", "six_scripts_give_eloop",
    "interpreter_name_cut_gives_enoexec", "argument_cut_runs", "blank_interpreter_gives_enoexec",
    "printable_text_gives_enoexec", "phdrs_129_give_enoexec", "phentsize_33_gives_enoexec",
    "interp_path_4097_gives_enoexec", "interp_path_1_gives_enoexec", "one_argument_with_inner_blanks",
    "script_without_newline", "directory_gives_eacces", "missing_file_gives_enoent",
};

int main(void)
{
    int first_failed = 0, n = 0;
    /* The 10 is the number of hand-written cases after the loop. Adding or removing one must
       change it, or the plan will not match the results. */
    int total = (int)(sizeof(kRuns) / sizeof(kRuns[0])) + 10;
    ktap_plan(total);
/* n counts from 1, so first_failed is the 1-based number of the first failing case, and 0 stays
   free to mean "all passed". */
#define CASE(ok, name)                                                   \
    do {                                                                 \
        n++;                                                             \
        if (!ktap_result((ok), (name)) && !first_failed)                 \
            first_failed = n;                                            \
    } while (0)
#define STATUS_CASE(status, want, name)                                  \
    do {                                                                 \
        int st_ = (status);                                              \
        if (st_ != (want))                                               \
            ktap_diag("status %d, expected %d", st_, (int)(want));       \
        CASE(st_ == (want), (name));                                     \
    } while (0)

    for (unsigned i = 0; i < sizeof(kRuns) / sizeof(kRuns[0]); i++) {
        int st = in_child(do_run, &kRuns[i]);
        if (st != kRunStatus[i])
            ktap_diag("status %d, expected %d", st, kRunStatus[i]);
        CASE(st == kRunStatus[i], kRunNames[i]);
    }
    unsigned long len = 131072;
    STATUS_CASE(in_child(do_long_arg, &len), 0, "argument_of_131072_bytes_accepted");
    len = 131073;
    STATUS_CASE(in_child(do_long_arg, &len), EXEC_FAILED(E2BIG), "argument_of_131073_bytes_gives_e2big");
    /* A quarter of 8 MiB is 2097152 bytes. 20 strings take 2000000 bytes and should pass, while 22
       take 2200000 and should fail. Under 128 KiB, one 100000-byte string should pass and two
       should not. */
    struct area big = {8ul << 20, 20}, too_big = {8ul << 20, 22};
    struct area small = {128ul << 10, 1}, small_over = {128ul << 10, 2};
    STATUS_CASE(in_child(do_area, &big), 0, "quarter_of_8mib_stack_limit_holds_2mb");
    STATUS_CASE(in_child(do_area, &too_big), EXEC_FAILED(E2BIG), "beyond_a_quarter_gives_e2big");
    /* Both runs make up a single case, so one plan slot covers them. */
    CASE(in_child(do_area, &small) == 0 && in_child(do_area, &small_over) == EXEC_FAILED(E2BIG),
         "128kib_always_allowed");
    int cloexec = 0;
    STATUS_CASE(in_child(do_execveat_fd, &cloexec), 0, "execveat_empty_name_is_dev_fd_n");
    cloexec = 1;
    STATUS_CASE(in_child(do_execveat_fd, &cloexec), EXEC_FAILED(ENOENT), "script_through_cloexec_fd_gives_enoent");
    STATUS_CASE(in_child(do_relative_execveat, NULL), 0, "execveat_relative_name_is_dev_fd_n_name");
    STATUS_CASE(in_child(do_busy, NULL), EXEC_FAILED(ETXTBSY), "file_open_for_writing_gives_etxtbsy");
    STATUS_CASE(in_child(do_pie, NULL), 0, "position_independent_program_placed_from_0x55555554");
    /* The failing case's number becomes the process exit status. */
    return first_failed;
}
