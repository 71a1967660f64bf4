/*
 * Implements a small stdio over write: stdout is line-buffered in a static BUFSIZ array and stderr
 * is unbuffered, while the printf family runs the shared __format engine against one of three
 * sinks. Stream output passes through file_write, buffer, flush and write_all. The fd sink gathers
 * one formatted call for an unbuffered descriptor. The buffer sink truncates into caller memory
 * while the count still gives the full length. Failed writes set the stream's sticky error flag,
 * which ferror reports.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "libc.h"

enum buffering { UNBUFFERED, LINE_BUFFERED };

// len counts the bytes waiting in buf and cap is buf's size; an unbuffered stream has cap 0 and no
// buffer.
struct __file {
    int fd;
    enum buffering mode;
    int error;
    size_t len;
    size_t cap;
    char *buf;
};

static char stdout_buf[BUFSIZ];
static struct __file stdout_file = { STDOUT_FILENO, LINE_BUFFERED, 0, 0, BUFSIZ, stdout_buf };
static struct __file stderr_file = { STDERR_FILENO, UNBUFFERED, 0, 0, 0, NULL };
FILE *const stdout = &stdout_file;
FILE *const stderr = &stderr_file;

/* Short writes are normal for pipes and terminals: go on until all is out. */
static int write_all(int fd, const char *s, size_t n)
{
    while (n) {
        ssize_t r = write(fd, s, n);

        // An interrupted write is retried; a write of zero bytes counts as failure, so the loop
        // cannot spin forever.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        s += r;
        n -= (size_t)r;
    }
    return 0;
}

static int flush(FILE *f)
{
    size_t n = f->len;

    // len is cleared before the write, so after a failed write the buffered bytes are dropped, not
    // kept for a retry.
    f->len = 0;
    if (n && write_all(f->fd, f->buf, n) < 0) {
        f->error = 1;
        return EOF;
    }
    return 0;
}

static int buffer(FILE *f, const char *s, size_t n)
{
    // Room is made first; a block at least as large as the whole buffer then skips it, after the
    // older bytes have gone out, so the order holds.
    if (n > f->cap - f->len && flush(f) < 0)
        return EOF;
    if (n >= f->cap) {
        if (write_all(f->fd, s, n) < 0) {
            f->error = 1;
            return EOF;
        }
        return 0;
    }
    memcpy(f->buf + f->len, s, n);
    f->len += n;
    return 0;
}

/* A line-buffered stream goes out up to its last newline; what follows it
 * waits for the next one. */
static int file_write(FILE *f, const char *s, size_t n)
{
    if (f->mode == UNBUFFERED) {
        if (write_all(f->fd, s, n) < 0) {
            f->error = 1;
            return EOF;
        }
        return 0;
    }

    size_t line = n;
    // line ends just past the last newline, e.g. "ab\ncd" gives 3: "ab\n" is flushed at once and
    // "cd" stays buffered.
    while (line && s[line - 1] != '\n')
        line--;
    if (line && (buffer(f, s, line) < 0 || flush(f) < 0))
        return EOF;
    return buffer(f, s + line, n - line);
}

/* One formatted call on an unbuffered stream still goes out in few writes:
 * it collects here and leaves when the call ends or the buffer fills. */
struct fd_sink {
    struct format_sink base;
    int fd;
    int error;
    size_t len;
    char buf[256];
};

static void fd_sink_flush(struct fd_sink *s)
{
    if (s->len && write_all(s->fd, s->buf, s->len) < 0)
        s->error = 1;
    s->len = 0;
}

static void fd_sink_put(struct format_sink *base, const char *p, size_t n)
{
    // The cast holds because base is the first member of struct fd_sink.
    struct fd_sink *s = (struct fd_sink *)base;

    while (n) {
        size_t room = sizeof(s->buf) - s->len;
        size_t k = n < room ? n : room;

        memcpy(s->buf + s->len, p, k);
        s->len += k;
        p += k;
        n -= k;
        // A full buffer goes out at once; any remainder waits for the final flush in vdprintf.
        if (s->len == sizeof(s->buf))
            fd_sink_flush(s);
    }
}

struct file_sink {
    struct format_sink base;
    FILE *f;
    int error;
};

static void file_sink_put(struct format_sink *base, const char *p, size_t n)
{
    struct file_sink *s = (struct file_sink *)base;

    if (file_write(s->f, p, n) < 0)
        s->error = 1;
}

struct buf_sink {
    struct format_sink base;
    char *buf;
    size_t size; /* room for characters, the terminating zero excluded */
    size_t len;
};

static void buf_sink_put(struct format_sink *base, const char *p, size_t n)
{
    struct buf_sink *s = (struct buf_sink *)base;
    // Output past size is dropped, but __format still counts it, so vsnprintf returns the
    // untruncated length.
    size_t room = s->size - s->len;
    size_t k = n < room ? n : room;

    memcpy(s->buf + s->len, p, k);
    s->len += k;
}

int vdprintf(int fd, const char *fmt, va_list ap)
{
    struct fd_sink s = { { fd_sink_put }, fd, 0, 0, { 0 } };
    int n = __format(&s.base, fmt, ap);

    fd_sink_flush(&s);
    return s.error ? -1 : n;
}

int vfprintf(FILE *f, const char *fmt, va_list ap)
{
    // Unbuffered streams use an fd sink, so a single call makes few writes rather than one per
    // formatted piece.
    if (f->mode == UNBUFFERED) {
        int n = vdprintf(f->fd, fmt, ap);

        if (n < 0)
            f->error = 1;
        return n;
    }

    struct file_sink s = { { file_sink_put }, f, 0 };
    int n = __format(&s.base, fmt, ap);

    return s.error ? -1 : n;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    // One byte is held back for the terminator; with size 0 nothing is written to buf at all.
    struct buf_sink s = { { buf_sink_put }, buf, size ? size - 1 : 0, 0 };
    int n = __format(&s.base, fmt, ap);

    if (size)
        buf[s.len] = '\0';
    return n;
}

int vsprintf(char *buf, const char *fmt, va_list ap)
{
    // Passes half of SIZE_MAX as the size, so the output is not truncated.
    return vsnprintf(buf, (size_t)-1 >> 1, fmt, ap);
}

int vprintf(const char *fmt, va_list ap)
{
    return vfprintf(stdout, fmt, ap);
}

// Each variadic form is its v-form over the arguments after `last`, which
// the call names `ap`.
#define RETURN_VIA_VA_LIST(last, call) \
    do {                               \
        va_list ap;                    \
        int n;                         \
                                       \
        va_start(ap, last);            \
        n = call;                      \
        va_end(ap);                    \
        return n;                      \
    } while (0)

int printf(const char *fmt, ...)
{
    RETURN_VIA_VA_LIST(fmt, vfprintf(stdout, fmt, ap));
}

int fprintf(FILE *f, const char *fmt, ...)
{
    RETURN_VIA_VA_LIST(fmt, vfprintf(f, fmt, ap));
}

int dprintf(int fd, const char *fmt, ...)
{
    RETURN_VIA_VA_LIST(fmt, vdprintf(fd, fmt, ap));
}

int sprintf(char *buf, const char *fmt, ...)
{
    RETURN_VIA_VA_LIST(fmt, vsprintf(buf, fmt, ap));
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    RETURN_VIA_VA_LIST(fmt, vsnprintf(buf, size, fmt, ap));
}

int fputc(int c, FILE *f)
{
    char ch = (char)c;

    // Success returns the byte as unsigned char, so 0xFF comes back as 255 and not as EOF.
    return file_write(f, &ch, 1) < 0 ? EOF : (unsigned char)ch;
}

int putc(int c, FILE *f)
{
    return fputc(c, f);
}

int putchar(int c)
{
    return fputc(c, stdout);
}

int fputs(const char *s, FILE *f)
{
    return file_write(f, s, strlen(s)) < 0 ? EOF : 0;
}

int puts(const char *s)
{
    if (fputs(s, stdout) < 0)
        return EOF;
    return fputc('\n', stdout) < 0 ? EOF : 0;
}

size_t fwrite(const void *buf, size_t size, size_t count, FILE *f)
{
    if (size == 0 || count == 0)
        return 0;
    // Returns either count or 0, never a partial number of items.
    return file_write(f, buf, size * count) < 0 ? 0 : count;
}

int fflush(FILE *f)
{
    if (!f) {
        // With no stream given, both standard streams are flushed; a stderr failure gives EOF,
        // otherwise stdout's result is returned.
        int r = flush(stdout);

        return flush(stderr) < 0 ? EOF : r;
    }
    return flush(f);
}

int ferror(FILE *f)
{
    return f->error;
}

void __stdio_flush_all(void)
{
    fflush(NULL);
}
