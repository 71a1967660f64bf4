// The ISO 8859-1 class table behind <karvo/ctype.h>.
#include <karvo/ctype.h>

static constexpr unsigned char ctype_class(unsigned c)
{
    if (c == ' ')
        return _S | _SP;
    if (c == 0xa0)
        return _S | _SP;
    if (c >= '\t' && c <= '\r')
        return _C | _S;
    if (c < 32 || c == 127 || (c >= 0x80 && c < 0xa0))
        return _C;
    if (c >= '0' && c <= '9')
        return _D;
    if (c >= 'A' && c <= 'F')
        return _U | _X;
    if (c >= 'a' && c <= 'f')
        return _L | _X;
    if ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7))
        return _U;
    if ((c >= 'a' && c <= 'z') || (c >= 0xdf && c != 0xf7))
        return _L;
    // What is left is printable and not a letter or digit: 33-47, 58-64,
    // 91-96, 123-126, 0xa1-0xbf, 0xd7 and 0xf7.
    return _P;
}

#define C4(n) ctype_class(n), ctype_class((n) + 1), ctype_class((n) + 2), ctype_class((n) + 3)
#define C16(n) C4(n), C4((n) + 4), C4((n) + 8), C4((n) + 12)
#define C64(n) C16(n), C16((n) + 16), C16((n) + 32), C16((n) + 48)

extern "C" constinit const unsigned char _ctype[256] = { C64(0), C64(64), C64(128), C64(192) };
