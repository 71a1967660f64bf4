// The ktest core: case execution and the failure log.  Shared by the bare
// runner on the simulated board and the in-kernel KTAP runner.
#include <karvo/ktest.h>

// Example: a log_size of 4 holds at most 3 characters plus the terminator.
static void log_char(struct ktest *t, char c)
{
    // Keep the last byte for the terminator; a full log just stops growing.
    if (!t->log || t->log_len + 1 >= t->log_size)
        return;
    t->log[t->log_len++] = c;
    t->log[t->log_len] = '\0';
}

void ktest_log_str(struct ktest *t, const char *s)
{
    if (!s)
        s = "(null)";
    while (*s)
        log_char(t, *s++);
}

// Produces the decimal digits least significant first into buf and then emits them reversed. A u64
// has at most 20 digits, so 24 bytes are enough; zero still yields one '0' through the do-while.
void ktest_log_u64(struct ktest *t, u64 v)
{
    char buf[24];
    int n = 0;
    do {
        // Division by ten through shifts would need the arithmetic helpers
        // under test elsewhere; one digit at a time by subtraction is enough here.
        u64 q = 0, r = v;
        // Binary long division by 10: at each bit the remainder drops by 10 << bit whenever it
        // holds that much, leaving q = v / 10 and r = v % 10. Example: v = 123 gives q = 12 and r
        // = 3.
        for (int bit = 63; bit >= 0; bit--) {
            if ((r >> bit) >= 10) {
                r -= (u64)10 << bit;
                q |= (u64)1 << bit;
            }
        }
        buf[n++] = (char)('0' + r);
        v = q;
    } while (v);
    while (n)
        log_char(t, buf[--n]);
}

void ktest_log_s64(struct ktest *t, s64 v)
{
    if (v < 0) {
        log_char(t, '-');
        // Negating in u64 gives the magnitude even for the most negative value, whose s64 negation
        // would overflow.
        ktest_log_u64(t, 0 - (u64)v);
    } else {
        ktest_log_u64(t, (u64)v);
    }
}

// Leading zero nibbles are dropped, but the lowest one is always printed, so 0 gives "0x0" and
// 0x1f0 stops the scan at shift 8 and gives "0x1f0".
void ktest_log_hex(struct ktest *t, u64 v)
{
    static const char digits[] = "0123456789abcdef";
    int shift = 60;
    ktest_log_str(t, "0x");
    while (shift > 0 && !((v >> shift) & 0xf))
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        log_char(t, digits[(v >> shift) & 0xf]);
}

// Bytes come out as space-separated two-digit hex, for example 0x0a, 0xff as "0a ff".
void ktest_log_mem(struct ktest *t, const void *p, unsigned len)
{
    static const char digits[] = "0123456789abcdef";
    const u8 *b = (const u8 *)p;
    for (unsigned i = 0; i < len; i++) {
        if (i)
            log_char(t, ' ');
        log_char(t, digits[b[i] >> 4]);
        log_char(t, digits[b[i] & 0xf]);
    }
}

// Marks the case failed and starts a log line "    # file:line: " for the message that follows.
void ktest_fail_at(struct ktest *t, const char *file, int line)
{
    t->status = KTEST_FAIL;
    ktest_log_str(t, "    # ");
    ktest_log_str(t, file);
    ktest_log_str(t, ":");
    ktest_log_s64(t, line);
    ktest_log_str(t, ": ");
}

// Bounds of a bare image's stand-ins; no other image defines them.
extern "C" __weak const char __bare_absent_start[];
extern "C" __weak const char __bare_absent_end[];

// Null is always reported absent. When neither bound is defined, both weak symbols resolve to
// null, the range is empty and any non-null fn counts as present.
bool ktest_image_has(const void *fn)
{
    const char *p = (const char *)fn;
    return p && !(p >= __bare_absent_start && p < __bare_absent_end);
}

void ktest_skip(struct ktest *t, const char *why)
{
    // A skip never overrides a failure already recorded, but the reason is logged either way.
    if (t->status == KTEST_PASS)
        t->status = KTEST_SKIP;
    ktest_log_str(t, "    # SKIP ");
    ktest_log_str(t, why);
    ktest_log_str(t, "\n");
}

// Compares bytes as unsigned char; neither argument may be null.
int ktest_strcmp(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return (int)(unsigned char)*a - (int)(unsigned char)*b;
}

int ktest_memcmp(const void *a, const void *b, unsigned len)
{
    const u8 *x = (const u8 *)a, *y = (const u8 *)b;
    for (unsigned i = 0; i < len; i++)
        if (x[i] != y[i])
            return (int)x[i] - (int)y[i];
    return 0;
}

namespace ktest_detail {

bool streq(struct ktest *t, const char *file, int line, const char *ea, const char *eb,
           const char *a, const char *b)
{
    if (a && b && ktest_strcmp(a, b) == 0)
        return true;
    // Two null strings count as equal; a single null side is logged as "(null)" by ktest_log_str.
    if (!a && !b)
        return true;
    ktest_fail_at(t, file, line);
    ktest_log_str(t, "Expected ");
    ktest_log_str(t, ea);
    ktest_log_str(t, " == ");
    ktest_log_str(t, eb);
    ktest_log_str(t, ", but\n        ");
    ktest_log_str(t, ea);
    ktest_log_str(t, " == \"");
    ktest_log_str(t, a);
    ktest_log_str(t, "\"\n        ");
    ktest_log_str(t, eb);
    ktest_log_str(t, " == \"");
    ktest_log_str(t, b);
    ktest_log_str(t, "\"\n");
    return false;
}

bool memeq(struct ktest *t, const char *file, int line, const char *ea, const char *eb,
           const void *a, const void *b, unsigned len)
{
    if (ktest_memcmp(a, b, len) == 0)
        return true;
    ktest_fail_at(t, file, line);
    ktest_log_str(t, "Expected ");
    ktest_log_str(t, ea);
    ktest_log_str(t, " == ");
    ktest_log_str(t, eb);
    ktest_log_str(t, " over ");
    ktest_log_u64(t, len);
    ktest_log_str(t, " bytes, but\n        ");
    ktest_log_str(t, ea);
    ktest_log_str(t, ": ");
    // Only the first 64 bytes of each side are dumped, while the message states the full len.
    ktest_log_mem(t, a, len > 64 ? 64 : len);
    ktest_log_str(t, "\n        ");
    ktest_log_str(t, eb);
    ktest_log_str(t, ": ");
    ktest_log_mem(t, b, len > 64 ? 64 : len);
    ktest_log_str(t, "\n");
    return false;
}

bool truth(struct ktest *t, bool ok, bool want, const char *file, int line, const char *e)
{
    // Comparing against want lets one helper serve both true and false expectations.
    if (ok == want)
        return true;
    ktest_fail_at(t, file, line);
    ktest_log_str(t, "Expected ");
    ktest_log_str(t, e);
    ktest_log_str(t, want ? " to be true\n" : " to be false\n");
    return false;
}

} // namespace ktest_detail

// Resets the per-case state, then runs the suite init, the case and the suite exit in that order.
// If init returns nonzero, the case is failed and neither run nor exit is called. The log buffer
// is kept and only emptied.
void ktest_run_case(const struct ktest_suite *suite, const struct ktest_case *c, struct ktest *t)
{
    t->name = c->name;
    t->status = KTEST_PASS;
    t->log_len = 0;
    if (t->log && t->log_size)
        t->log[0] = '\0';
    t->priv = nullptr;
    if (suite->init && suite->init(t)) {
        KTEST_FAIL(t, "suite init failed");
        return;
    }
    c->run(t);
    if (suite->exit)
        suite->exit(t);
}
