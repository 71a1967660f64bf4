/*
 * Each attribute is a 4-byte header giving its length and type, followed by its payload; the next
 * attribute starts at that length rounded up to 4. Readers walk a buffer with nla_ok and nla_next,
 * which stop at the first record that does not fit. The get helpers read the payload without
 * checking its length. Writers reserve or put records into a socket buffer; the inline put helpers
 * only pass the value's address and size to nla_put or nla_put_64bit.
 */
#pragma once
// Netlink attributes: type-length-value records in host byte order, padded
// to 4 bytes, validated against per-family policy tables, parsed into tables
// indexed by type, and appended to outgoing socket buffers.  The policy row
// and the type codes are part of the module interface.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct sk_buff;

struct nlattr {
    u16 nla_len;  // header + payload, without the padding
    u16 nla_type; // bits 0-13 the type; bit 14 network byte order; bit 15 nested
};
static_assert(sizeof(struct nlattr) == 4, "the attribute header is 4 bytes on the wire");

#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
// Clears the two flag bits: a raw type of 0x8003 (nested, type 3) reads as 3.
#define NLA_TYPE_MASK ~(NLA_F_NESTED | NLA_F_NET_BYTEORDER)

#define NLA_ALIGNTO 4
// Rounds up to a multiple of 4: 5 → 8, 8 → 8, 0 → 0.
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nlattr)))

// Type codes of a policy row.
enum {
    attr_unspec = 0,
    attr_u8 = 1,
    attr_u16 = 2,
    attr_u32 = 3,
    attr_u64 = 4,
    attr_string = 5,
    attr_flag = 6,
    attr_msecs = 7,
    attr_nested = 8,
    attr_nested_compat = 9,
    attr_nul_string = 10,
    attr_binary = 11,
    attr_s8 = 12,
    attr_s16 = 13,
    attr_s32 = 14,
    attr_s64 = 15,
};
// The highest type code; nla_attr_minlen has NLA_TYPE_MAX + 1 = 16 entries, one per code.
#define NLA_TYPE_MAX attr_s64

// One row per attribute type; row 0 is never consulted.
struct nla_policy {
    u16 type;
    u16 len; // a length limit whose sense depends on the type; 0: none given
};
static_assert(sizeof(struct nla_policy) == 4, "policy rows are one word, as modules declare them");

__BEGIN_DECLS
extern const u8 nla_attr_minlen[NLA_TYPE_MAX + 1];

int nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy);
int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
              const struct nla_policy *policy);
int nla_policy_len(const struct nla_policy *policy, int n);
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
[[nodiscard]] int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
[[nodiscard]] int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_append(struct sk_buff *skb, int attrlen, const void *data);
__END_DECLS

static inline int nla_attr_size(int payload)
{
    // For a 5-byte payload, nla_attr_size gives 9 (the nla_len value), nla_total_size gives 12 and
    // nla_padlen gives 3.
    return NLA_HDRLEN + payload;
}

static inline int nla_total_size(int payload)
{
    return NLA_ALIGN(nla_attr_size(payload));
}

static inline int nla_padlen(int payload)
{
    return nla_total_size(payload) - nla_attr_size(payload);
}

static inline int nla_type(const struct nlattr *nla)
{
    return nla->nla_type & NLA_TYPE_MASK;
}

static inline void *nla_data(const struct nlattr *nla)
{
    return (char *)nla + NLA_HDRLEN;
}

static inline int nla_len(const struct nlattr *nla)
{
    // The payload length without padding; it would be negative if nla_len were under 4, which
    // nla_ok rules out.
    return nla->nla_len - NLA_HDRLEN;
}

static inline int nla_ok(const struct nlattr *nla, int remaining)
{
    // Requiring nla_len of at least 4 makes nla_next advance by at least 4 bytes, so a walk cannot
    // loop on a zero-length record; the last test keeps the record inside the buffer.
    return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}

static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
    // The final record may omit its padding: with 6 bytes left and nla_len 6, totlen is 8 and
    // remaining becomes -2, which the next nla_ok rejects.
    int totlen = NLA_ALIGN(nla->nla_len);

    *remaining -= totlen;
    return (struct nlattr *)((char *)nla + totlen);
}

// Stops at the first record that fails nla_ok; if rem is still above 0 afterwards, trailing bytes
// formed no whole attribute.
#define nla_for_each_attr(pos, head, len, rem) \
    for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))

#define nla_for_each_nested(pos, nla, rem) nla_for_each_attr(pos, (struct nlattr *)nla_data(nla), nla_len(nla), rem)

static inline int nla_parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
                                   const struct nla_policy *policy)
{
    // Parses the payload of nla as a list of attributes under the given policy.
    return nla_parse(tb, maxtype, (const struct nlattr *)nla_data(nla), nla_len(nla), policy);
}

static inline int nla_put_u8(struct sk_buff *skb, int attrtype, u8 value)
{
    // A 1-byte value takes 8 bytes in the buffer: a 4-byte header, 1 byte of payload and 3 bytes
    // of padding.
    return nla_put(skb, attrtype, sizeof(u8), &value);
}

static inline int nla_put_u16(struct sk_buff *skb, int attrtype, u16 value)
{
    return nla_put(skb, attrtype, sizeof(u16), &value);
}

static inline int nla_put_u32(struct sk_buff *skb, int attrtype, u32 value)
{
    return nla_put(skb, attrtype, sizeof(u32), &value);
}

static inline int nla_put_u64_64bit(struct sk_buff *skb, int attrtype, u64 value, int padattr)
{
    return nla_put_64bit(skb, attrtype, sizeof(u64), &value, padattr);
}

static inline int nla_put_flag(struct sk_buff *skb, int attrtype)
{
    // A flag is a header with no payload, 4 bytes in all; its presence is the value.
    return nla_put(skb, attrtype, 0, nullptr);
}

static inline u8 nla_get_u8(const struct nlattr *nla)
{
    // The get helpers read straight from the payload; the caller must know that nla_len covers the
    // value, for example 4 bytes for nla_get_u32.
    return *(u8 *)nla_data(nla);
}

static inline u16 nla_get_u16(const struct nlattr *nla)
{
    return *(u16 *)nla_data(nla);
}

static inline u32 nla_get_u32(const struct nlattr *nla)
{
    return *(u32 *)nla_data(nla);
}

static inline u64 nla_get_u64(const struct nlattr *nla)
{
    u64 tmp;
    // Copied rather than dereferenced: records are only 4-byte aligned, so the u64 may sit at an
    // address that is not a multiple of 8.
    __builtin_memcpy(&tmp, nla_data(nla), sizeof(tmp));
    return tmp;
}
