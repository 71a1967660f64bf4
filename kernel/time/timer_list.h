#pragma once
// The timer list's text, written to a sequence file, a buffer or the log.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct seq_file;

struct timer_list_sink {
    struct seq_file *m;     // the proc file, or
    char *buf;              // a buffer of `size` bytes (text cut at its end), or else the log
    size_t len, size;
};

__BEGIN_DECLS
void timer_list_header(struct timer_list_sink *s, u64 now);
void print_cpu(struct timer_list_sink *s, int cpu, u64 now);
void timer_list_tickdevice(struct timer_list_sink *s, int cpu);
__END_DECLS
