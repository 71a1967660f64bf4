#pragma once
// Character classes of ISO 8859-1 from the table _ctype: one byte of class
// bits per character.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define _U 0x01  // upper-case letter
#define _L 0x02  // lower-case letter
#define _D 0x04  // decimal digit
#define _C 0x08  // control character
#define _P 0x10  // punctuation
#define _S 0x20  // white space
#define _X 0x40  // hexadecimal letter
#define _SP 0x80 // hard blank (space, no-break space)

__BEGIN_DECLS
extern const unsigned char _ctype[256];
__END_DECLS

static inline unsigned char __ismask(int c) { return _ctype[(unsigned char)c]; }

static inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
static inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
static inline bool iscntrl(int c) { return __ismask(c) & _C; }
static inline bool isdigit(int c) { return (unsigned)(c - '0') < 10; }
static inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
static inline bool islower(int c) { return __ismask(c) & _L; }
static inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
static inline bool ispunct(int c) { return __ismask(c) & _P; }
static inline bool isspace(int c) { return __ismask(c) & _S; }
static inline bool isupper(int c) { return __ismask(c) & _U; }
static inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
static inline bool isascii(int c) { return (unsigned char)c <= 0x7f; }
static inline bool isodigit(int c) { return c >= '0' && c <= '7'; }
static inline unsigned char toascii(int c) { return (unsigned char)c & 0x7f; }

// Letters of both halves convert by 32.  The two Latin-1 lower-case letters
// without an upper-case partner (sharp s and y with diaeresis) stay as they are.
static inline unsigned char tolower(int c)
{
    unsigned char ch = (unsigned char)c;
    return isupper(ch) ? ch + 32 : ch;
}

static inline unsigned char toupper(int c)
{
    unsigned char ch = (unsigned char)c;
    return islower(ch) && isupper(ch - 32) ? ch - 32 : ch;
}

// ASCII-only lower-casing for letters already known to be letters (or digits).
static inline char _tolower(char c) { return c | 0x20; }
