/*
 * Typing on the console while the kernel prints, run as the first program.
 * A child writes long lines to /dev/kmsg, so that the kernel spends a long
 * time putting them out on ttyS0 at the line's rate, while the host types a
 * known text into the same line; the parent reads the line raw and checks
 * that every typed byte arrived, in order, and that the port counted no
 * overrun.
 *
 *   console-typing LINES LENGTH
 *
 * LINES is the number of records the child writes, each "typing-burst N:"
 * and nearly a whole log line of filler; LENGTH is the number of bytes the
 * host types, byte i being kTyped[i % 62].  The host starts typing when the
 * first record shows on the console.  The result line is
 *   "typing: got G of LENGTH, first difference at D, overrun O, buffer overrun B, rx R"
 * (D is -1 when what arrived is a prefix of the text).  Exits 0 when the
 * whole text arrived and no byte was counted lost, 1 when bytes were lost,
 * 2 when the set-up failed.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static const char kTyped[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

/* The kernel's termios record and the flags this program changes. */
struct kt_termios {
    unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
    unsigned char c_line;
    unsigned char c_cc[23];
};
#define KT_TCGETS 0x540d
#define KT_TCSETS 0x540e
#define KT_TIOCGICOUNT 0x5492
#define KT_VMIN 4
#define KT_VTIME 5
#define KT_IGNBRK 0x0001
#define KT_BRKINT 0x0002
#define KT_ISTRIP 0x0020
#define KT_INLCR 0x0040
#define KT_IGNCR 0x0080
#define KT_ICRNL 0x0100
#define KT_IXON 0x0400
#define KT_ISIG 0x0001
#define KT_ICANON 0x0002
#define KT_ECHO 0x0008
#define KT_IEXTEN 0x0100

struct kt_icount {
    int cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun, reserved[9];
};

#define LINE_FILL 900
#define MAX_TYPED 4000

static long kt_ioctl(int fd, unsigned long cmd, void *arg) { return syscall(__NR_ioctl, fd, cmd, arg); }

static int open_kmsg(void)
{
    int fd = open("/dev/kmsg", O_WRONLY);
    if (fd >= 0)
        return fd;
    /* The initial root may have no such node; the kernel's own /dev does. */
    if (syscall(__NR_mount, "devtmpfs", "/dev", "devtmpfs", 0, 0) != 0)
        return -1;
    return open("/dev/kmsg", O_WRONLY);
}

static void burst(int lines)
{
    static char line[LINE_FILL + 64];
    int fd = open_kmsg();
    if (fd < 0)
        _exit(2);
    for (int i = 0; i < lines; i++) {
        int n = snprintf(line, sizeof(line), "<6>typing-burst %d:", i);
        for (int j = 0; j < LINE_FILL; j++)
            line[n++] = (char)('a' + (i + j) % 26);
        line[n++] = '\n';
        if (write(fd, line, (size_t)n) != n)
            _exit(2);
    }
    _exit(0);
}

int main(int argc, char **argv)
{
    static char got[MAX_TYPED];
    if (argc != 3)
        return 2;
    int lines = atoi(argv[1]);
    int length = atoi(argv[2]);
    if (lines <= 0 || length <= 0 || length > MAX_TYPED)
        return 2;

    /* Raw: every byte typed is read as it came, and nothing is echoed back
     * onto the line the kernel is printing on.  A read gives up after half a
     * second without input. */
    struct kt_termios t;
    if (kt_ioctl(0, KT_TCGETS, &t) != 0) {
        printf("typing: no terminal on descriptor 0 (errno %d)\n", errno);
        return 2;
    }
    t.c_iflag &= ~(unsigned)(KT_IGNBRK | KT_BRKINT | KT_ISTRIP | KT_INLCR | KT_IGNCR | KT_ICRNL | KT_IXON);
    t.c_lflag &= ~(unsigned)(KT_ISIG | KT_ICANON | KT_ECHO | KT_IEXTEN);
    t.c_cc[KT_VMIN] = 0;
    t.c_cc[KT_VTIME] = 5;
    if (kt_ioctl(0, KT_TCSETS, &t) != 0) {
        printf("typing: cannot set the terminal raw (errno %d)\n", errno);
        return 2;
    }
    struct kt_icount before;
    if (kt_ioctl(0, KT_TIOCGICOUNT, &before) != 0) {
        printf("typing: no line counters (errno %d)\n", errno);
        return 2;
    }

    pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0)
        burst(lines);

    /* Until the whole text is in, or the burst is over and the line has
     * been quiet for two reads since. */
    int have = 0, quiet_after = 0, status = -1;
    bool burst_done = false;
    for (int idle = 0; have < length && idle < 60 && quiet_after < 2;) {
        ssize_t n = read(0, got + have, (size_t)(length - have));
        if (n < 0 && errno != EINTR) {
            printf("typing: read failed (errno %d)\n", errno);
            return 2;
        }
        if (n > 0) {
            have += (int)n;
            idle = 0;
            continue;
        }
        idle++;
        if (!burst_done && waitpid(child, &status, WNOHANG) == child)
            burst_done = true;
        else if (burst_done)
            quiet_after++;
    }
    if (!burst_done && waitpid(child, &status, 0) != child)
        return 2;

    struct kt_icount after;
    if (kt_ioctl(0, KT_TIOCGICOUNT, &after) != 0)
        return 2;
    int differ = -1;
    for (int i = 0; i < have; i++) {
        if (got[i] != kTyped[i % 62]) {
            differ = i;
            break;
        }
    }
    int overrun = after.overrun - before.overrun;
    int buf_overrun = after.buf_overrun - before.buf_overrun;
    printf("typing: got %d of %d, first difference at %d, overrun %d, buffer overrun %d, rx %d\n", have, length,
           differ, overrun, buf_overrun, after.rx - before.rx);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        printf("typing: the burst failed (status 0x%x)\n", status);
        return 2;
    }
    return have == length && differ < 0 && overrun == 0 && buf_overrun == 0 ? 0 : 1;
}
