// The kernel side of pipe-bench (tests/board/pipe_bench.cpp), called on the
// boot thread of the test build before its suites run: rounds of a
// write and a read of `bytes` between two kernel threads, each way through
// its own pipe, so every round is two writes, two reads and two wake-ups.
#include <karvo/err.h>
#include <karvo/file.h>
#include <karvo/kthread.h>
#include <karvo/pipe_fs_i.h>
#include <karvo/sched.h>
#include <karvo/string.h>

extern "C" unsigned int pipe_bench_pingpong(unsigned int rounds, unsigned int bytes);

namespace {

struct pingpong {
    struct file *to_echo[2];   // read end, write end
    struct file *from_echo[2];
    unsigned int rounds, bytes;
    char buf[2][4096];
};

// Reads exactly n bytes, however the writes were cut.
bool read_all(struct file *f, char *buf, unsigned int n)
{
    while (n) {
        ssize_t r = kernel_read(f, 0, buf, n);
        if (r <= 0)
            return false;
        buf += r;
        n -= (unsigned int)r;
    }
    return true;
}

int echo(void *data)
{
    auto *p = (pingpong *)data;
    for (unsigned int i = 0; i < p->rounds; i++) {
        if (!read_all(p->to_echo[0], p->buf[1], p->bytes))
            break;
        if (kernel_write(p->from_echo[1], p->buf[1], p->bytes, 0) != (ssize_t)p->bytes)
            break;
    }
    return 0;
}

} // namespace

// The rounds that completed.
unsigned int pipe_bench_pingpong(unsigned int rounds, unsigned int bytes)
{
    static pingpong p;
    if (bytes > sizeof(p.buf[0]))
        return 0;
    if (create_pipe_files(p.to_echo, 0))
        return 0;
    if (create_pipe_files(p.from_echo, 0)) {
        fput(p.to_echo[0]);
        fput(p.to_echo[1]);
        return 0;
    }
    p.rounds = rounds;
    p.bytes = bytes;
    memset(p.buf[0], 'p', sizeof(p.buf[0]));
    unsigned int done = 0;
    struct task_struct *k = kthread_run(echo, &p, "pipe-bench");
    if (!IS_ERR(k)) {
        for (; done < rounds; done++) {
            if (kernel_write(p.to_echo[1], p.buf[0], bytes, 0) != (ssize_t)bytes)
                break;
            if (!read_all(p.from_echo[0], p.buf[0], bytes))
                break;
        }
    }
    struct file *files[] = { p.to_echo[0], p.to_echo[1], p.from_echo[0], p.from_echo[1] };
    for (struct file *f : files)
        fput(f);
    flush_delayed_fput();
    return done;
}
