#pragma once
// Bare compression functions of SHA-1, MD5 and a reduced MD4: no padding,
// no length encoding, no buffering.  Callers feed whole blocks and keep the
// chaining state themselves.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define SHA_DIGEST_WORDS 5
#define SHA_MESSAGE_BYTES 64
#define SHA_WORKSPACE_WORDS 16

#define MD5_DIGEST_WORDS 4
#define MD5_MESSAGE_BYTES 64

__BEGIN_DECLS
// The five initial hash values of SHA-1.
void sha_init(__u32 *digest);
// One SHA-1 compression of the 64 bytes at `data` (any alignment).  `work`
// holds the message schedule and is left with message-dependent values:
// callers that care clear it.
void sha_transform(__u32 *digest, const char *data, __u32 *work);

// One MD5 compression of 16 words into the 4 hash words.
void md5_transform(__u32 *hash, __u32 const *in);

// Three eight-step rounds of MD4 over 8 words into 4; returns the new buf[1].
__u32 half_md4_transform(__u32 buf[4], __u32 const in[8]);
__END_DECLS
