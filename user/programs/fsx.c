/*
 * fsx: applies a seeded random sequence of operations to one file and
 * checks it against an in-memory copy after each of them.  The operations:
 * read and write, reads and stores through a shared mapping (with msync),
 * truncation up and down, preallocation with and without growing the file,
 * hole punching, SEEK_DATA and SEEK_HOLE, fsync, and closing and reopening
 * the file.  A mismatch prints the offset, the expected and found bytes and
 * the last operations, and the program exits with 1; a call that fails
 * when it should not exits with 2.
 *
 *   fsx [-s SEED] [-N OPS] [-l MAXSIZE] [-o MAXOP] [-F] PATH
 *
 * -F leaves fsync out.  A kernel without fsync or fallocate is reported
 * once on the console and the operation is left out from then on.
 *
 * Where holes lie is known to the page from what this program did:
 * written pages and pages read through a mapping hold data; punched,
 * truncated-away, never-written and preallocated pages are holes.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fsops.h"

#define PAGE 4096u

enum op_kind {
    OP_READ,
    OP_WRITE,
    OP_MAPREAD,
    OP_MAPWRITE,
    OP_TRUNCATE,
    OP_FALLOC,
    OP_FALLOC_KEEP,
    OP_PUNCH,
    OP_SEEK_DATA,
    OP_SEEK_HOLE,
    OP_FSYNC,
    OP_REOPEN,
    OP_KINDS
};

static const char *const op_names[OP_KINDS] = {
    "read", "write", "mapread", "mapwrite", "truncate", "falloc", "falloc-keep", "punch",
    "seek-data", "seek-hole", "fsync", "reopen",
};
static unsigned op_weight[OP_KINDS] = {14, 18, 12, 12, 8, 4, 4, 8, 5, 5, 3, 2};
static unsigned op_count[OP_KINDS];

/* What one page of the file is.  A preallocated page is in the file but
 * was never written: it reads as zeros and seeks as a hole. */
enum { PAGE_HOLE, PAGE_PREALLOC, PAGE_DATA };

struct logged {
    unsigned n;
    unsigned kind;
    unsigned off, len;
    unsigned size_before;
    long long result;
};
#define LOG_LEN 32
static struct logged oplog[LOG_LEN];

static unsigned char *good;       /* the file as it should be; zero past `size` */
static unsigned char *buf;        /* what a read found */
static unsigned char *page_state; /* per page of the largest file */
static unsigned *page_op;         /* the operation that last set it */
static unsigned size;
static unsigned maxlen = 256 * 1024, maxop = 64 * 1024;
static unsigned ops = 1000;
static unsigned opnum;
static unsigned long long rng;
static const char *path;
static int fd = -1;

static unsigned rnd(void)
{
    /* xorshift64*: enough spread for offsets and choices, and replayable. */
    rng ^= rng >> 12;
    rng ^= rng << 25;
    rng ^= rng >> 27;
    return (unsigned)((rng * 2685821657736338717ull) >> 32);
}

static unsigned below(unsigned n) { return n ? rnd() % n : 0; }

static unsigned min_u(unsigned a, unsigned b) { return a < b ? a : b; }

static unsigned pages_of(unsigned bytes) { return (bytes + PAGE - 1) / PAGE; }

static void print_log(void)
{
    unsigned first = opnum >= LOG_LEN ? opnum - LOG_LEN + 1 : 1;
    printf("fsx: the last %u operations (number kind offset length size-before result):\n", opnum - first + 1);
    for (unsigned n = first; n <= opnum; n++) {
        const struct logged *l = &oplog[n % LOG_LEN];
        printf("fsx:   %u %s 0x%x 0x%x 0x%x %lld\n", l->n, op_names[l->kind], l->off, l->len, l->size_before,
               l->result);
    }
}

static _Noreturn void call_failed(const char *call)
{
    printf("fsx: operation %u (%s): %s failed with errno %d\n", opnum, op_names[oplog[opnum % LOG_LEN].kind], call,
           errno);
    print_log();
    exit(2);
}

static _Noreturn void mismatch(const char *how, const char *what, unsigned off, const unsigned char *found)
{
    printf("fsx: operation %u (%s): %s at offset 0x%x: %s\n", opnum, op_names[oplog[opnum % LOG_LEN].kind], how, off,
           what);
    if (found) {
        printf("fsx: expected");
        for (unsigned i = 0; i < 16 && off + i < maxlen; i++)
            printf(" %02x", good[off + i]);
        printf("\nfsx: found   ");
        for (unsigned i = 0; i < 16 && off + i < maxlen; i++)
            printf(" %02x", found[i]);
        printf("\n");
    }
    print_log();
    exit(1);
}

/* `found` holds what the file has at [off, off + len). */
static void compare(const char *how, const unsigned char *found, unsigned off, unsigned len)
{
    for (unsigned i = 0; i < len; i++) {
        if (found[i] != good[off + i]) {
            unsigned bad = 0;
            for (unsigned j = i; j < len; j++)
                bad += found[j] != good[off + j];
            char what[48];
            snprintf(what, sizeof(what), "%u of the next %u bytes differ", bad, len - i);
            mismatch(how, what, off + i, found + i);
        }
    }
}

static void check_size(void)
{
    struct stat64 st;
    if (fstat64(fd, &st))
        call_failed("fstat64");
    if (st.st_size != (long long)size) {
        char what[64];
        snprintf(what, sizeof(what), "the file is %lld bytes long, not %u", st.st_size, size);
        mismatch("size", what, size, 0);
    }
}

/* Reads [off, off + len), cut at the end of the file, and compares it. */
static void check_range(long long from, long long len)
{
    long long to = from + len;
    if (from < 0)
        from = 0;
    if (to > size)
        to = size;
    if (from >= to)
        return;
    ssize_t got = pread64(fd, buf, (size_t)(to - from), from);
    if (got < 0)
        call_failed("pread64");
    if (got != to - from) {
        char what[64];
        snprintf(what, sizeof(what), "a read of %lld bytes gave %d", to - from, (int)got);
        mismatch("short read", what, (unsigned)from, 0);
    }
    compare("read back", buf, (unsigned)from, (unsigned)got);
}

static void check_all(void)
{
    check_size();
    check_range(0, size);
    if (pread64(fd, buf, 1, size) != 0)
        mismatch("read at the end", "a read at the end of the file gave data", size, 0);
}

static void fill(unsigned off, unsigned len)
{
    for (unsigned i = off; i < off + len; i++)
        good[i] = (unsigned char)((i ^ (i >> 9)) + opnum * 37u + 1);
}

static void set_page(unsigned p, int state)
{
    page_state[p] = (unsigned char)state;
    page_op[p] = opnum;
}

/* The pages of [off, off + len) become data. */
static void mark_data(unsigned off, unsigned len)
{
    for (unsigned p = off / PAGE; p <= (off + len - 1) / PAGE; p++)
        set_page(p, PAGE_DATA);
}

/* A random extent starting below `limit`, at most `maxop` long, inside the
 * largest file. */
static void pick(unsigned limit, unsigned *off, unsigned *len)
{
    *off = below(limit ? limit : 1);
    if (*off >= maxlen)
        *off = maxlen - 1;
    *len = 1 + below(min_u(maxop, maxlen - *off));
}

static void do_read(struct logged *l)
{
    pick(size + size / 8 + 1, &l->off, &l->len);
    ssize_t got = pread64(fd, buf, l->len, l->off);
    l->result = got;
    if (got < 0)
        call_failed("pread64");
    unsigned want = l->off >= size ? 0 : min_u(l->len, size - l->off);
    if ((unsigned)got != want) {
        char what[64];
        snprintf(what, sizeof(what), "a read of %u bytes gave %d, not %u", l->len, (int)got, want);
        mismatch("read", what, l->off, 0);
    }
    compare("read", buf, l->off, want);
}

static void do_write(struct logged *l)
{
    pick(maxlen, &l->off, &l->len);
    fill(l->off, l->len);
    ssize_t put = pwrite64(fd, good + l->off, l->len, l->off);
    l->result = put;
    if (put != (ssize_t)l->len)
        call_failed("pwrite64");
    unsigned old = size;
    if (l->off + l->len > size)
        size = l->off + l->len;
    mark_data(l->off, l->len);
    check_size();
    /* The gap a write past the end leaves must read as zeros. */
    unsigned from = min_u(old, l->off);
    check_range((long long)from - 64, l->off + l->len + 64 - (long long)from + 64);
}

/* Maps the pages that hold [off, off + len). */
static unsigned char *map_range(unsigned off, unsigned len, int prot, unsigned *base, unsigned *maplen)
{
    *base = off & ~(PAGE - 1);
    *maplen = off + len - *base;
    void *p = mmap(0, *maplen, prot, MAP_SHARED, fd, (off_t)*base);
    if (p == MAP_FAILED)
        call_failed("mmap");
    return p;
}

static void do_mapread(struct logged *l)
{
    if (!size) {
        l->result = 0;
        return;
    }
    pick(size, &l->off, &l->len);
    l->len = min_u(l->len, size - l->off);
    unsigned base, maplen;
    unsigned char *p = map_range(l->off, l->len, PROT_READ, &base, &maplen);
    compare("mapped read", p + (l->off - base), l->off, l->len);
    /* What lies past the end in the file's last page reads as zeros. */
    unsigned last = (size - 1) / PAGE;
    if ((l->off + l->len - 1) / PAGE == last && size % PAGE) {
        for (unsigned at = size; at < (last + 1) * PAGE; at++)
            if (p[at - base])
                mismatch("mapped read", "the end of the last page is not zero", at, p + (at - base));
    }
    /* A fault on a shared mapping fills the page in, holes included. */
    mark_data(l->off, l->len);
    l->result = munmap(p, maplen);
    if (l->result)
        call_failed("munmap");
}

static void do_mapwrite(struct logged *l)
{
    pick(maxlen, &l->off, &l->len);
    if (l->off + l->len > size) {
        /* Stores past the end do not reach the file: grow it first. */
        if (ftruncate64(fd, l->off + l->len))
            call_failed("ftruncate64");
        size = l->off + l->len;
    }
    unsigned base, maplen;
    unsigned char *p = map_range(l->off, l->len, PROT_READ | PROT_WRITE, &base, &maplen);
    fill(l->off, l->len);
    memcpy(p + (l->off - base), good + l->off, l->len);
    static const int sync_flags[] = {MS_SYNC, MS_ASYNC, MS_SYNC | MS_INVALIDATE, MS_ASYNC | MS_INVALIDATE};
    if (msync(p, maplen, sync_flags[below(4)]))
        call_failed("msync");
    mark_data(l->off, l->len);
    l->result = munmap(p, maplen);
    if (l->result)
        call_failed("munmap");
    check_size();
    check_range((long long)l->off - 64, l->len + 128);
}

static void do_truncate(struct logged *l)
{
    unsigned choice = below(8);
    unsigned newsize = choice == 0 ? 0 : below(maxlen + 1);
    if (choice == 1)
        newsize &= ~(PAGE - 1);
    l->off = newsize;
    l->len = 0;
    l->result = ftruncate64(fd, newsize);
    if (l->result)
        call_failed("ftruncate64");
    unsigned old = size;
    if (newsize < size) {
        memset(good + newsize, 0, size - newsize);
        /* Preallocated pages past the old end go too. */
        for (unsigned p = pages_of(newsize); p < pages_of(maxlen); p++)
            set_page(p, PAGE_HOLE);
    }
    size = newsize;
    check_size();
    unsigned lo = min_u(old, newsize);
    check_range((long long)lo - PAGE, (old > newsize ? old - newsize : newsize - old) + 2 * PAGE);
    if (pread64(fd, buf, 1, size) != 0)
        mismatch("truncate", "a read at the new end gave data", size, 0);
}

static int fallocate_missing(void)
{
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return 0;
    printf("fsx: fallocate: not supported here (errno %d): its operations are left out\n", errno);
    op_weight[OP_FALLOC] = op_weight[OP_FALLOC_KEEP] = op_weight[OP_PUNCH] = 0;
    return 1;
}

static void do_fallocate(struct logged *l, int mode)
{
    if (mode & FALLOC_FL_PUNCH_HOLE)
        pick(size + PAGE, &l->off, &l->len);
    else
        pick(maxlen, &l->off, &l->len);
    l->result = fallocate(fd, mode, l->off, l->len);
    if (l->result) {
        if (fallocate_missing())
            return;
        call_failed("fallocate");
    }
    if (mode & FALLOC_FL_PUNCH_HOLE) {
        if (l->off < size)
            memset(good + l->off, 0, min_u(l->off + l->len, size) - l->off);
        /* Only whole pages leave the file; the partial ones are zeroed. */
        unsigned first = pages_of(l->off), end = (l->off + l->len) / PAGE;
        for (unsigned p = first; p < end; p++)
            set_page(p, PAGE_HOLE);
    } else {
        /* A page preallocated before is now taken as written (zeros),
         * lest undoing a failed preallocation later drop it. */
        for (unsigned p = l->off / PAGE; p <= (l->off + l->len - 1) / PAGE; p++)
            set_page(p, page_state[p] == PAGE_HOLE ? PAGE_PREALLOC : PAGE_DATA);
        if (!(mode & FALLOC_FL_KEEP_SIZE) && l->off + l->len > size)
            size = l->off + l->len;
    }
    check_size();
    check_range((long long)l->off - 64, l->len + 128);
}

/* What SEEK_DATA (data) or SEEK_HOLE finds from `off`; -1 for ENXIO. */
static long long expect_seek(unsigned off, int data)
{
    if (off >= size)
        return -1;
    for (unsigned p = off / PAGE; p < pages_of(size); p++) {
        if ((page_state[p] == PAGE_DATA) == data)
            return p == off / PAGE ? off : (long long)p * PAGE;
    }
    return data ? -1 : (long long)size;
}

static void print_pages(unsigned from)
{
    static const char *const states[] = {"hole", "preallocated", "data"};
    printf("fsx: what is known of the pages from 0x%x (page, state, the operation that set it):\n", from);
    for (unsigned p = from / PAGE; p < pages_of(size); p++)
        printf("fsx:   %u %s %u\n", p, states[page_state[p]], page_op[p]);
}

static void do_seek(struct logged *l, int data)
{
    int whence = data ? SEEK_DATA : SEEK_HOLE;
    l->off = below(8) == 0 ? size : below(size);
    l->len = 0;
    errno = 0;
    long long got = seek64(fd, l->off, whence);
    l->result = got;
    if (got < 0 && errno != ENXIO)
        call_failed(data ? "llseek SEEK_DATA" : "llseek SEEK_HOLE");
    long long want = expect_seek(l->off, data);
    if (got != want) {
        char what[64];
        snprintf(what, sizeof(what), "%s found %lld, not %lld", data ? "SEEK_DATA" : "SEEK_HOLE", got, want);
        print_pages(l->off);
        mismatch("seek", what, l->off, 0);
    }
}

static void do_fsync(struct logged *l)
{
    l->result = fsync(fd);
    if (!l->result)
        return;
    if (errno != ENOSYS)
        call_failed("fsync");
    printf("fsx: fsync: not in this kernel: its operations are left out\n");
    op_weight[OP_FSYNC] = 0;
}

static void open_file(int flags)
{
    fd = open(path, O_RDWR | O_LARGEFILE | flags, 0644);
    if (fd < 0)
        call_failed("open");
}

static void do_reopen(struct logged *l)
{
    l->result = close(fd);
    if (l->result)
        call_failed("close");
    open_file(0);
    check_all();
}

static unsigned choose(void)
{
    unsigned total = 0;
    for (unsigned k = 0; k < OP_KINDS; k++)
        total += op_weight[k];
    unsigned r = below(total);
    for (unsigned k = 0;; k++) {
        if (r < op_weight[k])
            return k;
        r -= op_weight[k];
    }
}

static void step(void)
{
    struct logged *l = &oplog[opnum % LOG_LEN];
    memset(l, 0, sizeof(*l));
    l->n = opnum;
    l->kind = choose();
    l->size_before = size;
    op_count[l->kind]++;
    switch (l->kind) {
    case OP_READ: do_read(l); break;
    case OP_WRITE: do_write(l); break;
    case OP_MAPREAD: do_mapread(l); break;
    case OP_MAPWRITE: do_mapwrite(l); break;
    case OP_TRUNCATE: do_truncate(l); break;
    case OP_FALLOC: do_fallocate(l, 0); break;
    case OP_FALLOC_KEEP: do_fallocate(l, FALLOC_FL_KEEP_SIZE); break;
    case OP_PUNCH: do_fallocate(l, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE); break;
    case OP_SEEK_DATA: do_seek(l, 1); break;
    case OP_SEEK_HOLE: do_seek(l, 0); break;
    case OP_FSYNC: do_fsync(l); break;
    case OP_REOPEN: do_reopen(l); break;
    }
}

static _Noreturn void usage(void)
{
    printf("usage: fsx [-s SEED] [-N OPS] [-l MAXSIZE] [-o MAXOP] [-F] PATH\n");
    exit(2);
}

static unsigned number(const char *s)
{
    char *end;
    unsigned long v = strtoul(s, &end, 0);
    if (!*s || *end)
        usage();
    return (unsigned)v;
}

int main(int argc, char **argv)
{
    unsigned seed = 1;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *opt = argv[i];
        if (!strcmp(opt, "-F")) {
            op_weight[OP_FSYNC] = 0;
            continue;
        }
        if (i + 1 >= argc || opt[2])
            usage();
        unsigned v = number(argv[++i]);
        switch (opt[1]) {
        case 's': seed = v; break;
        case 'N': ops = v; break;
        case 'l': maxlen = v; break;
        case 'o': maxop = v; break;
        default: usage();
        }
    }
    if (i + 1 != argc || maxlen < 2 || !maxop)
        usage();
    path = argv[i];
    rng = 0x9e3779b97f4a7c15ull ^ ((unsigned long long)seed << 17) ^ seed;
    good = calloc(maxlen, 1);
    buf = malloc(maxlen);
    page_state = calloc(pages_of(maxlen), 1);
    page_op = calloc(pages_of(maxlen), sizeof(*page_op));
    if (!good || !buf || !page_state || !page_op) {
        printf("fsx: out of memory for a file of %u bytes\n", maxlen);
        return 2;
    }
    printf("fsx: seed %u, %u operations, file size up to %u, operations up to %u, %s\n", seed, ops, maxlen, maxop,
           path);
    open_file(O_CREAT | O_TRUNC);
    for (opnum = 1; opnum <= ops; opnum++) {
        step();
        if (opnum % 64 == 0)
            check_all();
    }
    opnum = ops;
    check_all();
    if (close(fd) || unlink(path))
        call_failed("close and unlink");
    printf("fsx: all %u operations passed:", ops);
    for (unsigned k = 0; k < OP_KINDS; k++)
        printf(" %s %u", op_names[k], op_count[k]);
    printf("\n");
    return 0;
}
