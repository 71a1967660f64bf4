// The OID registry.  Its tables are built by the compiler from the dotted
// identifiers below: encoding, offsets and the sorted search index.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/oid_registry.h>

namespace {

// In enum OID order.
constexpr const char *oid_text[OID__NR] = {
    "1.2.840.10030.4.3", "1.2.840.10040.4.1", "1.2.840.10045.4.1", "1.2.840.10045.2.1",
    "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.2", "1.2.840.113549.1.1.3",
    "1.2.840.113549.1.1.4", "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.11",
    "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13", "1.2.840.113549.1.1.14",
    "1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2", "1.2.840.113549.1.9.1",
    "1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4", "1.2.840.113549.1.9.5",
    "1.2.840.113549.1.9.15", "1.2.840.113549.1.9.16.2.11", "1.2.840.113549.2.2",
    "1.2.840.113549.2.4", "1.2.840.113549.2.5", "1.3.6.1.4.1.311.2.1.4",
    "1.3.6.1.4.1.311.2.1.11", "1.3.6.1.4.1.311.2.1.12", "1.3.6.1.4.1.311.2.1.15",
    "1.3.6.1.4.1.311.2.1.21", "1.3.6.1.4.1.311.16.4", "1.3.6.1.5.5.7.1.1", "1.3.14.3.2.26",
    "2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.2", "2.16.840.1.101.3.4.2.3",
    "2.16.840.1.101.3.4.2.4", "2.5.4.3", "2.5.4.4", "2.5.4.6", "2.5.4.7", "2.5.4.8",
    "2.5.4.10", "2.5.4.11", "2.5.4.12", "2.5.4.13", "2.5.4.41", "2.5.4.42", "2.5.4.43",
    "2.5.4.44", "2.5.29.14", "2.5.29.15", "2.5.29.17", "2.5.29.18", "2.5.29.19",
    "2.5.29.31", "2.5.29.32", "2.5.29.35", "2.5.29.37",
};

constexpr unsigned int data_capacity = 512;

struct registry {
    unsigned char data[data_capacity];
    unsigned short index[OID__NR + 1];
    struct oid_search_index search[OID__NR];
};

// BER: the first two arcs share one byte (40 x first + second); every later
// arc is base 128, most significant group first, the high bit set on all
// groups but the last.
constexpr unsigned int encode(const char *s, unsigned char *out)
{
    u32 arcs[16] = {};
    unsigned int n = 0;
    for (; *s; s++) {
        if (*s == '.')
            n++;
        else
            arcs[n] = arcs[n] * 10 + (u32)(*s - '0');
    }
    n++;

    unsigned int len = 0;
    out[len++] = (unsigned char)(arcs[0] * 40 + arcs[1]);
    for (unsigned int i = 2; i < n; i++) {
        unsigned int groups = 1;
        for (u32 v = arcs[i] >> 7; v; v >>= 7)
            groups++;
        for (unsigned int g = groups; g-- > 0;)
            out[len++] = (unsigned char)(((arcs[i] >> (7 * g)) & 0x7f) | (g ? 0x80 : 0));
    }
    return len;
}

constexpr unsigned char oid_hash(const unsigned char *octets, size_t datasize)
{
    unsigned int hash = (unsigned int)datasize - 1;
    for (size_t i = 0; i < datasize; i++)
        hash += octets[i] * 33;
    hash = (hash >> 24) ^ (hash >> 16) ^ (hash >> 8) ^ hash;
    return (unsigned char)hash;
}

// The search order: hash, then length, then the bytes from the last one.
// Negative, zero or positive as OID a sorts before, with or after the
// encoding (p, len) of hash h.
constexpr int search_cmp(const unsigned char *data, const unsigned short *index, unsigned int a,
                         unsigned char h, const unsigned char *p, size_t len)
{
    const unsigned char *pa = data + index[a];
    size_t la = index[a + 1] - index[a];
    unsigned char ha = oid_hash(pa, la);
    if (ha != h)
        return ha < h ? -1 : 1;
    if (la != len)
        return la < len ? -1 : 1;
    while (la > 0) {
        la--;
        if (pa[la] != p[la])
            return pa[la] < p[la] ? -1 : 1;
    }
    return 0;
}

constexpr registry build()
{
    registry r = {};
    unsigned int off = 0;
    for (unsigned int i = 0; i < OID__NR; i++) {
        r.index[i] = (unsigned short)off;
        off += encode(oid_text[i], r.data + off);
    }
    r.index[OID__NR] = (unsigned short)off;

    // Insertion sort of the search index.
    for (unsigned int i = 0; i < OID__NR; i++) {
        unsigned int j = i;
        const unsigned char *p = r.data + r.index[i];
        size_t len = r.index[i + 1] - r.index[i];
        unsigned char h = oid_hash(p, len);
        while (j > 0 && search_cmp(r.data, r.index, r.search[j - 1].oid, h, p, len) > 0) {
            r.search[j] = r.search[j - 1];
            j--;
        }
        r.search[j] = { h, (u8)i };
    }
    return r;
}

constexpr registry reg = build();

} // namespace

// The tables proper, spelt out element by element from the built registry.
#define E1(t, n) reg.t[n]
#define E2(t, n) E1(t, n), E1(t, n + 1)
#define E4(t, n) E2(t, n), E2(t, n + 2)
#define E8(t, n) E4(t, n), E4(t, n + 4)
#define E16(t, n) E8(t, n), E8(t, n + 8)
#define E32(t, n) E16(t, n), E16(t, n + 16)
#define E64(t, n) E32(t, n), E32(t, n + 32)
#define E128(t, n) E64(t, n), E64(t, n + 64)
#define E256(t, n) E128(t, n), E128(t, n + 128)

static_assert(reg.index[OID__NR] == 381, "the expansion below covers 381 encoded bytes");

extern "C" constexpr unsigned char oid_data[381] = {
    E256(data, 0), E64(data, 256), E32(data, 320), E16(data, 352), E8(data, 368), E4(data, 376),
    E1(data, 380),
};
extern "C" constexpr unsigned short oid_index[OID__NR + 1] = {
    E32(index, 0), E16(index, 32), E8(index, 48), E2(index, 56), E1(index, 58),
};
extern "C" constexpr struct oid_search_index oid_search_table[OID__NR] = {
    E32(search, 0), E16(search, 32), E8(search, 48), E2(search, 56),
};

extern "C" enum OID look_up_OID(const void *data, size_t datasize)
{
    const unsigned char *octets = (const unsigned char *)data;
    unsigned char hash = oid_hash(octets, datasize);
    unsigned int lo = 0, hi = OID__NR;

    while (lo < hi) {
        unsigned int mid = (lo + hi) / 2;
        int c = search_cmp(oid_data, oid_index, oid_search_table[mid].oid, hash, octets, datasize);
        if (c > 0)
            hi = mid;
        else if (c < 0)
            lo = mid + 1;
        else
            return (enum OID)oid_search_table[mid].oid;
    }
    return OID__NR;
}
