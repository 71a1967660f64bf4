#pragma once
// Inside the log: the record layout, the buffer positions and the console
// registry's own state, shared by the log buffer code, printk and the tests.
#include <karvo/compiler.h>
#include <karvo/console.h>
#include <karvo/spinlock.h>
#include <karvo/stddef.h>
#include <karvo/types.h>

#define LOG_REC_NEWLINE 2 // the line is complete
#define LOG_REC_PREFIX 4  // the message had a level prefix or a dictionary
#define LOG_REC_CONT 8    // a continuation fragment of the previous line

// One record, at an 8-byte aligned index, followed by its text, its
// dictionary and zero padding up to the next multiple of 8.  A record_size
// of 0 is a wrap marker: the next record is the one at index 0.
struct log_record {
    u64 ts_ns;
    u16 record_size;
    u16 text_size;
    u16 dict_size;
    u8 facility;
    u8 flags_level; // flags in bits 0-4, level in bits 5-7
};
static_assert(sizeof(struct log_record) == 16, "record headers are 16 bytes");
static_assert(offsetof(struct log_record, flags_level) == 15, "flags and level share byte 15");

static inline unsigned log_level(const struct log_record *r) { return r->flags_level >> 5; }
static inline unsigned log_flags(const struct log_record *r) { return r->flags_level & 0x1f; }
static inline char *log_text(const struct log_record *r) { return (char *)r + sizeof(*r); }
static inline char *log_dict(const struct log_record *r) { return log_text(r) + r->text_size; }

#define LOG_BUF_LEN_DEFAULT 16384
#define CONT_BUF_SIZE 992
#define CONSOLE_TEXT_SIZE 1024  // a line plus room for its prefix
#define CONSOLE_EXT_SIZE 8192

// The line being built from fragments of one task.
struct cont_buffer {
    char buf[CONT_BUF_SIZE];
    size_t len;
    struct task_struct *owner;
    u64 ts_nsec;
    u8 level;
    u8 facility;
    u8 flags;
};

__BEGIN_DECLS

// Always taken with local interrupts disabled.
extern raw_spinlock_t logbuf_lock;

extern char __log_buf[LOG_BUF_LEN_DEFAULT];
extern char *log_buf;
extern u32 log_buf_len;
extern u32 new_log_buf_len;

extern u64 log_first_seq __guarded_by(logbuf_lock);
extern u32 log_first_idx __guarded_by(logbuf_lock);
extern u64 log_next_seq __guarded_by(logbuf_lock);
extern u32 log_next_idx __guarded_by(logbuf_lock);
extern u64 clear_seq __guarded_by(logbuf_lock);
extern u32 clear_idx __guarded_by(logbuf_lock);
extern u64 console_seq __guarded_by(logbuf_lock);
extern u32 console_idx __guarded_by(logbuf_lock);
extern u64 syslog_seq __guarded_by(logbuf_lock);
extern u32 syslog_idx __guarded_by(logbuf_lock);
extern u32 syslog_partial __guarded_by(logbuf_lock);
extern struct cont_buffer cont __guarded_by(logbuf_lock);

extern struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
extern int selected_console;
extern int preferred_console;
extern int nr_ext_console_drivers;
extern struct console *exclusive_console;
extern int console_locked;
extern int console_may_schedule;
extern int console_suspended;

struct log_record *log_from_idx(u32 idx) __requires(logbuf_lock);
u32 log_next(u32 idx) __requires(logbuf_lock);
u32 log_store(int facility, int level, unsigned flags, u64 ts_nsec, const char *dict, u16 dict_len,
              const char *text, u16 text_len) __requires(logbuf_lock);
bool cont_add(int facility, int level, unsigned flags, const char *text, size_t len) __requires(logbuf_lock);
void cont_flush(void) __requires(logbuf_lock);

u32 print_prefix(const struct log_record *msg, bool syslog, char *buf);
u32 msg_print_text(const struct log_record *msg, bool syslog, char *buf, size_t size);
u32 msg_print_ext_header(char *buf, size_t size, const struct log_record *msg, u64 seq);
u32 msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len, const char *text,
                       size_t text_len);

// The console= option.
int console_setup(char *str);

// The nanosecond clock behind record time stamps.
u64 log_clock(void);

__END_DECLS
