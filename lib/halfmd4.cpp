// Half MD4: MD4's three rounds over eight input words instead of sixteen,
// used to hash directory names.
#include <karvo/cryptohash.h>

// F takes each bit from y where x has a 1 and from z where x has a 0. This form uses one operation
// fewer than (x & y) | (~x & z).
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// G is the bitwise majority of x, y and z. The plus acts as an OR, because x & y and (x ^ y) & z
// never share a set bit.
#define G(x, y, z) (((x) & (y)) + (((x) ^ (y)) & (z)))
#define H(x, y, z) ((x) ^ (y) ^ (z))

// The comma operator keeps each round a single expression. It adds f and the input word into a,
// then rotates a left by s.
#define ROUND(f, a, b, c, d, x, s) (a += f(b, c, d) + (x), a = __builtin_rotateleft32(a, s))

#define K1 0u
#define K2 0x5A827999u
#define K3 0x6ED9EBA1u

extern "C" __u32 half_md4_transform(__u32 buf[4], __u32 const in[8])
{
    u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

    ROUND(F, a, b, c, d, in[0] + K1, 3);
    ROUND(F, d, a, b, c, in[1] + K1, 7);
    ROUND(F, c, d, a, b, in[2] + K1, 11);
    ROUND(F, b, c, d, a, in[3] + K1, 19);
    ROUND(F, a, b, c, d, in[4] + K1, 3);
    ROUND(F, d, a, b, c, in[5] + K1, 7);
    ROUND(F, c, d, a, b, in[6] + K1, 11);
    ROUND(F, b, c, d, a, in[7] + K1, 19);

    // The second round reads the odd input words first, then the even ones.
    ROUND(G, a, b, c, d, in[1] + K2, 3);
    ROUND(G, d, a, b, c, in[3] + K2, 5);
    ROUND(G, c, d, a, b, in[5] + K2, 9);
    ROUND(G, b, c, d, a, in[7] + K2, 13);
    ROUND(G, a, b, c, d, in[0] + K2, 3);
    ROUND(G, d, a, b, c, in[2] + K2, 5);
    ROUND(G, c, d, a, b, in[4] + K2, 9);
    ROUND(G, b, c, d, a, in[6] + K2, 13);

    // The third round reads the words in the order 3, 7, 2, 6, 1, 5, 0, 4.
    ROUND(H, a, b, c, d, in[3] + K3, 3);
    ROUND(H, d, a, b, c, in[7] + K3, 9);
    ROUND(H, c, d, a, b, in[2] + K3, 11);
    ROUND(H, b, c, d, a, in[6] + K3, 15);
    ROUND(H, a, b, c, d, in[1] + K3, 3);
    ROUND(H, d, a, b, c, in[5] + K3, 9);
    ROUND(H, c, d, a, b, in[0] + K3, 11);
    ROUND(H, b, c, d, a, in[4] + K3, 15);

    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;

    // The whole new state stays in buf for the next call, but only the updated second word is
    // returned.
    return buf[1];
}
