// Netlink attributes: validation against policies, parsing into tables by
// type, single-attribute comparisons and copies, and the builders that
// append to a socket buffer.
#include <asm/current.h>
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/ratelimit.h>
#include <karvo/sched.h>
#include <karvo/skbuff.h>
#include <karvo/string.h>
#include <net/netlink.h>

// Default minimum payloads, by type code.
extern "C" const u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
    0, 1, 2, 4, 8, // unspec, u8, u16, u32, u64
    0, 0, 8, 4, 0, // string, flag, msecs, nested, nested_compat
    0, 0, 1, 2, 4, // nul_string, binary, s8, s16, s32
    8,             // s64
};

namespace {

// Checks one attribute against its policy row, returning 0 or a negative errno; a type outside
// 1..maxtype returns 0, so unknown attributes are ignored, not rejected.
int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy)
{
    int minlen = 0, attrlen = nla_len(nla), type = nla_type(nla);
    const char *data = (const char *)nla_data(nla);

    if (type <= 0 || type > maxtype)
        return 0;

    const struct nla_policy *pt = &policy[type];
    // A row the interface does not define is the family's bug, not the peer's.
    BUG_ON(pt->type > NLA_TYPE_MAX);

    switch (pt->type) {
    // A flag is only present or absent; any payload byte makes it invalid.
    case attr_flag:
        if (attrlen > 0)
            return -ERANGE;
        break;

    case attr_nul_string:
        // The NUL must lie within pt->len + 1 bytes: with pt->len 4, "abcd\0" finds its NUL and
        // the string check below strips it to 4, while "abcde\0" has no NUL in its first 5 bytes
        // and gets -EINVAL.
        if (pt->len)
            minlen = min(attrlen, pt->len + 1);
        else
            minlen = attrlen;
        if (!minlen || !memchr(data, '\0', (size_t)minlen))
            return -EINVAL;
        [[fallthrough]];

    case attr_string:
        if (attrlen < 1)
            return -ERANGE;
        // One trailing NUL is not counted against pt->len; with pt->len 0 any payload of at least
        // one byte passes.
        if (pt->len) {
            if (data[attrlen - 1] == '\0')
                attrlen--;
            if (attrlen > pt->len)
                return -ERANGE;
        }
        break;

    case attr_binary:
        // pt->len is a maximum here, and 0 means no limit.
        if (pt->len && attrlen > pt->len)
            return -ERANGE;
        break;

    case attr_nested_compat: {
        // A fixed structure, then optionally a nested stream behind it.
        if (attrlen < pt->len)
            return -ERANGE;
        // A payload shorter than the aligned structure is the structure alone; otherwise a whole
        // inner header, and the payload it declares, must fit behind the aligned structure.
        if (attrlen < NLA_ALIGN(pt->len))
            break;
        if (attrlen < NLA_ALIGN(pt->len) + NLA_HDRLEN)
            return -ERANGE;
        const struct nlattr *inner = (const struct nlattr *)(data + NLA_ALIGN(pt->len));
        if (attrlen < NLA_ALIGN(pt->len) + NLA_HDRLEN + nla_len(inner))
            return -ERANGE;
        break;
    }

    case attr_nested:
        // An empty nest is a valid way to say "nothing".
        if (attrlen == 0)
            break;
        [[fallthrough]];

    default:
        // pt->len, when set, replaces the type's table minimum, and an unspec row without it has
        // none; longer payloads pass, so with a minimum of 4 a 2-byte payload gets -ERANGE and an
        // 8-byte one passes.
        if (pt->len)
            minlen = pt->len;
        else if (pt->type != attr_unspec)
            minlen = nla_attr_minlen[pt->type];
        if (attrlen < minlen)
            return -ERANGE;
    }
    return 0;
}

// Allows at most 10 leftover warnings in each interval of 5 * HZ jiffies.
DEFINE_RATELIMIT_STATE(nla_parse_leftover_rs, 5 * HZ, 10);

// The tail room a reservation of n bytes must find.
bool nla_room(const struct sk_buff *skb, int n)
{
    return skb_tailroom(skb) >= n;
}

// Payload alignment of the attribute that follows: with an 8-aligned tail
// its header would leave the payload 4 bytes off.
bool nla_need_padding_for_64bit(const struct sk_buff *skb)
{
    return ((unsigned long)skb_tail_pointer(skb) & 7) == 0;
}

// Room for the attribute plus one aligned header, for the empty pad attribute __nla_reserve_64bit
// may put in front.
int nla_total_size_64bit(int payload)
{
    return NLA_ALIGN(nla_attr_size(payload)) + NLA_ALIGN(NLA_HDRLEN);
}

} // namespace

extern "C" {

int nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy)
{
    const struct nlattr *nla;
    int rem;

    // Stops at the first invalid attribute and returns its error; out-of-range types pass.
    nla_for_each_attr(nla, head, len, rem) {
        int err = validate_nla(nla, maxtype, policy);
        if (err < 0)
            return err;
    }
    return 0;
}

int nla_policy_len(const struct nla_policy *p, int n)
{
    int len = 0;

    // Each row adds room for p->len if set, else for its table minimum; rows with neither add
    // nothing, and a row of table minimum 4 adds nla_total_size(4).
    for (int i = 0; i < n; i++, p++) {
        if (p->len)
            len += nla_total_size(p->len);
        else if (p->type <= NLA_TYPE_MAX && nla_attr_minlen[p->type])
            len += nla_total_size(nla_attr_minlen[p->type]);
    }
    return len;
}

int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
              const struct nla_policy *policy)
{
    const struct nlattr *nla;
    int rem;

    // tb needs maxtype + 1 slots; slot 0 and every type not seen stay null.
    memset(tb, 0, sizeof(struct nlattr *) * (size_t)(maxtype + 1));

    nla_for_each_attr(nla, head, len, rem) {
        u16 type = (u16)nla_type(nla);

        // Types outside 1..maxtype are skipped unvalidated; a repeated type overwrites its slot,
        // so the last one wins.
        if (type > 0 && type <= maxtype) {
            if (policy) {
                int err = validate_nla(nla, maxtype, policy);
                if (err < 0)
                    return err;
            }
            // The table points into the caller's buffer; attributes are not copied.
            tb[type] = (struct nlattr *)nla;
        }
    }

    // Garbage behind the last whole attribute is the peer's mistake, which
    // the receiver survives.
    if (unlikely(rem > 0) && ___ratelimit(&nla_parse_leftover_rs, "nla_parse"))
        printk(KERN_WARNING "netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
               current->comm);
    return 0;
}

struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
    const struct nlattr *nla;
    int rem;

    // The first attribute of the type wins; null when none matches.
    nla_for_each_attr(nla, head, len, rem)
        if (nla_type(nla) == attrtype)
            return (struct nlattr *)nla;
    return nullptr;
}

size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
    size_t srclen = (size_t)nla_len(nla);
    const char *src = (const char *)nla_data(nla);

    if (srclen > 0 && src[srclen - 1] == '\0')
        srclen--;

    if (dstsize > 0) {
        // The result is srclen so the caller can see truncation: "hello\0" into 4 bytes gives
        // "hel\0" and returns 5, which is at least 4; dst is zero-filled first.
        size_t len = (srclen >= dstsize) ? dstsize - 1 : srclen;

        memset(dst, 0, dstsize);
        memcpy(dst, src, len);
    }
    return srclen;
}

int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
    // Copies at most count bytes, zero-fills dest up to count, and returns the bytes copied; a
    // negative minimum is clamped to 0.
    int minlen = min(count, nla_len(src));

    if (minlen < 0)
        minlen = 0;
    memcpy(dest, nla_data(src), (size_t)minlen);
    if (count > minlen)
        memset((char *)dest + minlen, 0, (size_t)(count - minlen));
    return minlen;
}

int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
    // Orders by length first; bytes are compared only when the lengths match.
    int d = nla_len(nla) - (int)size;

    if (d == 0)
        d = memcmp(nla_data(nla), data, size);
    return d;
}

int nla_strcmp(const struct nlattr *nla, const char *str)
{
    int len = (int)strlen(str);
    const char *buf = (const char *)nla_data(nla);
    int attrlen = nla_len(nla);
    int d;

    // One trailing NUL of the attribute is ignored, so a payload "eth0\0" equals "eth0".
    if (attrlen > 0 && buf[attrlen - 1] == '\0')
        attrlen--;

    d = attrlen - len;
    if (d == 0)
        d = memcmp(nla_data(nla), str, (size_t)len);
    return d;
}

/* ----------------------------------------------------------------- builders */

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
    // No room check here; nla_reserve, nla_put and the other checked builders test the tail room
    // first.
    struct nlattr *nla = (struct nlattr *)skb_put(skb, (unsigned int)nla_total_size(attrlen));

    nla->nla_type = (u16)attrtype;
    // nla_len counts header and payload but not padding; only the padding is zeroed, and the
    // payload is left for the caller to fill.
    nla->nla_len = (u16)nla_attr_size(attrlen);
    memset((char *)nla + nla->nla_len, 0, (size_t)nla_padlen(attrlen));
    return nla;
}

struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
    if (unlikely(!nla_room(skb, nla_total_size(attrlen))))
        return nullptr;
    return __nla_reserve(skb, attrtype, attrlen);
}

struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
    // An 8-aligned tail gets an empty pad attribute first, moving the next payload onto an 8-byte
    // boundary; its room is already counted by nla_total_size_64bit.
    if (nla_need_padding_for_64bit(skb))
        (void)nla_reserve(skb, padattr, 0);
    return __nla_reserve(skb, attrtype, attrlen);
}

struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
    if (unlikely(!nla_room(skb, nla_total_size_64bit(attrlen))))
        return nullptr;
    return __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
}

void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
    // Without a header the reserved area is the aligned length, all of it zeroed.
    void *start = skb_put(skb, (unsigned int)NLA_ALIGN(attrlen));

    memset(start, 0, (size_t)NLA_ALIGN(attrlen));
    return start;
}

void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
    if (unlikely(!nla_room(skb, NLA_ALIGN(attrlen))))
        return nullptr;
    return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
    struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);

    // A zero-length attribute is header and padding only; data is not read.
    if (attrlen)
        memcpy(nla_data(nla), data, (size_t)attrlen);
}

void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
    struct nlattr *nla = __nla_reserve_64bit(skb, attrtype, attrlen, padattr);

    if (attrlen)
        memcpy(nla_data(nla), data, (size_t)attrlen);
}

void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
    void *start = __nla_reserve_nohdr(skb, attrlen);

    if (attrlen)
        memcpy(start, data, (size_t)attrlen);
}

int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
    // Short tail room gives -EMSGSIZE with nothing written.
    if (unlikely(!nla_room(skb, nla_total_size(attrlen))))
        return -EMSGSIZE;
    __nla_put(skb, attrtype, attrlen, data);
    return 0;
}

int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
    if (unlikely(!nla_room(skb, nla_total_size_64bit(attrlen))))
        return -EMSGSIZE;
    __nla_put_64bit(skb, attrtype, attrlen, data, padattr);
    return 0;
}

int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
    if (unlikely(!nla_room(skb, NLA_ALIGN(attrlen))))
        return -EMSGSIZE;
    __nla_put_nohdr(skb, attrlen, data);
    return 0;
}

int nla_append(struct sk_buff *skb, int attrlen, const void *data)
{
    // Room is checked for the aligned length, but only attrlen bytes are added, with no header and
    // no padding.
    if (unlikely(!nla_room(skb, NLA_ALIGN(attrlen))))
        return -EMSGSIZE;
    if (attrlen)
        memcpy(skb_put(skb, (unsigned int)attrlen), data, (size_t)attrlen);
    return 0;
}

} // extern "C"
