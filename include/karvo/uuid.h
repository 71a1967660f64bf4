#pragma once
#include <karvo/compiler.h>
#include <karvo/types.h>

#define UUID_SIZE 16
#define UUID_STRING_LEN 36

// Binary UUIDs.  Big-endian order stores the bytes in text order; the
// little-endian order reverses the bytes within each of the first three fields.
typedef struct {
    u8 b[UUID_SIZE];
} uuid_be;
typedef struct {
    u8 b[UUID_SIZE];
} uuid_le;

__BEGIN_DECLS
// Text position order of the bytes: big-endian in order, little-endian with
// the first three fields reversed (3 2 1 0 5 4 7 6 8..15).
extern const u8 uuid_be_index[16];
extern const u8 uuid_le_index[16];

// Version 4 UUIDs: from the strong random generator, and from the fast
// pseudo-random one in either byte order.
void generate_random_uuid(unsigned char uuid[16]);
void uuid_be_gen(uuid_be *u);
void uuid_le_gen(uuid_le *u);

// True for the 36-character text form: hex digits with "-" at 8, 13, 18
// and 23 (anything after it is not looked at).
bool uuid_is_valid(const char *uuid);
// 0, or -EINVAL for text that is not a UUID.
int uuid_be_to_bin(const char *uuid, uuid_be *u);
int uuid_le_to_bin(const char *uuid, uuid_le *u);
__END_DECLS
