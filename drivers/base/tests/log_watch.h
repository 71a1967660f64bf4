#pragma once
// Looks through the log records stored since a mark, for the suites that
// check the messages and dictionaries of the device model.
#include <karvo/spinlock.h>
#include <karvo/string.h>

#include "../../../kernel/printk/internal.h"

namespace devmodel_test {

struct log_mark {
    u64 seq;
    u32 idx;
};

inline log_mark log_mark_now() __no_thread_safety_analysis
{
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    log_mark m = { log_next_seq, log_next_idx };
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    return m;
}

// The first record since the mark whose text contains needle; its level
// and dictionary (NULs between entries turned into '|') when asked.
inline bool log_find(const log_mark &m, const char *needle, unsigned *level = nullptr, char *dict = nullptr,
                     size_t dict_size = 0) __no_thread_safety_analysis
{
    bool found = false;
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    u64 seq = m.seq < log_first_seq ? log_first_seq : m.seq;
    u32 idx = m.seq < log_first_seq ? log_first_idx : m.idx;
    for (; seq < log_next_seq && !found; seq++, idx = log_next(idx)) {
        const struct log_record *r = log_from_idx(idx);
        const char *text = log_text(r);
        size_t n = strlen(needle);
        for (size_t i = 0; i + n <= r->text_size; i++)
            if (!memcmp(text + i, needle, n)) {
                found = true;
                break;
            }
        if (found) {
            if (level)
                *level = log_level(r);
            if (dict && dict_size) {
                size_t c = r->dict_size < dict_size - 1 ? r->dict_size : dict_size - 1;
                memcpy(dict, log_dict(r), c);
                for (size_t i = 0; i < c; i++)
                    if (!dict[i])
                        dict[i] = '|';
                dict[c] = 0;
            }
        }
    }
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    return found;
}

} // namespace devmodel_test
