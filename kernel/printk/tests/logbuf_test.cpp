// The log buffer: record layout and sizes, exact fit against wrap, dropping
// old records before truncating, and the three renderings of a record.
#include <karvo/ktest.h>
#include <karvo/spinlock.h>

#include "printk_fixture.h"

// Test bodies read and reset log globals without taking logbuf_lock, so thread-safety analysis is
// switched off for them.
#define CASE(name) static void name(struct ktest *t) __no_thread_safety_analysis

// Casts the raw byte offset without the wrap step that log_from_idx takes, so tests can inspect a
// wrap marker itself.
static struct log_record *record_at(u32 idx)
{
    return (struct log_record *)(log_buf + idx);
}

// Each record is a 16-byte header followed by text and dictionary, rounded up to 8 bytes. For
// example, 9+0 bytes give 25, rounded to 32, and 5+3 give 8, for a total of 24.
CASE(record_sizes_are_padded_to_eight)
{
    printk_fixture f;
    static const struct {
        u16 text, dict;
        u16 size;
    } cases[] = {
        {8, 0, 24}, {0, 0, 16}, {1, 0, 24}, {9, 0, 32}, {5, 3, 24}, {5, 4, 32},
    };
    static const char text[16] = "0123456789abcde";
    static const char dict[8] = "K=v\0X=y";
    for (const auto &c : cases) {
        u32 at = log_next_idx;
        u64 seq = log_next_seq;
        KTEST_EXPECT_EQ(t, log_store(0, 6, LOG_REC_NEWLINE, 12345, dict, c.dict, text, c.text), (u32)c.text);
        struct log_record *r = record_at(at);
        KTEST_EXPECT_EQ(t, r->record_size, c.size);
        KTEST_EXPECT_EQ(t, r->text_size, c.text);
        KTEST_EXPECT_EQ(t, r->dict_size, c.dict);
        KTEST_EXPECT_EQ(t, log_next_idx, at + c.size);
        KTEST_EXPECT_EQ(t, log_next_seq, seq + 1);
        // The padding is zero.
        for (u32 i = 16 + c.text + c.dict; i < c.size; i++)
            KTEST_EXPECT_EQ(t, log_buf[at + i], 0);
    }
    struct log_record *first = record_at(0);
    KTEST_EXPECT_EQ(t, first->ts_ns, 12345ull);
    KTEST_EXPECT_EQ(t, first->facility, 0u);
    // The expected value packs level times 32 plus the flags, giving 192 plus LOG_REC_NEWLINE for
    // level 6.
    KTEST_EXPECT_EQ(t, first->flags_level, (u8)(6 * 32 + LOG_REC_NEWLINE));
    KTEST_EXPECT_MEMEQ(t, log_text(first), "01234567", 8);
    log_store(1, 3, LOG_REC_PREFIX | LOG_REC_CONT, 1, nullptr, 0, "x", 1);
    // One byte of text rounds to a 24-byte record, so it starts 24 bytes before the next index.
    struct log_record *last = log_from_idx(log_next_idx - 24);
    KTEST_EXPECT_EQ(t, log_flags(last), (unsigned)(LOG_REC_PREFIX | LOG_REC_CONT));
    KTEST_EXPECT_EQ(t, log_level(last), 3u);
    KTEST_EXPECT_EQ(t, last->facility, 1u);
}

// The record takes 16+40=56 bytes. From log_buf_len-72 it ends at log_buf_len-16, leaving exactly
// one header of space. From 8 bytes later it would leave only 8 bytes, so it must go to 0.
CASE(exact_fit_stays_and_one_word_more_wraps)
{
    printk_fixture f;
    char text[64] = {};
    // An empty buffer whose positions sit near the end.
    u32 size = 16 + 40;
    u32 start = log_buf_len - size - 16;
    log_first_idx = log_next_idx = start;
    log_store(0, 6, 0, 1, nullptr, 0, text, 40);
    KTEST_EXPECT_EQ(t, log_next_idx, log_buf_len - 16);
    KTEST_EXPECT_EQ(t, record_at(start)->record_size, size);

    // The same from one word further on must wrap behind a zeroed header.
    printk_fixture g;
    // Filling the spot with 0xa5 shows that the zeroed marker was written by log_store and not
    // left by the fixture.
    memset(log_buf + start + 8, 0xa5, 16);
    log_first_idx = log_next_idx = start + 8;
    log_store(0, 6, 0, 1, nullptr, 0, text, 40);
    struct log_record *marker = record_at(start + 8);
    KTEST_EXPECT_EQ(t, marker->record_size, 0u);
    KTEST_EXPECT_EQ(t, marker->ts_ns, 0ull);
    KTEST_EXPECT_EQ(t, log_next_idx, size);
    // Readers step over the marker to index 0.
    KTEST_EXPECT_EQ(t, (void *)log_from_idx(start + 8), (void *)log_buf);
    KTEST_EXPECT_EQ(t, log_next(start + 8), size);
}

// Each record is 16+992=1008 bytes. A first_seq above 0 after 40 stores shows that old records
// were dropped to make room.
CASE(full_buffer_drops_oldest_before_truncating)
{
    printk_fixture f;
    char text[992];
    memset(text, 'm', sizeof(text));
    // Fill the buffer with 992-byte records: each takes 1008 bytes.
    for (int i = 0; i < 40; i++)
        KTEST_ASSERT_EQ(t, log_store(0, 6, 0, 1, nullptr, 0, text, sizeof(text)), 992u);
    KTEST_EXPECT_EQ(t, log_next_seq, 40ull);
    KTEST_EXPECT_GT(t, log_first_seq, 0ull);
    // Never more than fits, and nothing was cut.
    KTEST_EXPECT_LE(t, (log_next_seq - log_first_seq) * 1008, (u64)log_buf_len);
    u32 idx = log_first_idx;
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        KTEST_EXPECT_EQ(t, log_from_idx(idx)->text_size, 992u);
        idx = log_next(idx);
    }
    // A clear position that was dropped follows the first record.
    KTEST_EXPECT_EQ(t, clear_seq, log_first_seq);
    KTEST_EXPECT_EQ(t, clear_idx, log_first_idx);
}

CASE(oversized_message_is_cut_to_a_quarter)
{
    printk_fixture f;
    static char big[20000];
    memset(big, 'b', sizeof(big));
    u32 stored = log_store(0, 6, 0, 1, "K=v", 3, big, sizeof(big));
    // The text is cut to a quarter of the buffer, followed by the 11 bytes of "<truncated>", and
    // the dictionary is discarded.
    KTEST_EXPECT_EQ(t, stored, log_buf_len / 4 + 11);
    struct log_record *r = log_from_idx(log_first_idx);
    KTEST_EXPECT_EQ(t, r->dict_size, 0u);
    KTEST_EXPECT_MEMEQ(t, log_text(r) + log_buf_len / 4, "<truncated>", 11);
}

CASE(text_rendering_gives_every_line_a_prefix)
{
    printk_fixture f;
    log_store(3, 5, LOG_REC_NEWLINE, 2500000000ull, nullptr, 0, "one\ntwo", 7);
    struct log_record *r = log_from_idx(0);
    char buf[128];

    printk_time = 1;
    u32 n = msg_print_text(r, true, buf, sizeof(buf));
    buf[n] = '\0';
    // The prefix 29 is facility 3 times 8 plus level 5, and 2500000000 ns prints as 2.500000
    // seconds.
    KTEST_EXPECT_STREQ(t, buf, "<29>[    2.500000] one\n<29>[    2.500000] two\n");
    KTEST_EXPECT_EQ(t, msg_print_text(r, true, nullptr, 0), n);

    // Without room for a whole line, the line is left out.
    n = msg_print_text(r, true, buf, 30);
    buf[n] = '\0';
    KTEST_EXPECT_STREQ(t, buf, "<29>[    2.500000] one\n");

    printk_time = 0;
    n = msg_print_text(r, false, buf, sizeof(buf));
    buf[n] = '\0';
    KTEST_EXPECT_STREQ(t, buf, "one\ntwo\n");

    // The length-only prefix matches the printed one at every syslog width.
    static const u8 facilities[] = {0, 1, 12, 127};
    for (u8 fac : facilities) {
        r->facility = fac;
        KTEST_EXPECT_EQ(t, print_prefix(r, true, nullptr), print_prefix(r, true, buf));
    }
}

CASE(extended_rendering_escapes_and_lists_the_dictionary)
{
    printk_fixture f;
    static const char dict[] = "SUBSYSTEM=net\0DEVICE=+eth\\0";
    log_store(0, 4, LOG_REC_CONT, 1234567890, dict, sizeof(dict) - 1, "a\\b\tc\x7f", 6);
    struct log_record *r = log_from_idx(0);
    char buf[256];
    u32 n = msg_print_ext_header(buf, sizeof(buf), r, 42);
    n += msg_print_ext_body(buf + n, sizeof(buf) - n, log_dict(r), r->dict_size, log_text(r), r->text_size);
    buf[n] = '\0';
    // The header is level, sequence, time in microseconds and c for a continued record. Backslash
    // and non-printing bytes become \xNN, and each dictionary entry gets its own line after a
    // space.
    KTEST_EXPECT_STREQ(t, buf,
                       "4,42,1234567,c;a\\x5cb\\x09c\\x7f\n SUBSYSTEM=net\n DEVICE=+eth\\x5c0\n");
    // Output stops at the end of the buffer.
    KTEST_EXPECT_EQ(t, msg_print_ext_body(buf, 4, nullptr, 0, "abcdef", 6), 4u);
}

// The empty entry terminates the list.
static const struct ktest_case logbuf_cases[] = {
    KTEST_CASE(record_sizes_are_padded_to_eight),
    KTEST_CASE(exact_fit_stays_and_one_word_more_wraps),
    KTEST_CASE(full_buffer_drops_oldest_before_truncating),
    KTEST_CASE(oversized_message_is_cut_to_a_quarter),
    KTEST_CASE(text_rendering_gives_every_line_a_prefix),
    KTEST_CASE(extended_rendering_escapes_and_lists_the_dictionary),
    {},
};
KTEST_SUITE(logbuf, logbuf_cases);
