// The standard sysctl handlers: text to and from ints, unsigned longs,
// strings and bitmaps, with the rule for writes at a non-zero position.
#include <karvo/bitmap.h>
#include <karvo/bitops.h>
#include <karvo/capability.h>
#include <karvo/ctype.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/find.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/sysctl.h>
#include <karvo/uaccess.h>

extern "C" {

// How writes at a non-zero file position are treated. Strict: int and unsigned long vector writes
// there are skipped, and string writes continue from that position. Warn: the position is ignored,
// as in legacy mode, but a one-time warning is printed. Legacy: the position is ignored with no
// warning.
enum sysctl_writes_mode {
    SYSCTL_WRITES_LEGACY = -1,
    SYSCTL_WRITES_WARN = 0,
    SYSCTL_WRITES_STRICT = 1,
};

// Starts strict; the kernel.sysctl_writes_strict row bounds it to -1..1, the three modes above.
int sysctl_writes_strict = SYSCTL_WRITES_STRICT;

// Scratch size for one number as text: a sign and the 20 digits of a 64-bit maximum, plus the NUL.
// proc_get_long uses TMPBUFLEN - 1 bytes of it as its window.
#define TMPBUFLEN 22

static void warn_sysctl_write(struct ctl_table *table)
{
    // pr_warn_once fires once for this single call site, so only the first offending task and
    // table are ever named, whichever handler reports it.
    pr_warn_once("%s wrote to %s when file position was not 0!\n"
                 "This will not be supported in the future. To silence this\n"
                 "warning, set kernel.sysctl_writes_strict = -1\n",
                 current->comm, table->name);
}

// A vector write that does not start at position 0: refused under the
// strict setting, warned about under the warning one.
static bool write_past_start_refused(struct ctl_table *table, loff_t pos)
{
    // Position 0 is never refused and never warned about.
    if (!pos)
        return false;
    // A true result makes the caller skip the write but still report every byte as consumed and
    // advance the position, so the stored values stay as they were and no error is returned.
    if (sysctl_writes_strict == SYSCTL_WRITES_STRICT)
        return true;
    // Legacy mode (-1) reaches here and returns false with no message.
    if (sysctl_writes_strict == SYSCTL_WRITES_WARN)
        warn_sysctl_write(table);
    return false;
}

// Copies at most PAGE_SIZE - 1 bytes of the user's text into a fresh
// NUL-terminated kernel buffer.
static char *copy_user_text(const void __user *buffer, size_t *len)
{
    size_t n = *len;
    // The cap keeps the text plus its terminator within one page; *len shrinks to the copied count
    // so the parser never reads past the kernel copy.
    if (n > PAGE_SIZE - 1)
        n = PAGE_SIZE - 1;
    char *kbuf = (char *)kmalloc(n + 1, GFP_KERNEL);
    if (!kbuf)
        return (char *)ERR_PTR(-ENOMEM);
    // Errors come back as ERR_PTR values, which callers test with IS_ERR before using the buffer.
    if (copy_from_user(kbuf, buffer, n)) {
        kfree(kbuf);
        return (char *)ERR_PTR(-EFAULT);
    }
    kbuf[n] = '\0';
    *len = n;
    return kbuf;
}

static void proc_skip_spaces(char **buf, size_t *size)
{
    // The cursor and the remaining count move together, stopping at the first non-space or when
    // nothing is left; the unsigned char cast keeps high bytes valid for isspace.
    while (*size && isspace((unsigned char)**buf)) {
        (*buf)++;
        (*size)--;
    }
}

static void proc_skip_char(char **buf, size_t *size, const char v)
{
    // Only runs of the single character v are skipped; the bitmap handler uses this for newlines.
    while (*size && **buf == v) {
        (*buf)++;
        (*size)--;
    }
}

// An unsigned value in base 0 from at most `size` characters; the number of
// characters used, 0 when no digit starts it.
static size_t parse_ulong(const char *s, size_t size, unsigned long *res)
{
    // The base comes from the prefix. "0x" or "0X" followed by a hex digit gives base 16, with
    // digits starting after the prefix; any other leading '0' gives base 8, with that '0' read as
    // a digit; otherwise base 10. "0x1f" gives 31 using 4 characters, "017" gives 15 using 3, "09"
    // gives 0 using 1, and "0x" alone gives 0 using 1, leaving the 'x' for the caller's trailer
    // check.
    unsigned base = 10;
    size_t i = 0;
    if (size >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && size > 2 && isxdigit((unsigned char)s[2])) {
        base = 16;
        i = 2;
    } else if (size >= 1 && s[0] == '0') {
        base = 8;
    }
    unsigned long v = 0;
    size_t start = i;
    for (; i < size; i++) {
        unsigned c = (unsigned char)s[i], d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        // A digit letter beyond the base ends the number, so "12a" in base 10 stops after "12".
        if (d >= base)
            break;
        v = v * base + d;
    }
    *res = v;
    // Only base 10 and base 16 can consume nothing; in base 8 the leading '0' has always been
    // used.
    return i == start && base != 8 ? 0 : i;
}

// One number: an optional '-', a digit, a value; `trailing` lists what may
// follow it.
static int proc_get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
                         unsigned perm_tr_len, char *tr)
{
    char tmp[TMPBUFLEN];
    char *p = tmp;
    if (*size == 0)
        return -EINVAL;
    size_t len = *size;
    if (len > TMPBUFLEN - 1)
        len = TMPBUFLEN - 1;
    // Parsing works on a NUL-terminated copy of at most TMPBUFLEN - 1 characters, so it never
    // reads past the caller's text or the window.
    memcpy(tmp, *buf, len);
    tmp[len] = 0;
    *neg = false;
    // A '-' counts as a sign only when more text follows it; a lone "-" then fails the digit check
    // below.
    if (*p == '-' && *size > 1) {
        *neg = true;
        p++;
    }
    // A digit must come right after the optional sign. Leading blanks, '+' or letters give
    // -EINVAL, so callers skip spaces first.
    if (!isdigit((unsigned char)*p))
        return -EINVAL;
    size_t used = parse_ulong(p, len - (size_t)(p - tmp), val);
    p += used;
    // len now counts the characters used, sign included.
    len = (size_t)(p - tmp);
    // A number that fills the whole window may go on beyond it.
    if (len == TMPBUFLEN - 1)
        return -EINVAL;
    // When text remains, the next character must be one of the permitted trailers; at the end of
    // the text any ending is accepted. That character lies inside the copied window, because len
    // is below both the window size and *size here.
    if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
        return -EINVAL;
    // The trailer is reported through tr but not consumed; the caller steps past it.
    if (tr && len < *size)
        *tr = *p;
    *buf += len;
    *size -= len;
    return 0;
}

static int proc_put_long(void __user **buf, size_t *size, unsigned long val, bool neg)
{
    char tmp[TMPBUFLEN], *p = tmp;
    // The sign comes from neg and the magnitude from val, so neg true with val 5 prints "-5".
    snprintf(p, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
    size_t len = strlen(tmp);
    // Output that does not fit is cut short without an error, leaving *size at 0.
    if (len > *size)
        len = *size;
    if (copy_to_user(*buf, tmp, len))
        return -EFAULT;
    *size -= len;
    *buf = (char __user *)*buf + len;
    return 0;
}

static int proc_put_char(void __user **buf, size_t *size, char c)
{
    // With no room left, nothing is written and 0 is returned, so the output just stops.
    if (*size) {
        char __user **buffer = (char __user **)buf;
        if (copy_to_user(*buffer, &c, 1))
            return -EFAULT;
        (*size)--;
        (*buffer)++;
    }
    return 0;
}

// These characters may follow each number in int and unsigned long vectors. A comma is not among
// them, so "1,2" is refused.
static const char proc_wspace_sep[] = { ' ', '\t', '\n' };

// On a write the converter turns the parsed sign and magnitude into *valp, and any non-zero return
// rejects the value. On a read it sets *negp and *lvalp from *valp. Callers map every non-zero
// result to -EINVAL.
typedef int (*intvec_conv)(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

// A stored int as the sign and magnitude the text form shows.
static unsigned long int_magnitude(int val, bool *negp)
{
    *negp = val < 0;
    // Negating in unsigned long keeps the most negative int from overflowing: -5 gives 5 with
    // *negp true, and INT_MIN gives 2147483648 with 32-bit ints.
    return val < 0 ? -(unsigned long)val : (unsigned long)val;
}

static int do_proc_dointvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
    // With 32-bit ints this accepts -2147483648 up to 2147483647, because a negative magnitude may
    // be one larger than INT_MAX.
    if (write) {
        if (*negp) {
            if (*lvalp > (unsigned long)INT_MAX + 1)
                return -EINVAL;
            *valp = -(int)*lvalp;
        } else {
            if (*lvalp > (unsigned long)INT_MAX)
                return -EINVAL;
            *valp = (int)*lvalp;
        }
    } else {
        *lvalp = int_magnitude(*valp, negp);
    }
    return 0;
}

static int do_proc_douintvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
    if (write) {
        // Any minus sign is refused.
        if (*negp)
            return -EINVAL;
        *valp = (int)*lvalp;
    } else {
        // The stored bits are read as unsigned, so a stored -1 prints as 4294967295 with 32-bit
        // ints.
        unsigned int val = (unsigned int)*valp;
        *negp = false;
        *lvalp = (unsigned long)val;
    }
    return 0;
}

static int __do_proc_dointvec(void *tbl_data, struct ctl_table *table, int write, void __user *buffer,
                              size_t *lenp, loff_t *ppos, intvec_conv conv, void *data)
{
    int *i, vleft, first = 1, err = 0;
    size_t left;
    char *kbuf = nullptr, *p = nullptr;

    // Nothing happens for a missing vector, a zero max_len or a zero-length request. Reads always
    // produce text from the start, so a read at a later position reports end of file.
    if (!tbl_data || !table->max_len || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    i = (int *)tbl_data;
    // vleft is the slot count: a max_len of 4 * sizeof(int), as for printk, gives 4.
    vleft = table->max_len / (int)sizeof(*i);
    left = *lenp;
    if (!conv)
        conv = do_proc_dointvec_conv;

    if (write) {
        if (write_past_start_refused(table, *ppos))
            goto out;
        kbuf = copy_user_text(buffer, &left);
        if (IS_ERR(kbuf))
            return (int)PTR_ERR(kbuf);
        p = kbuf;
    }

    // The loop stops when the text runs out or every slot is used, and numbers beyond the last
    // slot are left unread. first turns 0 only after a slot has been fully handled.
    for (; left && vleft--; i++, first = 0) {
        unsigned long lval;
        bool neg;
        if (write) {
            // Blanks before a number are skipped; blank text at the end ends the loop without an
            // error.
            proc_skip_spaces(&p, &left);
            if (!left)
                break;
            err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
            if (err)
                break;
            // Each value is stored into its slot as soon as it converts, so slots filled before a
            // failing number keep their new values.
            if (conv(&neg, &lval, i, 1, data)) {
                err = -EINVAL;
                break;
            }
        } else {
            if (conv(&neg, &lval, i, 0, data)) {
                err = -EINVAL;
                break;
            }
            // Values are separated by tabs, and a newline follows the last one only if room
            // remains; slots {1, 2} read as "1\t2\n", 4 bytes.
            if (!first)
                err = proc_put_char(&buffer, &left, '\t');
            if (err)
                break;
            err = proc_put_long(&buffer, &left, lval, neg);
            if (err)
                break;
        }
    }

    if (!write && !first && left && !err)
        err = proc_put_char(&buffer, &left, '\n');
    // Trailing blanks are consumed so that they count as written. For example, "3 4\n" into two
    // slots stores 3 and 4, the loop ends with one byte left, and this skip keeps *lenp at 4.
    if (write && !err && left)
        proc_skip_spaces(&p, &left);
    if (write) {
        kfree(kbuf);
        // If no slot was handled, the write fails with the parse error, or with -EINVAL for blank
        // text.
        if (first)
            return err ? err : -EINVAL;
    }
    *lenp -= left;
out:
    *ppos += (loff_t)*lenp;
    return err;
}

static int do_proc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos,
                            intvec_conv conv, void *data)
{
    return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

int proc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_douintvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_douintvec_conv, nullptr);
}

// Inclusive bounds for the int converter; a null pointer leaves that side open.
struct do_proc_dointvec_minmax_conv_param {
    int *min;
    int *max;
};

static int do_proc_dointvec_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    auto *param = (struct do_proc_dointvec_minmax_conv_param *)data;
    if (write) {
        // The same magnitude limits as the plain int converter apply first, then the inclusive
        // bounds. An out-of-range value fails the write from that number on.
        if (*negp ? *lvalp > (unsigned long)INT_MAX + 1 : *lvalp > (unsigned long)INT_MAX)
            return -EINVAL;
        int val = *negp ? -(int)*lvalp : (int)*lvalp;
        if ((param->min && *param->min > val) || (param->max && *param->max < val))
            return -EINVAL;
        *valp = val;
        return 0;
    }
    return do_proc_dointvec_conv(negp, lvalp, valp, 0, nullptr);
}

int proc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    // The bounds come from the row as int pointers, so they must point at ints.
    struct do_proc_dointvec_minmax_conv_param param = {
        .min = (int *)table->lower_bound,
        .max = (int *)table->upper_bound,
    };
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_minmax_conv, &param);
}

static int do_proc_dointvec_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
    if (write) {
        // The limit keeps the seconds-to-jiffies product within an int; with HZ 100 the most is
        // 21474836 seconds. Reads divide and truncate, so 150 jiffies at HZ 100 read as 1.
        if (*lvalp > (unsigned long)INT_MAX / HZ)
            return 1;
        *valp = *negp ? -(int)(*lvalp * HZ) : (int)(*lvalp * HZ);
    } else {
        *lvalp = int_magnitude(*valp, negp) / HZ;
    }
    return 0;
}

static int do_proc_dointvec_userhz_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
    if (write) {
        // Converting clock ticks to jiffies can enlarge the value only when USER_HZ is below HZ,
        // so the limit applies only then.
        if (USER_HZ < HZ && *lvalp > (unsigned long)INT_MAX / HZ * USER_HZ)
            return 1;
        *valp = (int)clock_t_to_jiffies(*negp ? -*lvalp : *lvalp);
    } else {
        *lvalp = jiffies_to_clock_t(int_magnitude(*valp, negp));
    }
    return 0;
}

static int do_proc_dointvec_ms_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
    if (write) {
        // The value is refused when its jiffies count exceeds INT_MAX.
        unsigned long jif = msecs_to_jiffies(*negp ? -(unsigned)*lvalp : (unsigned)*lvalp);
        if (jif > INT_MAX)
            return 1;
        *valp = (int)jif;
    } else {
        *lvalp = jiffies_to_msecs(int_magnitude(*valp, negp));
    }
    return 0;
}

int proc_dointvec_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv, nullptr);
}

int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                 loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_userhz_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                             loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv, nullptr);
}

static int __do_proc_doulongvec_minmax(void *data, struct ctl_table *table, int write, void __user *buffer,
                                       size_t *lenp, loff_t *ppos, unsigned long convmul,
                                       unsigned long convdiv)
{
    unsigned long *i, *min, *max;
    int vleft, first = 1, err = 0;
    size_t left;
    char *kbuf = nullptr, *p = nullptr;

    if (!data || !table->max_len || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    i = (unsigned long *)data;
    min = (unsigned long *)table->lower_bound;
    max = (unsigned long *)table->upper_bound;
    vleft = table->max_len / (int)sizeof(unsigned long);
    left = *lenp;

    if (write) {
        if (write_past_start_refused(table, *ppos))
            goto out;
        kbuf = copy_user_text(buffer, &left);
        if (IS_ERR(kbuf))
            return (int)PTR_ERR(kbuf);
        p = kbuf;
    }

    for (; left && vleft--; i++, first = 0) {
        unsigned long val;
        if (write) {
            bool neg;
            proc_skip_spaces(&p, &left);
            if (!left)
                break;
            err = proc_get_long(&p, &left, &val, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
            if (err)
                break;
            // Unlike the int vector, a negative value or one outside the bounds is skipped without
            // an error. Its slot keeps its old value, and the next number goes to the next slot.
            if (neg)
                continue;
            // Text is scaled by convmul/convdiv before it is stored, and the bounds apply to the
            // scaled value; reads scale back. With HZ 250, writing 1500 ms to the jiffies variant
            // stores 250 * 1500 / 1000 = 375, which reads back as 1000 * 375 / 250 = 1500.
            val = convmul * val / convdiv;
            if ((min && val < *min) || (max && val > *max))
                continue;
            *i = val;
        } else {
            val = convdiv * (*i) / convmul;
            if (!first) {
                err = proc_put_char(&buffer, &left, '\t');
                if (err)
                    break;
            }
            err = proc_put_long(&buffer, &left, val, false);
            if (err)
                break;
        }
    }

    if (!write && !first && left && !err)
        err = proc_put_char(&buffer, &left, '\n');
    if (write && !err)
        proc_skip_spaces(&p, &left);
    if (write) {
        kfree(kbuf);
        if (first)
            return err ? err : -EINVAL;
    }
    *lenp -= left;
out:
    *ppos += (loff_t)*lenp;
    return err;
}

int proc_doulongvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    // Identity scaling: the text and the stored values are the same.
    return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1l, 1l);
}

int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                      loff_t *ppos)
{
    // Text is in milliseconds and storage is in jiffies.
    return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, HZ, 1000l);
}

static int _proc_do_string(char *data, int maxlen, int write, char __user *buffer, size_t *lenp, loff_t *ppos)
{
    // The buffer holds a NUL-terminated string of at most maxlen - 1 characters.
    if (!data || !maxlen || !*lenp) {
        *lenp = 0;
        return 0;
    }
    if (write) {
        size_t len;
        // Strict mode continues the string at *ppos, which may be at most the current length. A
        // position beyond it returns 0 with *lenp unchanged, so the write looks consumed but
        // nothing changes. The other modes always overwrite from the start.
        if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
            len = strlen(data);
            if (len > (size_t)maxlen - 1)
                len = (size_t)maxlen - 1;
            if (*ppos > (loff_t)len)
                return 0;
            len = (size_t)*ppos;
        } else {
            len = 0;
        }
        *ppos += (loff_t)*lenp;
        char *p = buffer;
        // Copying stops at a NUL or a newline, neither of which is stored, or once maxlen - 1
        // characters are held; the rest of the request is ignored. The terminator at len drops any
        // old tail: "abc\n" at position 0 over "hello" leaves "abc", while "xy" at position 5 in
        // strict mode, with room, gives "helloxy".
        while (len < (size_t)maxlen - 1 && (size_t)(p - buffer) < *lenp) {
            char c;
            if (copy_from_user(&c, p, 1))
                return -EFAULT;
            p++;
            if (c == 0 || c == '\n')
                break;
            data[len++] = c;
        }
        data[len] = 0;
    } else {
        size_t len = strlen(data);
        if (len > (size_t)maxlen)
            len = (size_t)maxlen;
        // A read past the string's end returns 0 bytes.
        if (*ppos > (loff_t)len) {
            *lenp = 0;
            return 0;
        }
        data += *ppos;
        len -= (size_t)*ppos;
        if (len > *lenp)
            len = *lenp;
        if (len && copy_to_user(buffer, data, len))
            return -EFAULT;
        // A newline is added after the text when the request has room. Reading "abc" in 3-byte
        // pieces yields "abc", then "\n" at position 3, then end of file at position 4.
        if (len < *lenp) {
            if (copy_to_user(buffer + len, "\n", 1))
                return -EFAULT;
            len++;
        }
        *lenp = len;
        *ppos += (loff_t)len;
    }
    return 0;
}

int proc_dostring(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    // Only warn mode prints here; strict and legacy modes differ inside _proc_do_string.
    if (write && *ppos && sysctl_writes_strict == SYSCTL_WRITES_WARN)
        warn_sysctl_write(table);
    return _proc_do_string((char *)table->data, table->max_len, write, (char __user *)buffer, lenp, ppos);
}

// Items are numbers or ranges a-b, separated by ',' and ended by a newline.
int proc_do_large_bitmap(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    int err = 0;
    bool first = true;
    size_t left = *lenp;
    // max_len counts bits, not bytes, and data holds the address of a pointer to the bitmap.
    unsigned long bitmap_len = (unsigned long)table->max_len;
    unsigned long *bitmap = *(unsigned long **)table->data;
    unsigned long *tmp_bitmap = nullptr;
    // After the first number of an item may come '-', ',' or a newline; after the end of a range
    // may come ',', a newline or a NUL.
    char tr_a[] = { '-', ',', '\n' }, tr_b[] = { ',', '\n', 0 }, c;

    if (!bitmap || !bitmap_len || !left || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }

    // Writes parse into a zeroed scratch bitmap, so a failing write leaves the live bitmap
    // unchanged. No position rule is applied here.
    if (write) {
        char *kbuf = copy_user_text(buffer, &left);
        if (IS_ERR(kbuf))
            return (int)PTR_ERR(kbuf);
        char *p = kbuf;
        tmp_bitmap = (unsigned long *)kzalloc(BITS_TO_LONGS(bitmap_len) * sizeof(unsigned long), GFP_KERNEL);
        if (!tmp_bitmap) {
            kfree(kbuf);
            return -ENOMEM;
        }
        proc_skip_char(&p, &left, '\n');
        while (!err && left) {
            unsigned long val_a, val_b;
            bool neg;
            // c is cleared so that a number ending the text leaves no stale trailer and is read as
            // a single bit.
            c = 0;
            err = proc_get_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
            if (err)
                break;
            if (val_a >= bitmap_len || neg) {
                err = -EINVAL;
                break;
            }
            val_b = val_a;
            // Steps past the trailer, which proc_get_long leaves in place.
            if (left) {
                p++;
                left--;
            }
            if (c == '-') {
                c = 0;
                err = proc_get_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
                if (err)
                    break;
                // A range must be ordered, and both of its ends must be below bitmap_len.
                if (val_b >= bitmap_len || neg || val_a > val_b) {
                    err = -EINVAL;
                    break;
                }
                if (left) {
                    p++;
                    left--;
                }
            }
            // Sets val_a through val_b inclusive: "0-3,8\n" with 16 bits sets bits 0, 1, 2, 3 and
            // 8.
            bitmap_set(tmp_bitmap, (unsigned)val_a, (unsigned)(val_b - val_a + 1));
            first = false;
            proc_skip_char(&p, &left, '\n');
        }
        kfree(kbuf);
    } else {
        unsigned long bit_a, bit_b = 0;
        while (left) {
            // Each pass prints one run of set bits. It finds the run's first bit, then takes its
            // last bit as one before the next zero bit, or the final bit when no zero follows.
            bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
            if (bit_a >= bitmap_len)
                break;
            bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
            if (!first) {
                err = proc_put_char(&buffer, &left, ',');
                if (err)
                    break;
            }
            err = proc_put_long(&buffer, &left, bit_a, false);
            if (err)
                break;
            if (bit_a != bit_b) {
                err = proc_put_char(&buffer, &left, '-');
                if (err)
                    break;
                err = proc_put_long(&buffer, &left, bit_b, false);
                if (err)
                    break;
            }
            first = false;
            // The next search starts past the run's end, which is a zero bit.
            bit_b++;
        }
        // A newline ends the text even when no bit is set, so an empty bitmap reads as "\n".
        if (!err)
            err = proc_put_char(&buffer, &left, '\n');
    }

    // On error, neither the bitmap nor *lenp and *ppos change.
    if (!err) {
        if (write) {
            // A write at a non-zero position adds its bits to the current ones. At position 0 it
            // replaces them, so a write of only newlines there clears every bit.
            if (*ppos)
                bitmap_or(bitmap, bitmap, tmp_bitmap, (unsigned)bitmap_len);
            else
                bitmap_copy(bitmap, tmp_bitmap, (unsigned)bitmap_len);
        }
        *lenp -= left;
        *ppos += (loff_t)*lenp;
    }
    kfree(tmp_bitmap);
    return err;
}

// Writes need CAP_SYS_ADMIN; then as the bounded int handler.
int proc_dointvec_minmax_sysadmin(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                  loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

} // extern "C"
