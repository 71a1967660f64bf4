// The "timer_list" proc file: every online CPU's high-resolution bases with
// their queued timers, its tick-emulation record and its tick device.  Only
// the walk over the queued timers takes a lock, one timer at a time, so that
// nothing is printed with a CPU base locked; the other values are read
// without locks and may be mutually inconsistent.
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/hrtimer.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/kallsyms.h>
#include <karvo/missing.h>
#include <karvo/printk.h>
#include <karvo/proc_fs.h>
#include <karvo/seq_file.h>
#include <karvo/spinlock.h>
#include <karvo/sprintf.h>
#include <karvo/stdarg.h>
#include <karvo/string.h>
#include "timer_list.h"
#include <karvo/clockchips.h>
#include <karvo/tick.h>
#include <karvo/timekeeping.h>

extern "C" {

void sysrq_timer_list_show(void);

} // extern "C"

namespace {

// Formats one piece into a 160-byte line, so longer text is cut, then sends it to the first sink
// that is set: the sequence file, the buffer, or the log. In the buffer, vscnprintf's count n
// excludes the terminator and only what still fits is copied, with no terminator added. With size
// 100, len 95 and n 10, it copies 5 bytes and leaves len at 100, after which every later piece is
// dropped.
__printf(2, 3) void out(struct timer_list_sink *s, const char *fmt, ...)
{
    char line[160];
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    if (s->m) {
        seq_puts(s->m, line);
    } else if (s->buf) {
        size_t room = s->size - s->len;
        size_t take = (size_t)n < room ? (size_t)n : room;
        memcpy(s->buf + s->len, line, take);
        s->len += take;
    } else {
        printk(KERN_CONT "%s", line);
    }
}

// Prints the symbol name for the address when lookup_symbol_name finds one, else the raw pointer
// through %pK.
void print_name_offset(struct timer_list_sink *s, const void *sym)
{
    char symname[KSYM_NAME_LEN];
    if (lookup_symbol_name((unsigned long)sym, symname) < 0)
        out(s, "<%pK>", sym);
    else
        out(s, "%s", symname);
}

// Prints the idx-th queued timer of the base in each round until the walk falls off the end of the
// queue. A queue of n timers therefore takes n+1 locked walks and about n*n/2 steps.
void print_active_timers(struct timer_list_sink *s, struct hrtimer_clock_base *base, u64 now)
{
    for (int idx = 0;; idx++) {
        struct hrtimer tmp;
        struct hrtimer *timer = nullptr;
        unsigned long flags;
        // Walk to the idx-th timer afresh each time: the lock is not held
        // while printing, and the queue may change meanwhile.
        raw_spin_lock_irqsave(&base->cpu_base->lock, flags);
        struct timerqueue_node *curr = timerqueue_getnext(&base->active);
        for (int i = 0; curr && i < idx; i++)
            curr = timerqueue_iterate_next(curr);
        if (curr) {
            timer = container_of(curr, struct hrtimer, node);
            // Copies the whole timer under the lock so that the fields printed below come from one
            // snapshot. After the unlock, the address in timer is used only as a name to print.
            tmp = *timer;
        }
        raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
        if (!timer)
            return;

        out(s, " #%d: ", idx);
        print_name_offset(s, timer);
        out(s, ", ");
        print_name_offset(s, (const void *)tmp.function);
        out(s, ", S:%02x", tmp.state);
        out(s, "\n");
        // Expiries are in the base's own time, so the shared now is moved by the base offset: now
        // 1000, offset 500 and expiry 2000 print as in 500 nsecs.
        s64 m = (s64)now + base->offset;
        out(s, " # expires at %llu-%llu nsecs [in %lld to %lld nsecs]\n",
            (unsigned long long)hrtimer_get_softexpires(&tmp), (unsigned long long)hrtimer_get_expires(&tmp),
            (long long)(hrtimer_get_softexpires(&tmp) - m), (long long)(hrtimer_get_expires(&tmp) - m));
    }
}

void print_base(struct timer_list_sink *s, struct hrtimer_clock_base *base, u64 now)
{
    out(s, "  .base:       %pK\n", base);
    out(s, "  .index:      %d\n", base->index);
    out(s, "  .resolution: %u nsecs\n", hrtimer_resolution);
    out(s, "  .get_time:   ");
    print_name_offset(s, (const void *)base->get_time);
    out(s, "\n");
    out(s, "  .offset:     %llu nsecs\n", (unsigned long long)base->offset);
    out(s, "active timers:\n");
    print_active_timers(s, base, now);
}

void print_time(struct timer_list_sink *s, const char *name, u64 v)
{
    out(s, "  .%-15s: %llu nsecs\n", name, (unsigned long long)v);
}

void print_count(struct timer_list_sink *s, const char *name, u64 v)
{
    out(s, "  .%-15s: %llu\n", name, (unsigned long long)v);
}

void print_tickdevice(struct timer_list_sink *s, int cpu)
{
    // There is no broadcast device in this system.
    struct tick_device *td = cpu >= 0 ? tick_get_device(cpu) : nullptr;
    // A negative cpu stands for the broadcast row: td and dev are then null, the mode prints as 0
    // and the device as <NULL>.
    struct clock_event_device *dev = td ? td->device : nullptr;
    out(s, "Tick Device: mode:     %d\n", td ? (int)td->mode : 0);
    if (cpu < 0)
        out(s, "Broadcast device\n");
    else
        out(s, "Per CPU device: %d\n", cpu);
    out(s, "Clock Event Device: ");
    if (!dev) {
        out(s, "<NULL>\n");
        return;
    }
    out(s, "%s\n", dev->name);
    out(s, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
    out(s, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
    out(s, " mult:           %u\n", dev->mult);
    out(s, " shift:          %u\n", dev->shift);
    out(s, " mode:           %d\n", (int)dev->mode);
    out(s, " next_event:     %lld nsecs\n", (long long)dev->next_event);
    out(s, " set_next_event: ");
    print_name_offset(s, (const void *)dev->set_next_event);
    out(s, "\n");
    const struct {
        const char *label;
        const void *op;
    } ops[] = {
        {" shutdown: ", (const void *)dev->shutdown},
        {" periodic: ", (const void *)dev->periodic},
        {" oneshot:  ", (const void *)dev->oneshot},
        {" oneshot stopped: ", (const void *)dev->oneshot_stopped},
        {" resume:   ", (const void *)dev->resume},
    };
    // Callbacks that the device leaves unset are skipped rather than printed as a null name.
    for (auto &op : ops) {
        if (!op.op)
            continue;
        out(s, "%s", op.label);
        print_name_offset(s, op.op);
        out(s, "\n");
    }
    out(s, " event_handler:  ");
    print_name_offset(s, (const void *)dev->event_handler);
    out(s, "\n");
    out(s, " retries:        %lu\n", (unsigned long)dev->retries);
    out(s, "\n");
}

// Read once per listing, so every CPU's timers are measured against the same now.
u64 timer_list_now()
{
    return (u64)ktime_get();
}

// ---- the proc file ---------------------------------------------------------

struct timer_list_iter {
    // The position within a pass: -1 for the pass's leading slot, else an online CPU number.
    int cpu;
    // False while CPU timer bases are listed, true while tick devices are.
    bool second_pass;
    // Taken when a read starts at offset 0 and kept for the rest of the listing.
    u64 now;
};

struct timer_list_iter *iter_of(struct seq_file *m)
{
    return static_cast<struct timer_list_iter *>(m->private_data);
}

// Steps offset positions through the online CPUs, first pass then second, with each pass starting
// at the -1 slot. With CPUs 0 and 1 online: 0 is the header, 1 and 2 are the CPUs, 3 is the second
// pass's empty slot, 4 and 5 are the tick devices, and 6 returns null to end the file.
void *move_iter(struct timer_list_iter *iter, loff_t offset)
{
    for (; offset; offset--) {
        iter->cpu = (int)cpumask_next(iter->cpu, cpu_online_mask);
        if (iter->cpu >= (int)nr_cpu_ids) {
            if (iter->second_pass)
                return nullptr;
            iter->second_pass = true;
            iter->cpu = -1;
        }
    }
    return iter;
}

void *timer_list_start(struct seq_file *file, loff_t *offset)
{
    struct timer_list_iter *iter = iter_of(file);
    // A read that resumes mid-file replays the offsets from scratch but keeps the now of the read
    // that began at offset 0.
    if (!*offset)
        iter->now = timer_list_now();
    iter->cpu = -1;
    iter->second_pass = false;
    return move_iter(iter, *offset);
}

void *timer_list_next(struct seq_file *file, void *v, loff_t *offset)
{
    ++*offset;
    // v is the iterator that start returned, moved one more position.
    return move_iter(static_cast<struct timer_list_iter *>(v), 1);
}

// Nothing to release: the iterator lives in the seq file's private data and is freed by
// seq_release_private.
void timer_list_stop(struct seq_file *, void *) {}

int timer_list_show(struct seq_file *m, void *v)
{
    auto *iter = static_cast<struct timer_list_iter *>(v);
    // Only m is set, so every out() call writes to the proc file.
    struct timer_list_sink s = {m, nullptr, 0, 0};
    if (iter->cpu == -1 && !iter->second_pass)
        timer_list_header(&s, iter->now);
    else if (!iter->second_pass)
        print_cpu(&s, iter->cpu, iter->now);
    else if (iter->cpu >= 0)
        print_tickdevice(&s, iter->cpu);
    // The second pass's header would describe a broadcast device; there is none.
    return 0;
}

const struct seq_operations timer_list_sops = {
    .start = timer_list_start,
    .stop = timer_list_stop,
    .next = timer_list_next,
    .show = timer_list_show,
};

int timer_list_open(struct inode *, struct file *filp)
{
    // Allocates a timer_list_iter as the file's private data, which start reads back through
    // iter_of.
    return seq_open_private_size(filp, &timer_list_sops, sizeof(struct timer_list_iter));
}

const struct file_operations timer_list_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = nullptr,
    .open = timer_list_open,
    .release = seq_release_private,
};

} // namespace

extern "C" {

void timer_list_header(struct timer_list_sink *s, u64 now)
{
    out(s, "Timer List Version: v0.8\n");
    out(s, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
    out(s, "now at %lld nsecs\n", (long long)now);
    out(s, "\n");
}

// cpu indexes hrtimer_bases directly; nothing here checks that it is in range or online.
void print_cpu(struct timer_list_sink *s, int cpu, u64 now)
{
    struct hrtimer_cpu_base *cpu_base = &hrtimer_bases[cpu];
    out(s, "cpu: %d\n", cpu);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        out(s, " clock %d:\n", i);
        print_base(s, &cpu_base->clock_base[i], now);
    }
    print_time(s, "expires_next", (u64)cpu_base->expires_next);
    print_count(s, "hres_active", cpu_base->hres_active);
    print_count(s, "nr_events", cpu_base->nr_events);
    print_count(s, "nr_retries", cpu_base->nr_retries);
    print_count(s, "nr_hangs", cpu_base->nr_hangs);
    print_count(s, "max_hang_time", cpu_base->max_hang_time);

    // The tick-emulation record's tickless-idle fields: nothing writes them
    // in this system, where the tick never stops.
    static const struct {
        const char *name;
        bool is_time;
    } tick_fields[] = {
        {"nohz_mode", false},      {"last_tick", true},     {"tick_stopped", false},
        {"idle_jiffies", false},   {"idle_calls", false},   {"idle_sleeps", false},
        {"idle_entrytime", true},  {"idle_waketime", true}, {"idle_exittime", true},
        {"idle_sleeptime", true},  {"iowait_sleeptime", true}, {"last_jiffies", false},
        {"next_timer", false},     {"idle_expires", true},
    };
    // Every field prints as zero, keeping the record's layout, with the time fields marked in
    // nsecs.
    for (auto &f : tick_fields) {
        if (f.is_time)
            print_time(s, f.name, 0);
        else
            print_count(s, f.name, 0);
    }
    out(s, "jiffies: %llu\n", (unsigned long long)jiffies_or_zero());
    out(s, "\n");
}

void timer_list_tickdevice(struct timer_list_sink *s, int cpu)
{
    print_tickdevice(s, cpu);
}

// Writes the same listing to the log, both passes included, with no line for the second pass's
// slot, just as the proc file prints none.
void sysrq_timer_list_show(void)
{
    u64 now = timer_list_now();
    struct timer_list_sink s = {nullptr, nullptr, 0, 0};
    timer_list_header(&s, now);
    unsigned int cpu;
    for_each_online_cpu(cpu)
        print_cpu(&s, (int)cpu, now);
    for_each_online_cpu(cpu)
        print_tickdevice(&s, (int)cpu);
}

static int __init init_timer_list_procfs(void)
{
    // An image without proc_create reports the gap through call_missing and still returns 0, so
    // the initcall does not fail.
    if (!proc_create) {
        call_missing("procfs: the timer list file");
        return 0;
    }
    // The file is read-only for all; a failed creation is returned as -ENOMEM.
    if (!proc_create("timer_list", 0444, nullptr, &timer_list_fops))
        return -ENOMEM;
    return 0;
}
device_initcall(init_timer_list_procfs);

} // extern "C"
