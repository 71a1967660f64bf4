// splice, tee and vmsplice: whole and partial slot moves between pipes,
// duplicates that share pages, file to pipe and back, and the argument
// rules; pipe contents are checked byte for byte after each step.
#include <karvo/mm.h>
#include <karvo/pipe_fs_i.h>
#include <karvo/splice.h>
#include "files_fixture.h"

using namespace files_fixture;

extern "C" {
long sys_pipe2(int __user *fildes, int flags);
long sys_splice(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
                unsigned int flags);
long SyS_tee(int fdin, int fdout, size_t len, unsigned int flags);
long SyS_vmsplice(int fd, const struct iovec __user *iov, unsigned long nr_segs, unsigned int flags);
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
}

namespace {

struct file *file_of(long fd) { return files_fdtable(current->files)->fd[fd]; }
struct pipe_inode_info *pipe_of(long fd) { return (struct pipe_inode_info *)file_of(fd)->private_data; }

struct two_pipes {
    int a[2], b[2];
};

bool make_pipes(struct ktest *t, two_pipes *p)
{
    bool ok = sys_pipe2(p->a, O_NONBLOCK) == 0 && sys_pipe2(p->b, O_NONBLOCK) == 0;
    KTEST_EXPECT_TRUE(t, ok);
    return ok;
}

void fill(char *buf, size_t n, char seed)
{
    for (size_t i = 0; i < n; i++)
        buf[i] = (char)(seed + i * 3);
}

// Reads everything the pipe holds and compares it with `want`.
void expect_contents(struct ktest *t, int rfd, const char *want, size_t n)
{
    static char got[8192];
    long r = sys_read((unsigned)rfd, got, sizeof(got));
    KTEST_EXPECT_EQ(t, r, (long)n);
    if (r == (long)n)
        KTEST_EXPECT_MEMEQ(t, got, want, n);
}

// The case: 100 bytes in A, 40 spliced to B, then 10 written to B.
// B's slot shares A's page; the write must not land in A's unread bytes.
void partial_splice_then_write_keeps_source(struct ktest *t)
{
    two_pipes p;
    if (!make_pipes(t, &p))
        return;
    char a[100], extra[10], want_b[50];
    fill(a, sizeof(a), 1);
    fill(extra, sizeof(extra), 100);
    KTEST_ASSERT_EQ(t, SyS_write((unsigned)p.a[1], a, 100), 100L);
    KTEST_ASSERT_EQ(t, sys_splice(p.a[0], nullptr, p.b[1], nullptr, 40, 0), 40L);
    struct pipe_buffer *copy = pipe_of(p.b[0])->bufs + pipe_of(p.b[0])->curbuf;
    KTEST_EXPECT_TRUE(t, copy->page == pipe_of(p.a[0])->bufs[pipe_of(p.a[0])->curbuf].page);
    KTEST_ASSERT_EQ(t, SyS_write((unsigned)p.b[1], extra, 10), 10L);
    expect_contents(t, p.a[0], a + 40, 60);
    memcpy(want_b, a, 40);
    memcpy(want_b + 40, extra, 10);
    expect_contents(t, p.b[0], want_b, 50);
}

// A tee'd duplicate: writes into either pipe leave the other's bytes alone.
void tee_then_writes_keep_both(struct ktest *t)
{
    static const struct {
        size_t len;     // duplicated
        bool write_a;   // then write 10 into A
        bool write_b;   // then write 10 into B
    } rows[] = {
        { 10, false, true }, { 100, false, true }, { 100, true, false }, { 100, true, true }, { 40, true, true },
    };
    for (const auto &r : rows) {
        two_pipes p;
        if (!make_pipes(t, &p))
            return;
        char a[100], xa[10], xb[10], want[110];
        fill(a, sizeof(a), 5);
        fill(xa, sizeof(xa), 50);
        fill(xb, sizeof(xb), 90);
        KTEST_ASSERT_EQ(t, SyS_write((unsigned)p.a[1], a, 100), 100L);
        KTEST_ASSERT_EQ(t, SyS_tee(p.a[0], p.b[1], r.len, 0), (long)r.len);
        // The duplicate shares the page and was not consumed from A.
        KTEST_EXPECT_EQ(t, pipe_of(p.a[0])->bufs[pipe_of(p.a[0])->curbuf].len, 100u);
        if (r.write_a)
            KTEST_ASSERT_EQ(t, SyS_write((unsigned)p.a[1], xa, 10), 10L);
        if (r.write_b)
            KTEST_ASSERT_EQ(t, SyS_write((unsigned)p.b[1], xb, 10), 10L);
        memcpy(want, a, 100);
        memcpy(want + 100, xa, 10);
        expect_contents(t, p.a[0], want, r.write_a ? 110 : 100);
        memcpy(want, a, r.len);
        memcpy(want + r.len, xb, 10);
        expect_contents(t, p.b[0], want, r.len + (r.write_b ? 10 : 0));
        const int all[] = { p.a[0], p.a[1], p.b[0], p.b[1] };
        for (int fd : all)
            SyS_close((unsigned)fd);
        flush_delayed_fput();
    }
}

// A whole slot moves as it is and stays mergeable in its new pipe.
void whole_slot_move_merges_later_writes(struct ktest *t)
{
    two_pipes p;
    if (!make_pipes(t, &p))
        return;
    char a[100], x[10], want[110];
    fill(a, sizeof(a), 7);
    fill(x, sizeof(x), 70);
    KTEST_ASSERT_EQ(t, SyS_write((unsigned)p.a[1], a, 100), 100L);
    KTEST_ASSERT_EQ(t, sys_splice(p.a[0], nullptr, p.b[1], nullptr, 4096, 0), 100L);
    KTEST_EXPECT_EQ(t, pipe_of(p.a[0])->nrbufs, 0u);
    KTEST_ASSERT_EQ(t, SyS_write((unsigned)p.b[1], x, 10), 10L);
    KTEST_EXPECT_EQ(t, pipe_of(p.b[0])->nrbufs, 1u);
    memcpy(want, a, 100);
    memcpy(want + 100, x, 10);
    expect_contents(t, p.b[0], want, 110);
}

void argument_rules(struct ktest *t)
{
    two_pipes p;
    if (!make_pipes(t, &p))
        return;
    make_file(t, "f", "0123456789", 10);
    long f = SyS_open("f", O_RDWR, 0);
    long app = SyS_open("f", O_WRONLY | O_APPEND, 0);
    KTEST_ASSERT_GE(t, f, 0L);
    KTEST_ASSERT_GE(t, app, 0L);
    loff_t off = 0;
    const int fi = (int)f, fa = (int)app;
    const struct {
        int in;
        loff_t *off_in;
        int out;
        loff_t *off_out;
        long result;
    } rows[] = {
        { 99, nullptr, 98, nullptr, -EBADF },         // closed descriptors
        { p.a[1], nullptr, p.b[1], nullptr, -EBADF }, // a write end as the input
        { p.a[0], nullptr, p.a[1], nullptr, -EINVAL }, // one pipe on both sides
        { p.a[0], &off, p.b[1], nullptr, -ESPIPE },   // an offset with two pipes
        { fi, nullptr, fi, nullptr, -EINVAL },        // neither is a pipe
        { p.a[0], nullptr, fa, nullptr, -EINVAL },    // into an append-only file
        { fi, nullptr, p.b[1], &off, -ESPIPE },       // into a pipe at an offset
    };
    for (const auto &r : rows)
        KTEST_EXPECT_EQ(t, sys_splice(r.in, r.off_in, r.out, r.off_out, 5, 0), r.result);
    KTEST_EXPECT_EQ(t, sys_splice(99, nullptr, 98, nullptr, 0, 0), 0L);
    // tee: pipes only, and two of them.
    KTEST_EXPECT_EQ(t, SyS_tee(p.a[0], p.a[1], 5, 0), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, SyS_tee(p.a[0], (int)f, 5, 0), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, SyS_tee(p.a[0], p.b[1], 0, 0), 0L);
    // An empty pipe whose writer is open but not waiting.
    KTEST_EXPECT_EQ(t, sys_splice(p.a[0], nullptr, p.b[1], nullptr, 5, SPLICE_F_NONBLOCK), (long)-EAGAIN);
    KTEST_EXPECT_EQ(t, sys_splice(p.a[0], nullptr, (int)f, nullptr, 5, SPLICE_F_NONBLOCK), (long)-EAGAIN);
    SyS_close((unsigned)p.a[1]);
    flush_delayed_fput();
    KTEST_EXPECT_EQ(t, sys_splice(p.a[0], nullptr, p.b[1], nullptr, 5, SPLICE_F_NONBLOCK), 0L);
    // vmsplice: the record count.
    struct iovec iov = { (void *)"x", 1 };
    KTEST_EXPECT_EQ(t, SyS_vmsplice(p.b[1], &iov, 1025, 0), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, SyS_vmsplice(p.b[1], &iov, 0, 0), 0L);
    KTEST_EXPECT_EQ(t, SyS_vmsplice((int)f, &iov, 1, 0), (long)-EBADF);
}

// A file into a pipe and back out into another file.
void file_to_pipe_to_file(struct ktest *t)
{
    two_pipes p;
    if (!make_pipes(t, &p))
        return;
    static char data[6000];
    fill(data, sizeof(data), 11);
    make_file(t, "src", data, sizeof(data));
    long src = SyS_open("src", O_RDONLY, 0);
    long dst = SyS_open("dst", O_CREAT | O_RDWR, 0644);
    KTEST_ASSERT_GE(t, src, 0L);
    KTEST_ASSERT_GE(t, dst, 0L);
    // An input offset leaves the file position alone and comes back updated.
    loff_t off = 100;
    KTEST_EXPECT_EQ(t, sys_splice((int)src, &off, p.a[1], nullptr, 5000, 0), 5000L);
    KTEST_EXPECT_EQ(t, off, 5100LL);
    KTEST_EXPECT_EQ(t, file_of(src)->f_pos, 0LL);
    // Without one the file position moves.
    KTEST_EXPECT_EQ(t, sys_splice((int)src, nullptr, p.b[1], nullptr, 50, 0), 50L);
    KTEST_EXPECT_EQ(t, file_of(src)->f_pos, 50LL);
    expect_contents(t, p.b[0], data, 50);
    KTEST_EXPECT_EQ(t, sys_splice(p.a[0], nullptr, (int)dst, nullptr, 6000, 0), 5000L);
    KTEST_EXPECT_EQ(t, file_of(dst)->f_pos, 5000LL);
    static char back[5000];
    KTEST_EXPECT_EQ(t, sys_pread64((unsigned)dst, back, sizeof(back), 0, 0, 0), 5000L);
    KTEST_EXPECT_MEMEQ(t, back, data + 100, 5000);
    // sendfile between two files goes through a private pipe.
    loff_t soff = 1000;
    KTEST_EXPECT_EQ(t, sys_sendfile64((int)dst, (int)src, &soff, 3000), 3000L);
    KTEST_EXPECT_EQ(t, soff, 4000LL);
    KTEST_EXPECT_EQ(t, sys_pread64((unsigned)dst, back, 3000, 0, 5000, 0), 3000L);
    KTEST_EXPECT_MEMEQ(t, back, data + 1000, 3000);
    // The task keeps that pipe, empty, for its next file-to-file copy.
    struct pipe_inode_info *kept = current->splice_pipe;
    KTEST_ASSERT_NOT_NULL(t, kept);
    KTEST_EXPECT_EQ(t, kept->nrbufs, 0u);
    soff = 0;
    KTEST_EXPECT_EQ(t, sys_sendfile64((int)dst, (int)src, &soff, 6000), 6000L);
    KTEST_EXPECT_EQ(t, current->splice_pipe, kept);
    KTEST_EXPECT_EQ(t, kept->nrbufs, 0u);
    static char whole[6000];
    KTEST_EXPECT_EQ(t, sys_pread64((unsigned)dst, whole, sizeof(whole), 0, 8000, 0), 6000L);
    KTEST_EXPECT_MEMEQ(t, whole, data, sizeof(whole));
}

// A producer's descriptor grows past its 16 on-stack entries to the ring's
// size, and every entry it fills lands in the ring.
void descriptor_grows_with_the_ring(struct ktest *t)
{
    struct { unsigned long pipe_bytes; unsigned int capacity; bool own_arrays; } cases[] = {
        {4096, 1, false}, {16 * 4096, 16, false}, {64 * 4096, 64, true},
    };
    for (auto &c : cases) {
        int fds[2];
        KTEST_ASSERT_EQ(t, sys_pipe2(fds, O_NONBLOCK), 0L);
        KTEST_ASSERT_EQ(t, sys_fcntl((unsigned)fds[1], 1031, c.pipe_bytes), (long)c.pipe_bytes);
        struct pipe_inode_info *pipe = pipe_of(fds[1]);
        struct page *stack_pages[PIPE_DEF_BUFFERS];
        struct partial_page stack_partials[PIPE_DEF_BUFFERS];
        struct splice_pipe_desc spd = {};
        spd.pages = stack_pages;
        spd.partials = stack_partials;
        spd.ops = &default_pipe_buf_ops;
        spd.release = spd_release_page;
        KTEST_ASSERT_EQ(t, splice_grow_spd(pipe, &spd), 0);
        KTEST_EXPECT_EQ(t, spd.capacity, c.capacity);
        KTEST_EXPECT_EQ(t, spd.pages != stack_pages, c.own_arrays);
        KTEST_EXPECT_EQ(t, spd.partials != stack_partials, c.own_arrays);
        unsigned int n = spd.capacity;
        bool filled = true;
        for (unsigned int i = 0; i < n; i++) {
            spd.pages[i] = alloc_page(GFP_KERNEL);
            filled = filled && spd.pages[i];
            if (spd.pages[i])
                memset(page_address(spd.pages[i]), 'a' + (int)(i % 26), 8);
            spd.partials[i] = {0, 8, 0};
            spd.count++;
        }
        KTEST_ASSERT_TRUE(t, filled);
        pipe_lock(pipe);
        ssize_t queued = splice_to_pipe(pipe, &spd);
        pipe_unlock(pipe);
        KTEST_EXPECT_EQ(t, queued, (ssize_t)(8 * n));
        KTEST_EXPECT_EQ(t, pipe->nrbufs, n);
        splice_shrink_spd(&spd);
        static char got[64 * 8];
        KTEST_EXPECT_EQ(t, sys_read((unsigned)fds[0], got, sizeof(got)), (long)(8 * n));
        KTEST_EXPECT_EQ(t, got[8 * (n - 1)], (char)('a' + (int)((n - 1) % 26)));
        SyS_close((unsigned)fds[0]);
        SyS_close((unsigned)fds[1]);
    }
}

// vmsplice on a read end copies the pipe out to the caller's vectors.
void vmsplice_reads_into_vectors(struct ktest *t)
{
    two_pipes p;
    if (!make_pipes(t, &p))
        return;
    char a[100], x[30], y[90];
    fill(a, sizeof(a), 13);
    KTEST_ASSERT_EQ(t, SyS_write((unsigned)p.a[1], a, 60), 60L);
    KTEST_ASSERT_EQ(t, SyS_write((unsigned)p.a[1], a + 60, 40), 40L);
    struct iovec iov[2] = { { x, sizeof(x) }, { y, sizeof(y) } };
    KTEST_EXPECT_EQ(t, SyS_vmsplice(p.a[0], iov, 2, 0), 100L);
    KTEST_EXPECT_MEMEQ(t, x, a, 30);
    KTEST_EXPECT_MEMEQ(t, y, a + 30, 70);
    KTEST_EXPECT_EQ(t, pipe_of(p.a[0])->nrbufs, 0u);
    // Empty, writer open, non-blocking.
    KTEST_EXPECT_EQ(t, SyS_vmsplice(p.a[0], iov, 2, SPLICE_F_NONBLOCK), (long)-EAGAIN);
}

const struct ktest_case splice_cases[] = {
    KTEST_CASE(vmsplice_reads_into_vectors),
    KTEST_CASE(partial_splice_then_write_keeps_source),
    KTEST_CASE(tee_then_writes_keep_both),
    KTEST_CASE(whole_slot_move_merges_later_writes),
    KTEST_CASE(argument_rules),
    KTEST_CASE(file_to_pipe_to_file),
    KTEST_CASE(descriptor_grows_with_the_ring),
    {},
};

} // namespace

KTEST_SUITE_FULL(splice, splice_cases, fixture_init, fixture_exit);
