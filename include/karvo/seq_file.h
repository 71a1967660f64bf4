/*
 * Keeps one buffer per open sequence file and walks its records through caller-supplied
 * seq_operations. The walk's start and next take the position by pointer and return a record, show
 * is given that record, and stop is given the last one. The printf-style and put helpers write
 * into `buf` while `count` tracks how much is filled. The list and hlist helpers supply start and
 * next for records kept on kernel lists.
 */
#pragma once
// Sequence files: a text made record by record for read().  The calls are
// the VFS's and weak, so that images without it still link.
#include <karvo/compiler.h>
#include <karvo/fs.h>
#include <karvo/list.h>
#include <karvo/mutex.h>
#include <karvo/stdarg.h>
#include <karvo/types.h>

struct seq_operations;

// `count` never exceeds `size`; count == size means the record overflowed.
struct seq_file {
    char *buf;
    size_t size;
    size_t from;
    size_t count;
    size_t pad_to;
    loff_t index;
    loff_t read_pos;
    u64 version;
    struct mutex lock;
    const struct seq_operations *op;
    int poll_seen;
    struct file *file;
    void *private_data;
};

#define SEQ_SKIP 1
// A non-null value that no real record address takes, so start can return it as a record of its
// own and show can test for it.
#define SEQ_START_TOKEN ((void *)1)

// True exactly when the buffer is full. With size 4096, count 4096 reads as overflowed and 4095
// does not; a zero-size buffer with count 0 also reads as overflowed.
static inline bool seq_has_overflowed(struct seq_file *m) { return m->count == m->size; }

// The `pos` pointer lets start and next read and advance the position themselves.
struct seq_operations {
    void *(*start)(struct seq_file *m, loff_t *pos);
    void (*stop)(struct seq_file *m, void *v);
    void *(*next)(struct seq_file *m, void *v, loff_t *pos);
    int (*show)(struct seq_file *m, void *v);
};

__BEGIN_DECLS
int seq_open(struct file *file, const struct seq_operations *op) __weak;
int seq_open_private_size(struct file *file, const struct seq_operations *op, int psize) __weak;
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos) __weak;
loff_t seq_lseek(struct file *file, loff_t offset, int whence) __weak;
int seq_release(struct inode *inode, struct file *file) __weak;
size_t seq_get_buf(struct seq_file *m, char **bufp) __weak;
void seq_commit(struct seq_file *m, int num) __weak;
int seq_release_private(struct inode *inode, struct file *file) __weak;

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data) __weak;
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size) __weak;
int single_release(struct inode *inode, struct file *file) __weak;
void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize) __weak;
int seq_open_private(struct file *file, const struct seq_operations *op, int psize) __weak;

// The compiler checks the arguments from the third on against the format in the second;
// seq_vprintf uses 0 because a va_list cannot be checked.
__printf(2, 3) void seq_printf(struct seq_file *m, const char *fmt, ...) __weak;
__printf(2, 0) void seq_vprintf(struct seq_file *m, const char *fmt, va_list args) __weak;
int seq_write(struct seq_file *seq, const void *data, size_t len) __weak;
void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num) __weak;
void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num) __weak;
void seq_pad(struct seq_file *m, char c) __weak;
int seq_path(struct seq_file *m, const struct path *path, const char *esc) __weak;
char *mangle_path(char *s, const char *p, const char *esc) __weak;
void seq_puts(struct seq_file *m, const char *s) __weak;
void seq_putc(struct seq_file *m, char c) __weak;

struct list_head *seq_list_start(struct list_head *head, loff_t pos) __weak;
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos) __weak;
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos) __weak;
struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos) __weak;
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos) __weak;
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos) __weak;
__END_DECLS
