// The log buffer: one ring of variable-length records, the continuation
// buffer that joins fragments of one line, and the renderings of a record.
#include <karvo/bitops.h>
#include <karvo/bootmem.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/math64.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

#include "internal.h"

// The scheduler clock (time code); records carry 0 until it is linked in.
extern "C" u64 sched_clock(void) __weak;

// logbuf_lock guards the ring indices and sequence numbers below; the functions marked
// __requires(logbuf_lock) expect the caller to hold it.
DEFINE_RAW_SPINLOCK(logbuf_lock);

// The buffer in use from the start. The 8-byte alignment matches the padding msg_used_size adds,
// so every record header starts aligned.
char __log_buf[LOG_BUF_LEN_DEFAULT] __aligned(8);
char *log_buf = __log_buf;
u32 log_buf_len = LOG_BUF_LEN_DEFAULT;
// A larger buffer asked for at boot, installed by setup_log_buf.
u32 new_log_buf_len;

// Each seq/idx pair names one record: seq counts records ever stored, and idx is its byte offset
// in log_buf. The first pair is the oldest kept record, the next pair is where the next record
// goes, and clear, console and syslog are readers' positions. The ring is empty when log_first_seq
// equals log_next_seq.
u64 log_first_seq;
u32 log_first_idx;
u64 log_next_seq;
u32 log_next_idx;
u64 clear_seq;
u32 clear_idx;
u64 console_seq;
u32 console_idx;
u64 syslog_seq;
u32 syslog_idx;
u32 syslog_partial;
struct cont_buffer cont;

u8 printk_time = 1;

#define RECORD_HDR ((u32)sizeof(struct log_record))

static const char trunc_msg[] = "<truncated>";
#define TRUNC_MSG_LEN ((u16)(sizeof(trunc_msg) - 1))

u64 log_clock(void)
{
    // sched_clock is weak, so its address is null when no definition is linked in.
    return sched_clock ? sched_clock() : 0;
}

// A record_size of 0 at idx is a wrap marker: the record lives at index 0.
struct log_record *log_from_idx(u32 idx)
{
    struct log_record *msg = (struct log_record *)(log_buf + idx);
    if (!msg->record_size)
        return (struct log_record *)log_buf;
    return msg;
}

// When idx holds a wrap marker, the real record sits at 0 and the next one starts at its size. For
// example, with a marker at 4000 and a 48-byte record at 0, this returns 48.
u32 log_next(u32 idx)
{
    struct log_record *msg = (struct log_record *)(log_buf + idx);
    if (!msg->record_size) {
        msg = (struct log_record *)log_buf;
        return msg->record_size;
    }
    return idx + msg->record_size;
}

// The record size is header plus text plus dictionary, rounded up to a multiple of 8. For example,
// if that sum is 45, then (-45) & 7 gives a pad of 3 and a size of 48.
static u32 msg_used_size(u16 text_len, u16 dict_len, u32 *pad_len)
{
    u32 size = RECORD_HDR + text_len + dict_len;
    *pad_len = (-size) & 7;
    return size + *pad_len;
}

// There must stay room for a wrap marker behind the new record.
static bool logbuf_has_space(u32 msg_size, bool empty) __requires(logbuf_lock)
{
    u32 free;
    // While next is ahead of first, or the ring is empty, a record that misses the tail can go at
    // 0 behind a wrap marker. So the larger of tail and head counts. Otherwise next has wrapped
    // behind first, and only the gap between them counts.
    if (log_next_idx > log_first_idx || empty)
        free = max(log_buf_len - log_next_idx, log_first_idx);
    else
        free = log_first_idx - log_next_idx;
    return free >= msg_size + RECORD_HDR;
}

static int log_make_free_space(u32 msg_size) __requires(logbuf_lock)
{
    // Drops the oldest records one at a time until the new record fits or the ring is empty;
    // dropped records are gone for every reader.
    while (log_first_seq < log_next_seq && !logbuf_has_space(msg_size, false)) {
        log_first_idx = log_next(log_first_idx);
        log_first_seq++;
    }
    // The clear position must never name a dropped record. Console and syslog positions are left
    // behind; console_unlock reports how many it missed.
    if (clear_seq < log_first_seq) {
        clear_seq = log_first_seq;
        clear_idx = log_first_idx;
    }
    // With first equal to next the ring is empty, so both ends count as free.
    if (logbuf_has_space(msg_size, log_first_seq == log_next_seq))
        return 0;
    return -ENOMEM;
}

// Only a message larger than the whole free capacity is cut, to a quarter
// of the buffer, and marked.
static u32 truncate_msg(u16 *text_len, u16 *trunc_msg_len, u16 *dict_len, u32 *pad_len)
{
    // For example, with a 16384-byte buffer, text over 4096 bytes is cut to 4096, the 11-character
    // mark is appended and the dictionary is dropped.
    u32 max_text_len = log_buf_len / 4;
    if (*text_len > max_text_len)
        *text_len = (u16)max_text_len;
    *trunc_msg_len = TRUNC_MSG_LEN;
    *dict_len = 0;
    return msg_used_size((u16)(*text_len + *trunc_msg_len), 0, pad_len);
}

// Callers in this code hold logbuf_lock. Returns the stored text length including any truncation
// mark, or 0 when even the truncated record finds no room.
u32 log_store(int facility, int level, unsigned flags, u64 ts_nsec, const char *dict, u16 dict_len,
              const char *text, u16 text_len)
{
    u16 trunc_msg_len = 0;
    u32 pad_len;
    u32 size = msg_used_size(text_len, dict_len, &pad_len);

    if (log_make_free_space(size)) {
        size = truncate_msg(&text_len, &trunc_msg_len, &dict_len, &pad_len);
        if (log_make_free_space(size))
            return 0;
    }

    // The tail lacks room for the record plus a marker. The zeroed header here makes log_from_idx
    // and log_next jump to 0, and logbuf_has_space already found room there.
    if (log_next_idx + size + RECORD_HDR > log_buf_len) {
        memset(log_buf + log_next_idx, 0, RECORD_HDR);
        log_next_idx = 0;
    }

    struct log_record *msg = (struct log_record *)(log_buf + log_next_idx);
    memcpy(log_text(msg), text, text_len);
    msg->text_size = text_len;
    if (trunc_msg_len) {
        memcpy(log_text(msg) + text_len, trunc_msg, trunc_msg_len);
        msg->text_size = (u16)(msg->text_size + trunc_msg_len);
    }
    memcpy(log_dict(msg), dict, dict_len);
    msg->dict_size = dict_len;
    msg->facility = (u8)facility;
    // The level takes the top 3 bits and the flags the low 5. For example, level 3 with flags 0x02
    // gives 0x62.
    msg->flags_level = (u8)(((level & 7) << 5) | (flags & 0x1f));
    // A timestamp of 0 means now; cont_flush passes the time of the line's first fragment.
    msg->ts_ns = ts_nsec ? ts_nsec : log_clock();
    memset(log_dict(msg) + dict_len, 0, pad_len);
    // The size is never 0 here, because it includes the header, so the record cannot be mistaken
    // for a wrap marker.
    msg->record_size = (u16)size;

    log_next_idx += msg->record_size;
    log_next_seq++;
    return msg->text_size;
}

// ---- the continuation buffer -------------------------------------------------

void cont_flush(void)
{
    if (cont.len == 0)
        return;
    // The joined line becomes one record with no dictionary.
    log_store(cont.facility, cont.level, cont.flags, cont.ts_nsec, nullptr, 0, cont.buf, (u16)cont.len);
    cont.len = 0;
}

// Returns false when the caller must store the text itself. The buffered line is flushed first, so
// records keep their order.
bool cont_add(int facility, int level, unsigned flags, const char *text, size_t len)
{
    // Extended consoles want every fragment as a record of its own.
    if (nr_ext_console_drivers || cont.len + len > sizeof(cont.buf)) {
        cont_flush();
        return false;
    }
    // Only the first fragment sets facility, level, owner and time; later fragments only add text.
    if (!cont.len) {
        cont.facility = (u8)facility;
        cont.level = (u8)level;
        cont.owner = current;
        cont.ts_nsec = log_clock();
        cont.flags = (u8)flags;
    }
    memcpy(cont.buf + cont.len, text, len);
    cont.len += len;

    if (flags & LOG_REC_NEWLINE) {
        cont.flags |= LOG_REC_NEWLINE;
        cont_flush();
    }
    // Flushing past 80% full makes it rare for a later fragment to be refused. For example, if
    // cont.buf held 1000 bytes, the flush would come past 800.
    if (cont.len > (sizeof(cont.buf) * 80) / 100)
        cont_flush();
    return true;
}

// ---- renderings -------------------------------------------------------------

static u32 print_time(u64 ts, char *buf)
{
    if (!printk_time)
        return 0;
    u32 rem_nsec;
    // For example, a ts of 1500000000 gives secs 1 and rem 500000000, rendered as "[    1.500000]
    // ".
    u64 secs = div_u64_rem(ts, 1000000000, &rem_nsec);
    // Only the length is needed here. The fraction always has six digits, so zeros give the same
    // width.
    if (!buf)
        return (u32)snprintf(nullptr, 0, "[%5lu.000000] ", (unsigned long)secs);
    return (u32)sprintf(buf, "[%5lu.%06lu] ", (unsigned long)secs, (unsigned long)(rem_nsec / 1000));
}

u32 print_prefix(const struct log_record *msg, bool syslog, char *buf)
{
    u32 len = 0;
    // For example, facility 3 and level 6 give 30, shown as "<30>".
    unsigned int prefix = (msg->facility << 3) | log_level(msg);

    if (syslog) {
        if (buf) {
            len += (u32)sprintf(buf, "<%u>", prefix);
        } else {
            // The 3 counts the brackets plus one digit; each further digit adds one.
            len += 3;
            if (prefix > 999)
                len += 3;
            else if (prefix > 99)
                len += 2;
            else if (prefix > 9)
                len++;
        }
    }
    len += print_time(msg->ts_ns, buf ? buf + len : nullptr);
    return len;
}

u32 msg_print_text(const struct log_record *msg, bool syslog, char *buf, size_t size)
{
    const char *text = log_text(msg);
    size_t text_size = msg->text_size;
    size_t len = 0;

    // Every line of the text gets its own prefix.
    do {
        const char *next = static_cast<const char *>(memchr(text, '\n', text_size));
        size_t text_len;
        // The consumed line and its newline come off text_size. The last line has no newline, but
        // one is appended to it anyway.
        if (next) {
            text_len = next - text;
            next++;
            text_size -= next - text;
        } else {
            text_len = text_size;
        }

        if (buf) {
            // Stops before a line that would not fit with its prefix and newline, so only whole
            // lines are written. When buf is null, the same loop returns the length needed.
            if (print_prefix(msg, syslog, nullptr) + text_len + 1 >= size - len)
                break;
            len += print_prefix(msg, syslog, buf + len);
            memcpy(buf + len, text, text_len);
            len += text_len;
            buf[len++] = '\n';
        } else {
            len += print_prefix(msg, syslog, nullptr);
            len += text_len;
            len++;
        }
        text = next;
    } while (text);

    return (u32)len;
}

// For example, facility 3, level 6, seq 42 and a timestamp of 1.5 s give "30,42,1500000,-;".
u32 msg_print_ext_header(char *buf, size_t size, const struct log_record *msg, u64 seq)
{
    u64 ts_usec = div_u64(msg->ts_ns, 1000);
    return (u32)scnprintf(buf, size, "%u,%llu,%llu,%c;", (msg->facility << 3) | log_level(msg),
                          (unsigned long long)seq, (unsigned long long)ts_usec,
                          log_flags(msg) & LOG_REC_CONT ? 'c' : '-');
}

// Characters past e are dropped, so the output is cut short rather than overrun.
static void append_char(char **pp, char *e, char c)
{
    if (*pp < e)
        *(*pp)++ = c;
}

// Control bytes, bytes of 127 and up, and backslash become \xNN, so the output stays printable and
// a literal backslash cannot be confused with an escape.
static bool needs_escape(unsigned char c)
{
    return c < ' ' || c >= 127 || c == '\\';
}

u32 msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len, const char *text,
                       size_t text_len)
{
    char *p = buf, *e = buf + size;

    for (size_t i = 0; i < text_len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (needs_escape(c))
            p += scnprintf(p, e - p, "\\x%02x", c);
        else
            append_char(&p, e, (char)c);
    }
    append_char(&p, e, '\n');

    if (dict_len) {
        bool line = true;
        // Each NUL-separated dictionary entry gets its own line starting with a space. For
        // example, "A=1\0B=2" gives " A=1\n B=2\n".
        for (size_t i = 0; i < dict_len; i++) {
            unsigned char c = (unsigned char)dict[i];
            if (line) {
                append_char(&p, e, ' ');
                line = false;
            }
            if (c == '\0') {
                append_char(&p, e, '\n');
                line = true;
                continue;
            }
            if (needs_escape(c))
                p += scnprintf(p, e - p, "\\x%02x", c);
            else
                append_char(&p, e, (char)c);
        }
        append_char(&p, e, '\n');
    }
    return (u32)(p - buf);
}

// ---- size and boot-time resize ------------------------------------------------

char *log_buf_addr_get(void)
{
    return log_buf;
}

u32 log_buf_len_get(void)
{
    return log_buf_len;
}

static u32 roundup_pow_of_two_u32(u32 n)
{
    // fls(n - 1) is the bit count of n - 1. For example, n = 5 gives fls(4) = 3 and so 8, while n
    // = 8 gives fls(7) = 3 and also 8.
    return n <= 1 ? 1 : 1u << fls(n - 1);
}

// A size of 0, or one no larger than the current buffer, is ignored.
static void log_buf_len_update(unsigned size)
{
    if (size)
        size = roundup_pow_of_two_u32(size);
    if (size > log_buf_len)
        new_log_buf_len = size;
}

static int __init log_buf_len_setup(char *str)
{
    if (!str)
        return -EINVAL;
    // memparse accepts size suffixes; "64k" gives 65536.
    unsigned size = (unsigned)memparse(str, &str);
    log_buf_len_update(size);
    return 0;
}
early_param("log_buf_len", log_buf_len_setup);

#define LOG_CPU_MAX_BUF_SHIFT 12

// Machines with many CPUs get a larger buffer; two CPUs never need one.
static void __init log_buf_add_cpu(void)
{
    // The architecture counts the possible CPUs into nr_cpu_ids.
    unsigned int possible_cpus = nr_cpu_ids;
    if (possible_cpus <= 1)
        return;
    // For example, 9 possible CPUs give 8 * 4096 = 32768 extra bytes. That is requested on top of
    // the default only when it exceeds half the default.
    unsigned int cpu_extra = (possible_cpus - 1) * (1u << LOG_CPU_MAX_BUF_SHIFT);
    if (cpu_extra <= LOG_BUF_LEN_DEFAULT / 2)
        return;
    pr_info("log_buf_len individual max cpu contribution: %d bytes\n", 1 << LOG_CPU_MAX_BUF_SHIFT);
    pr_info("log_buf_len total cpu_extra contributions: %d bytes\n", cpu_extra);
    pr_info("log_buf_len min size: %d bytes\n", LOG_BUF_LEN_DEFAULT);
    log_buf_len_update(cpu_extra + LOG_BUF_LEN_DEFAULT);
}

void __init setup_log_buf(int early)
{
    // Once the buffer has been replaced, later calls do nothing.
    if (log_buf != __log_buf)
        return;
    // The CPU-based size is considered only in the late call, and only when no size was asked for
    // at boot.
    if (!early && !new_log_buf_len)
        log_buf_add_cpu();
    if (!new_log_buf_len)
        return;

    char *new_log_buf;
    if (early)
        new_log_buf = static_cast<char *>(__alloc_bootmem(new_log_buf_len, 8, 0));
    else if (__alloc_bootmem_nopanic)
        new_log_buf = static_cast<char *>(__alloc_bootmem_nopanic(new_log_buf_len, 8, 16ul << 20));
    else
        new_log_buf = nullptr;
    // On failure the static buffer stays in use.
    if (unlikely(!new_log_buf)) {
        pr_err("log_buf_len: %ld bytes not available\n", (long)new_log_buf_len);
        return;
    }

    int free;
    {
        // The static contents are copied to offset 0 of the new buffer, so every stored index
        // keeps its meaning; the lock keeps records from being added in between.
        raw_spin_lock_irqsave_guard g(&logbuf_lock);
        log_buf_len = new_log_buf_len;
        log_buf = new_log_buf;
        new_log_buf_len = 0;
        // For example, with a 16384-byte default and next at 4096, free is 12288, reported as 75%.
        free = LOG_BUF_LEN_DEFAULT - (int)log_next_idx;
        memcpy(log_buf, __log_buf, LOG_BUF_LEN_DEFAULT);
    }
    pr_info("log_buf_len: %d bytes\n", (int)log_buf_len);
    pr_info("early log buf free: %d(%d%%)\n", free, (free * 100) / LOG_BUF_LEN_DEFAULT);
}
