// UUIDs: generation, validation and parsing of the 36-character text form.
#include <karvo/ctype.h>
#include <karvo/errno.h>
#include <karvo/hexdump.h>
#include <karvo/random.h>
#include <karvo/uuid.h>

extern "C" void generate_random_uuid(unsigned char uuid[16])
{
    get_random_bytes(uuid, 16);
    // Version 4 (random) and the variant of RFC 4122.
    uuid[6] = (uuid[6] & 0x0f) | 0x40;
    uuid[8] = (uuid[8] & 0x3f) | 0x80;
}

static void uuid_gen_common(u8 b[16])
{
    prandom_bytes(b, 16);
    b[8] = (b[8] & 0x3f) | 0x80;
}

extern "C" void uuid_le_gen(uuid_le *lu)
{
    uuid_gen_common(lu->b);
    // The version lives in the high byte of the third field, stored
    // little-endian: byte 7.
    lu->b[7] = (lu->b[7] & 0x0f) | 0x40;
}

extern "C" void uuid_be_gen(uuid_be *bu)
{
    uuid_gen_common(bu->b);
    bu->b[6] = (bu->b[6] & 0x0f) | 0x40;
}

extern "C" bool uuid_is_valid(const char *uuid)
{
    for (unsigned int i = 0; i < UUID_STRING_LEN; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (uuid[i] != '-')
                return false;
        } else if (!isxdigit(uuid[i])) {
            return false;
        }
    }
    return true;
}

// Byte i of the text (in text order) starts at text_pos[i]; it is stored at
// index[i] of the binary form.
static int uuid_to_bin(const char *uuid, u8 b[16], const u8 index[16])
{
    static constexpr u8 text_pos[16] = { 0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34 };

    if (!uuid_is_valid(uuid))
        return -EINVAL;
    for (unsigned int i = 0; i < 16; i++) {
        int hi = hex_to_bin(uuid[text_pos[i]]);
        int lo = hex_to_bin(uuid[text_pos[i] + 1]);
        b[index[i]] = (u8)((hi << 4) | lo);
    }
    return 0;
}

extern "C" int uuid_le_to_bin(const char *uuid, uuid_le *u)
{
    return uuid_to_bin(uuid, u->b, uuid_le_index);
}

extern "C" int uuid_be_to_bin(const char *uuid, uuid_be *u)
{
    return uuid_to_bin(uuid, u->b, uuid_be_index);
}
