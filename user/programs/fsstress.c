/*
 * fsstress: several processes apply seeded random name and data operations
 * to one directory tree at once.  Names come from a small pool so that the
 * processes meet: creat, mkdir, rmdir, unlink, rename, link, symlink,
 * readlink, write, truncate, getdents, stat and chmod, each allowed only
 * the errors that another process's changes can explain (ENOENT, EEXIST,
 * ENOTEMPTY, ...).  When they are done, a walk of the tree checks every
 * directory's and file's link count, every file's size against what can
 * be read from it and the blocks and inodes the filesystem reports as
 * used (an inode for every name, as tmpfs charges them); the tree is then
 * removed and the filesystem must report all of them free again.
 *
 *   fsstress [-s SEED] [-p PROCS] [-n OPS] [-v] DIR
 *
 * -v prints each operation before it is made, to replay a failure.
 * DIR must not exist; its parent's filesystem is the one measured.  The
 * exit status is 0 when everything held, 1 on a failed check.
 */
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fsops.h"

#define NAMES "abcdef"
#define NNAMES 6
#define MAX_DEPTH 3
#define MAX_WRITE_END (8192 + 2048)
#define PATH_LEN 4096

static unsigned long long rng;
static int me; /* the worker's number, or -1 in the parent */
static int verbose;

static unsigned rnd(void)
{
    rng ^= rng >> 12;
    rng ^= rng << 25;
    rng ^= rng >> 27;
    return (unsigned)((rng * 2685821657736338717ull) >> 32);
}

static unsigned below(unsigned n) { return n ? rnd() % n : 0; }

/* A path of one to `depth` names of the pool, relative to the tree. */
static void random_path(char *p, unsigned depth)
{
    unsigned n = 1 + below(depth);
    for (unsigned i = 0; i < n; i++) {
        if (i)
            *p++ = '/';
        *p++ = NAMES[below(NNAMES)];
    }
    *p = 0;
}

/* A symlink's target is what random_path makes at depth 2. */
static int is_target(const char *t, size_t len)
{
    if (len != 1 && len != 3)
        return 0;
    for (size_t i = 0; i < len; i++) {
        if (i == 1 ? t[i] != '/' : !memchr(NAMES, t[i], NNAMES))
            return 0;
    }
    return 1;
}

#define FAIL (-1) /* a call succeeded but what it returned is wrong */

static char p1[16], p2[16];

static int result(int r) { return r < 0 ? errno : 0; }

static int op_creat(void)
{
    int fd = open(p1, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0)
        return errno;
    return result(close(fd));
}

static int op_mkdir(void) { return result(mkdir(p1, 0755)); }
static int op_rmdir(void) { return result(rmdir(p1)); }
static int op_unlink(void) { return result(unlink(p1)); }
static int op_rename(void) { return result(rename(p1, p2)); }
static int op_link(void) { return result(link(p1, p2)); }

static int op_symlink(void)
{
    random_path(p2, 2);
    return result(symlink(p2, p1));
}

static int op_readlink(void)
{
    char t[64];
    ssize_t n = readlink(p1, t, sizeof(t));
    if (n < 0)
        return errno;
    if (!is_target(t, (size_t)n)) {
        printf("fsstress[%d]: readlink %s gave %d bytes that no symlink here was made with\n", me, p1, (int)n);
        return FAIL;
    }
    return 0;
}

static int op_write(void)
{
    static char data[2048];
    int fd = open(p1, O_WRONLY);
    if (fd < 0)
        return errno;
    unsigned len = 1 + below(sizeof(data));
    memset(data, 'a' + me, len);
    ssize_t put = pwrite64(fd, data, len, below(8192));
    int err = put < 0 ? errno : 0;
    close(fd);
    if (!err && put != (ssize_t)len) {
        printf("fsstress[%d]: a write of %u bytes to %s wrote %d\n", me, len, p1, (int)put);
        return FAIL;
    }
    return err;
}

static int op_truncate(void) { return result(truncate64(p1, below(MAX_WRITE_END))); }

static int op_getdents(void)
{
    int fd = open(p1, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return errno;
    static char dents[1024];
    int err = 0, dots = 0;
    for (;;) {
        int n = getdents64(fd, dents, sizeof(dents));
        if (n < 0) {
            err = errno;
            break;
        }
        if (!n)
            break;
        for (int at = 0; at < n;) {
            struct dirent64 *d = (struct dirent64 *)(dents + at);
            const char *name = d->d_name;
            if (!strcmp(name, ".") || !strcmp(name, ".."))
                dots++;
            else if (strlen(name) != 1 || !memchr(NAMES, name[0], NNAMES))
                err = FAIL;
            if (d->d_reclen < __builtin_offsetof(struct dirent64, d_name) + 2 || d->d_reclen % 8 || at + d->d_reclen > n)
                err = FAIL;
            if (err == FAIL) {
                printf("fsstress[%d]: getdents of %s gave an entry \"%.8s\" of %u bytes\n", me, p1, name, d->d_reclen);
                close(fd);
                return FAIL;
            }
            at += d->d_reclen;
        }
    }
    close(fd);
    /* A directory removed while being read lists nothing. */
    if (!err && dots != 2 && dots != 0) {
        printf("fsstress[%d]: getdents of %s listed %d of \".\" and \"..\"\n", me, p1, dots);
        return FAIL;
    }
    return err;
}

/*
 * rmdir takes a directory's two links away one after the other (its own
 * "." and then its name), so a stat meeting an rmdir in progress may see 1
 * for the moment between.  A directory that keeps one link is wrong: the
 * name must go, or come back as another inode, or the count move on, once
 * the rmdir is through.
 */
static int dir_was_being_removed(int follow, const struct stat64 *seen)
{
    for (int tries = 0; tries < 1000; tries++) {
        struct stat64 st;
        if ((follow ? stat64 : lstat64)(p1, &st))
            return errno == ENOENT || errno == ENOTDIR;
        if (st.st_ino != seen->st_ino || st.st_dev != seen->st_dev || st.st_nlink != 1)
            return 1;
        sched_yield();
    }
    return 0;
}

static int op_stat(void)
{
    struct stat64 st;
    int follow = below(2);
    if ((follow ? stat64 : lstat64)(p1, &st))
        return errno;
    // Another worker may remove the name between the lookup and the
    // attribute read, so no links at all is a fair answer: a removed file
    // and a removed directory both have none.
    int ok = 1;
    if (S_ISREG(st.st_mode))
        ok = st.st_size >= 0 && st.st_size <= MAX_WRITE_END;
    else if (S_ISDIR(st.st_mode))
        ok = st.st_nlink == 0 || st.st_nlink >= 2 || dir_was_being_removed(follow, &st);
    else if (S_ISLNK(st.st_mode))
        ok = !follow && (st.st_size == 1 || st.st_size == 3);
    else
        ok = 0;
    if (!ok) {
        printf("fsstress[%d]: %s %s: mode 0%o, %u links, %lld bytes\n", me, follow ? "stat" : "lstat", p1, st.st_mode,
               st.st_nlink, st.st_size);
        return FAIL;
    }
    return 0;
}

/* The owner keeps every right, so that the other calls are not refused. */
static int op_chmod(void) { return result(chmod(p1, 0700 | below(0100))); }

enum { A_ENOENT = 1, A_ENOTDIR = 2, A_ELOOP = 4, A_EEXIST = 8, A_EISDIR = 16, A_ENOTEMPTY = 32, A_EINVAL = 64,
       A_EPERM = 128, A_EMLINK = 256 };
#define A_WALK (A_ENOENT | A_ENOTDIR | A_ELOOP)

struct fs_op {
    const char *name;
    int (*fn)(void);
    unsigned weight;
    int two_paths;
    unsigned allowed;
};

static const struct fs_op fs_ops[] = {
    {"creat", op_creat, 10, 0, A_WALK | A_EISDIR},
    {"mkdir", op_mkdir, 10, 0, A_WALK | A_EEXIST},
    {"rmdir", op_rmdir, 6, 0, A_WALK | A_ENOTEMPTY | A_EINVAL},
    {"unlink", op_unlink, 8, 0, A_WALK | A_EISDIR},
    {"rename", op_rename, 10, 1, A_WALK | A_EISDIR | A_ENOTEMPTY | A_EEXIST | A_EINVAL},
    {"link", op_link, 6, 1, A_WALK | A_EEXIST | A_EPERM | A_EMLINK},
    {"symlink", op_symlink, 5, 0, A_WALK | A_EEXIST},
    {"readlink", op_readlink, 4, 0, A_WALK | A_EINVAL},
    {"write", op_write, 10, 0, A_WALK | A_EISDIR},
    {"truncate", op_truncate, 5, 0, A_WALK | A_EISDIR},
    {"getdents", op_getdents, 6, 0, A_WALK},
    {"stat", op_stat, 8, 0, A_WALK},
    {"chmod", op_chmod, 4, 0, A_WALK},
};
#define NOPS (sizeof(fs_ops) / sizeof(fs_ops[0]))

static int allowed(int err, unsigned mask)
{
    static const struct { int err; unsigned bit; } map[] = {
        {ENOENT, A_ENOENT}, {ENOTDIR, A_ENOTDIR}, {ELOOP, A_ELOOP},         {EEXIST, A_EEXIST}, {EISDIR, A_EISDIR},
        {ENOTEMPTY, A_ENOTEMPTY}, {EINVAL, A_EINVAL}, {EPERM, A_EPERM}, {EMLINK, A_EMLINK},
    };
    for (unsigned i = 0; i < sizeof(map) / sizeof(map[0]); i++)
        if (map[i].err == err)
            return (map[i].bit & mask) != 0;
    return 0;
}

static _Noreturn void worker(unsigned seed, unsigned ops)
{
    rng = 0x9e3779b97f4a7c15ull ^ (((unsigned long long)seed * 1000003u + (unsigned)me + 1) << 7);
    unsigned total = 0, succeeded = 0;
    for (unsigned i = 0; i < NOPS; i++)
        total += fs_ops[i].weight;
    for (unsigned n = 1; n <= ops; n++) {
        unsigned r = below(total), k = 0;
        while (r >= fs_ops[k].weight)
            r -= fs_ops[k++].weight;
        const struct fs_op *op = &fs_ops[k];
        random_path(p1, MAX_DEPTH);
        if (op->two_paths)
            random_path(p2, MAX_DEPTH);
        else
            p2[0] = 0;
        if (verbose)
            printf("fsstress[%d]: %u %s %s %s\n", me, n, op->name, p1, p2);
        errno = 0;
        int err = op->fn();
        if (!err) {
            succeeded++;
            continue;
        }
        if (err == FAIL || !allowed(err, op->allowed)) {
            if (err == FAIL)
                printf("fsstress[%d]: operation %u, %s %s %s: a wrong result\n", me, n, op->name, p1, p2);
            else
                printf("fsstress[%d]: operation %u, %s %s %s: unexpected errno %d\n", me, n, op->name, p1, p2, err);
            exit(1);
        }
    }
    printf("fsstress[%d]: %u operations, %u succeeded\n", me, ops, succeeded);
    exit(0);
}

/* Every inode the walk met, by number, with the names found for it. */
struct seen {
    unsigned long long ino;
    unsigned nlink, names;
    int dir;
};
static struct seen *seen;
static unsigned nseen, seen_cap;
static unsigned long long used_blocks; /* 512-byte blocks of the files */
static int walk_failed;

static struct seen *note(const struct stat64 *st)
{
    for (unsigned i = 0; i < nseen; i++)
        if (seen[i].ino == st->st_ino)
            return &seen[i];
    if (nseen == seen_cap) {
        seen_cap = seen_cap ? seen_cap * 2 : 256;
        seen = realloc(seen, seen_cap * sizeof(*seen));
        if (!seen) {
            printf("fsstress: out of memory for the walk\n");
            exit(1);
        }
    }
    struct seen *s = &seen[nseen++];
    memset(s, 0, sizeof(*s));
    s->ino = st->st_ino;
    s->nlink = st->st_nlink;
    s->dir = S_ISDIR(st->st_mode);
    return s;
}

static void walk_fail(const char *path, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void walk_fail(const char *path, const char *fmt, ...)
{
    va_list ap;
    printf("fsstress: %s: ", path);
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    walk_failed = 1;
}

/* Calls `fn` for each entry of directory `path` other than "." and "..". */
static int for_each_entry(const char *path, void (*fn)(const char *path, void *arg), void *arg)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    char *dents = malloc(4096);
    char *child = malloc(PATH_LEN);
    int n;
    while (dents && child && (n = getdents64(fd, dents, 4096)) > 0) {
        for (int at = 0; at < n;) {
            struct dirent64 *d = (struct dirent64 *)(dents + at);
            at += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            snprintf(child, PATH_LEN, "%s/%s", path, d->d_name);
            fn(child, arg);
        }
    }
    free(child);
    free(dents);
    return close(fd);
}

static void walk(const char *path, void *subdirs)
{
    struct stat64 st;
    if (lstat64(path, &st)) {
        walk_fail(path, "lstat64 failed with errno %d", errno);
        return;
    }
    struct seen *s = note(&st);
    s->names++;
    if (subdirs && S_ISDIR(st.st_mode))
        (*(unsigned *)subdirs)++;
    if (S_ISDIR(st.st_mode)) {
        unsigned mine = 0;
        if (for_each_entry(path, walk, &mine))
            walk_fail(path, "the directory could not be read (errno %d)", errno);
        if (st.st_nlink != 2 + mine)
            walk_fail(path, "a directory of %u links holds %u directories", st.st_nlink, mine);
    } else if (S_ISREG(st.st_mode)) {
        if (s->names == 1)
            used_blocks += (unsigned long long)st.st_blocks;
        static char data[MAX_WRITE_END + 1];
        int fd = open(path, O_RDONLY);
        long long got = fd < 0 ? -1 : 0, n;
        while (fd >= 0 && (n = read(fd, data, sizeof(data))) > 0)
            got += n;
        if (fd >= 0)
            close(fd);
        if (got != st.st_size)
            walk_fail(path, "a file of %lld bytes reads as %lld", st.st_size, got);
        if (st.st_blocks * 512 > (st.st_size + 4095) / 4096 * 4096)
            walk_fail(path, "%lld blocks for %lld bytes", st.st_blocks, st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
        char t[64];
        ssize_t n = readlink(path, t, sizeof(t));
        if (n != st.st_size || !is_target(t, (size_t)n))
            walk_fail(path, "a symlink of %lld bytes reads as %d", st.st_size, (int)n);
    }
}

static void remove_tree(const char *path, void *arg)
{
    (void)arg;
    struct stat64 st;
    if (lstat64(path, &st))
        return;
    if (S_ISDIR(st.st_mode)) {
        for_each_entry(path, remove_tree, 0);
        if (rmdir(path))
            walk_fail(path, "rmdir failed with errno %d", errno);
    } else if (unlink(path)) {
        walk_fail(path, "unlink failed with errno %d", errno);
    }
}

static int measure(const char *dir, struct statfs64 *sf)
{
    char parent[PATH_LEN];
    snprintf(parent, sizeof(parent), "%s", dir);
    char *slash = strrchr(parent, '/');
    if (slash == parent)
        slash[1] = 0;
    else if (slash)
        *slash = 0;
    else
        strcpy(parent, ".");
    if (statfs64(parent, sizeof(*sf), sf)) {
        printf("fsstress: statfs64 of %s failed with errno %d\n", parent, errno);
        return -1;
    }
    return 0;
}

static unsigned number(const char *s)
{
    char *end;
    unsigned long v = strtoul(s, &end, 0);
    if (!*s || *end) {
        printf("usage: fsstress [-s SEED] [-p PROCS] [-n OPS] [-v] DIR\n");
        exit(1);
    }
    return (unsigned)v;
}

int main(int argc, char **argv)
{
    unsigned seed = 1, procs = 4, ops = 500;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (!strcmp(argv[i], "-v")) {
            verbose = 1;
            i--;
            continue;
        }
        unsigned v = number(argv[i + 1]);
        switch (argv[i][1]) {
        case 's': seed = v; break;
        case 'p': procs = v; break;
        case 'n': ops = v; break;
        default: number("");
        }
    }
    if (i + 1 != argc || !procs)
        number("");
    const char *dir = argv[i];
    me = -1;
    printf("fsstress: seed %u, %u processes of %u operations in %s\n", seed, procs, ops, dir);

    struct statfs64 before, during, after;
    if (measure(dir, &before) || mkdir(dir, 0755)) {
        printf("fsstress: cannot make %s (errno %d)\n", dir, errno);
        return 1;
    }
    if (chdir(dir))
        return 1;
    for (unsigned w = 0; w < procs; w++) {
        pid_t pid = fork();
        if (pid < 0) {
            printf("fsstress: fork failed with errno %d\n", errno);
            return 1;
        }
        if (!pid) {
            me = (int)w;
            worker(seed, ops);
        }
    }
    int failed = 0;
    for (unsigned w = 0; w < procs; w++) {
        int status;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status)) {
            printf("fsstress: a worker (%d) ended with status 0x%x\n", pid, status);
            failed = 1;
        }
    }
    if (chdir("/"))
        return 1;
    if (failed)
        return 1;

    walk(dir, 0);
    unsigned names = 0;
    for (unsigned k = 0; k < nseen; k++) {
        names += seen[k].names;
        if (!seen[k].dir && seen[k].names != seen[k].nlink) {
            printf("fsstress: inode %llu has %u links but %u names in the tree\n", seen[k].ino, seen[k].nlink,
                   seen[k].names);
            walk_failed = 1;
        }
    }
    if (measure(dir, &during))
        return 1;
    unsigned long long block_units = during.f_bsize / 512;
    unsigned long long blocks_used = (before.f_bfree - during.f_bfree) * block_units;
    printf("fsstress: the tree holds %u names of %u inodes, %llu blocks of 512 bytes in its files; the filesystem "
           "counts %llu blocks and %llu inodes more in use\n",
           names, nseen, used_blocks, blocks_used, before.f_ffree - during.f_ffree);
    if (blocks_used != used_blocks) {
        printf("fsstress: the files' blocks and the filesystem's count differ\n");
        walk_failed = 1;
    }
    /* tmpfs charges one inode for every name of a file: a hard link
     * reserves one as the file did. */
    if (before.f_files && before.f_ffree - during.f_ffree != names) {
        printf("fsstress: the tree's names and the filesystem's inode count differ\n");
        walk_failed = 1;
    }

    remove_tree(dir, 0);
    if (measure(dir, &after))
        return 1;
    printf("fsstress: after removing the tree: %llu of %llu blocks and %llu of %llu inodes free, %llu and %llu "
           "before\n",
           after.f_bfree, after.f_blocks, after.f_ffree, after.f_files, before.f_bfree, before.f_ffree);
    if (after.f_bfree != before.f_bfree || after.f_ffree != before.f_ffree) {
        printf("fsstress: blocks or inodes were not returned\n");
        walk_failed = 1;
    }
    if (!walk_failed)
        printf("fsstress: all checks passed\n");
    return walk_failed;
}
