/*
 * Character classification and case mapping for the C locale only, each an inline range test on
 * the ASCII code with no lookup table. Each range test subtracts the low end as unsigned, so a
 * value below the range wraps to a huge number and one compare rejects both sides.
 */
#ifndef _CTYPE_H
#define _CTYPE_H

/* The C locale only. */
static inline int isdigit(int c) { return (unsigned)c - '0' < 10; }
static inline int islower(int c) { return (unsigned)c - 'a' < 26; }
static inline int isupper(int c) { return (unsigned)c - 'A' < 26; }
static inline int isalpha(int c) { return islower(c) || isupper(c); }
static inline int isalnum(int c) { return isalpha(c) || isdigit(c); }
static inline int isxdigit(int c)
{
    /* OR-ing 0x20 folds the upper-case hex letters onto lower case, e.g. 'C' (0x43) becomes 'c'
       (0x63), so one range test covers both. */
    return isdigit(c) || (unsigned)(c | 0x20) - 'a' < 6;
}
/* Tab through carriage return are five consecutive codes, 9 to 13. */
static inline int isspace(int c) { return c == ' ' || (unsigned)c - '\t' < 5; }
/* Accepts 0x20 through 0x7e: space plus the 94 visible characters. */
static inline int isprint(int c) { return (unsigned)c - 0x20 < 0x5f; }
static inline int iscntrl(int c) { return (unsigned)c < 0x20 || c == 0x7f; }
static inline int ispunct(int c) { return isprint(c) && !isalnum(c) && c != ' '; }
static inline int tolower(int c) { return isupper(c) ? c | 0x20 : c; }
static inline int toupper(int c) { return islower(c) ? c & ~0x20 : c; }

#endif
