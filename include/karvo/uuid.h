#pragma once
#include <karvo/compiler.h>
#include <karvo/types.h>

#define UUID_SIZE 16
#define UUID_STRING_LEN 36

__BEGIN_DECLS
// Text position order of the bytes: big-endian in order, little-endian with
// the first three fields reversed (3 2 1 0 5 4 7 6 8..15).
extern const u8 uuid_be_index[16];
extern const u8 uuid_le_index[16];
__END_DECLS
