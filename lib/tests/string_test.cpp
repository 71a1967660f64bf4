// String and memory routines: the bounded copies' truncation contracts, the
// overlap rules of memmove, the word paths against byte-wise references.
#include <karvo/ctype.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/ktest.h>
#include <karvo/string.h>

// Buffers aligned to 8 so a test can place operands at chosen misalignments.
struct alignas(8) buf64 {
    // Room for the largest offset, 2, plus the 24 bytes checked after each copy.
    char b[64];
};

// Fills byte by byte without calling memset, so buffer setup stays independent of the memset under
// test.
static void fill(void *p, u8 v, size_t n)
{
    for (size_t i = 0; i < n; i++)
        ((u8 *)p)[i] = v;
}

// Checks every case at every pair of offsets: the return value, the copied text, and that bytes
// from count up are left alone.
static void strscpy_truncates_and_terminates(struct ktest *t)
{
    static const struct {
        const char *src;
        size_t count;
        ssize_t ret;
        const char *dst;
    } cases[] = {
        { "hello", 5, -E2BIG, "hell" },
        { "hi", 5, 2, "hi" },
        { "", 1, 0, "" },
        { "abcd", 4, -E2BIG, "abc" },
        { "abcd", 5, 4, "abcd" },
        { "abcdefgh", 8, -E2BIG, "abcdefg" },
        { "abcdefgh", 9, 8, "abcdefgh" },
        { "abcdefghijk", 20, 11, "abcdefghijk" },
        { "x", 1, -E2BIG, "" },
    };

    // Offsets 0/0 take the word path, the others the byte path only.
    static const int offs[][2] = { { 0, 0 }, { 1, 0 }, { 0, 3 }, { 2, 2 } };
    // Worked: with count 5, "hello" needs 6 bytes with its NUL, so "hell" and a NUL are stored and
    // -E2BIG is returned.
    for (const auto &c : cases) {
        for (const auto &o : offs) {
            buf64 src, dst;
            // Different fill patterns for source (0x55) and destination (0xaa) make a stray byte
            // show up in either check.
            fill(src.b, 0x55, sizeof(src.b));
            // The string starts at offset o[1] of the source.
            strcpy(src.b + o[1], c.src);
            fill(dst.b, 0xaa, sizeof(dst.b));
            char *d = dst.b + o[0];
            // The return is the length copied, or -E2BIG when the string plus its NUL does not fit
            // in count.
            KTEST_EXPECT_EQ(t, strscpy(d, src.b + o[1], c.count), c.ret);
            KTEST_EXPECT_STREQ(t, d, c.dst);
            // Nothing at or beyond count is touched.
            for (size_t i = c.count; i < 24; i++)
                KTEST_EXPECT_EQ(t, (u8)d[i], 0xaa);
        }
    }

    // A count of 0 writes nothing at all.
    char one = 'Q';
    KTEST_EXPECT_EQ(t, strscpy(&one, "abc", 0), -E2BIG);
    KTEST_EXPECT_EQ(t, one, 'Q');
}

static void strscpy_word_path_zeroes_after_nul(struct ktest *t)
{
    // The word that holds the NUL is written whole: the bytes after the NUL
    // within it are zeros, never bytes of the source's tail.
    buf64 src, dst;
    fill(src.b, 'z', sizeof(src.b));
    // Source holds "abcdef", a NUL, then 'z's, so a word copy that carried tail bytes would put
    // 'z' at dst[7].
    memcpy(src.b, "abcdef\0zz", 9);
    fill(dst.b, 0xaa, sizeof(dst.b));
    // Length 6; bytes 6 and 7 close the first 8-byte word and must be zero, while byte 8 begins
    // the next word and must stay 0xaa.
    KTEST_EXPECT_EQ(t, strscpy(dst.b, src.b, 32), 6);
    KTEST_EXPECT_EQ(t, dst.b[6], '\0');
    KTEST_EXPECT_EQ(t, dst.b[7], '\0');
    KTEST_EXPECT_EQ(t, (u8)dst.b[8], 0xaa);
}

// strlcpy and strlcat return the length of the string they tried to build, while the buffer gets
// what fits plus a NUL.
static void strlcpy_and_strlcat_report_full_length(struct ktest *t)
{
    char b[8];

    fill(b, 0xaa, sizeof(b));
    // Size 3 stores "he" and a NUL; the return 5 is strlen("hello").
    KTEST_EXPECT_EQ(t, strlcpy(b, "hello", 3), 5u);
    KTEST_EXPECT_STREQ(t, b, "he");
    KTEST_EXPECT_EQ(t, (u8)b[3], 0xaa);

    fill(b, 0xaa, sizeof(b));
    // Size 0 writes nothing and still returns 5.
    KTEST_EXPECT_EQ(t, strlcpy(b, "hello", 0), 5u);
    KTEST_EXPECT_EQ(t, (u8)b[0], 0xaa);

    KTEST_EXPECT_EQ(t, strlcpy(b, "hello", sizeof(b)), 5u);
    KTEST_EXPECT_STREQ(t, b, "hello");

    // Appending: the result is what the full string would have needed.
    KTEST_EXPECT_EQ(t, strlcat(b, "world", sizeof(b)), 10u);
    // "hello" plus "world" is 10 characters; an 8-byte buffer holds 7 of them and the NUL.
    KTEST_EXPECT_STREQ(t, b, "hellowo");
    strcpy(b, "ab");
    KTEST_EXPECT_EQ(t, strlcat(b, "cd", sizeof(b)), 4u);
    KTEST_EXPECT_STREQ(t, b, "abcd");
    // A destination one short of full takes nothing more.
    strcpy(b, "abcdefg");
    // 7 + 3 = 10 is returned, and the one byte left already holds the NUL.
    KTEST_EXPECT_EQ(t, strlcat(b, "xyz", sizeof(b)), 10u);
    KTEST_EXPECT_STREQ(t, b, "abcdefg");
}

// strncat appends at most n bytes and then a NUL; strncpy pads with NULs up to n and adds none
// when the source is longer.
static void strncat_and_strncpy_bounds(struct ktest *t)
{
    char b[16];

    strcpy(b, "ab");
    // n 0 appends nothing.
    strncat(b, "cdef", 0);
    KTEST_EXPECT_STREQ(t, b, "ab");
    strncat(b, "cdef", 2);
    KTEST_EXPECT_STREQ(t, b, "abcd");
    // An n larger than the source appends all of it.
    strncat(b, "xy", 10);
    KTEST_EXPECT_STREQ(t, b, "abcdxy");

    fill(b, 0xaa, sizeof(b));
    strncpy(b, "abc", 6);
    // Copies 3 bytes and pads with 3 NULs up to n 6, leaving byte 6 untouched.
    KTEST_EXPECT_MEMEQ(t, b, "abc\0\0\0", 6);
    KTEST_EXPECT_EQ(t, (u8)b[6], 0xaa);
    strncpy(b, "abcdefgh", 4);
    // Source longer than n: exactly 4 bytes copied and no NUL added; bytes 4 and 5 are still the
    // pads of the previous call.
    KTEST_EXPECT_MEMEQ(t, b, "abcd\0\0", 6);
}

// memmove against a reference that goes through a separate buffer, for every
// overlap distance in both directions and several alignments.
static void memmove_handles_overlap(struct ktest *t)
{
    // len up to 20 with from and to below 12 keeps every move inside the 40-byte area: 11 + 20 =
    // 31.
    for (int len = 0; len <= 20; len++) {
        for (int from = 0; from < 12; from++) {
            for (int to = 0; to < 12; to++) {
                u8 area[40], want[40], tmp[40];
                for (int i = 0; i < 40; i++)
                    area[i] = want[i] = (u8)(i * 7 + 1);
                // Going through tmp gives what memmove must produce however the two ranges
                // overlap.
                for (int i = 0; i < len; i++)
                    tmp[i] = want[from + i];
                for (int i = 0; i < len; i++)
                    want[to + i] = tmp[i];
                // memmove must also return its destination.
                KTEST_EXPECT_TRUE(t, memmove(area + to, area + from, len) == area + to);
                if (memcmp(area, want, sizeof(area))) {
                    KTEST_FAIL(t, "memmove result differs");
                    ktest_log_s64(t, len);
                    ktest_log_str(t, " ");
                    ktest_log_s64(t, from);
                    ktest_log_str(t, " ");
                    ktest_log_s64(t, to);
                    return;
                }
            }
        }
    }
}

// Every length 0..19 at destination and source offsets 0..3, checked against the expected pattern
// over the whole buffer.
static void memcpy_and_memset_cover_every_alignment(struct ktest *t)
{
    for (int len = 0; len <= 19; len++) {
        for (int off = 0; off < 4; off++) {
            for (int soff = 0; soff < 4; soff++) {
                buf64 d, s;
                for (int i = 0; i < 64; i++) {
                    s.b[i] = (char)(i + 100);
                    d.b[i] = (char)0xee;
                }
                memcpy(d.b + off, s.b + soff, len);
                for (int i = 0; i < 64; i++) {
                    // Worked: off 1, soff 2, i 1 expects source byte 2, whose value is 102.
                    u8 want = (i >= off && i < off + len) ? (u8)(i - off + soff + 100) : 0xee;
                    if ((u8)d.b[i] != want) {
                        KTEST_FAIL(t, "memcpy wrote the wrong byte");
                        return;
                    }
                }
            }
            buf64 d;
            fill(d.b, 0xee, sizeof(d.b));
            // 0x1c0 + len passes an int above 255; memset stores only its low byte, 0xc0 + len.
            KTEST_EXPECT_TRUE(t, memset(d.b + off, 0x1c0 + len, len) == d.b + off);
            for (int i = 0; i < 64; i++) {
                u8 want = (i >= off && i < off + len) ? (u8)(0xc0 + len) : 0xee;
                if ((u8)d.b[i] != want) {
                    KTEST_FAIL(t, "memset wrote the wrong byte");
                    return;
                }
            }
        }
    }
}

// Bytes compare as unsigned: 0x80 is above 0x01, and 0xe9 above 'e'.
static void comparisons_use_unsigned_bytes(struct ktest *t)
{
    KTEST_EXPECT_GT(t, memcmp("\x80", "\x01", 1), 0);
    KTEST_EXPECT_EQ(t, memcmp("abc", "abd", 0), 0);
    // At the first difference the result is the byte difference, 'c' - 'd' = -1.
    KTEST_EXPECT_EQ(t, memcmp("abc", "abd", 3), 'c' - 'd');
    KTEST_EXPECT_GT(t, strcmp("\xe9", "e"), 0);
    KTEST_EXPECT_EQ(t, strcmp("abc", "abc"), 0);
    // "ab" ends first, and its NUL compares below 'c'.
    KTEST_EXPECT_LT(t, strcmp("ab", "abc"), 0);
    KTEST_EXPECT_EQ(t, strncmp("abcx", "abcy", 3), 0);
    KTEST_EXPECT_LT(t, strncmp("abcx", "abcy", 4), 0);
    KTEST_EXPECT_EQ(t, strncmp("ab", "ab", 10), 0);
}

static void case_insensitive_comparisons(struct ktest *t)
{
    KTEST_EXPECT_EQ(t, strcasecmp("HeLLo", "hello"), 0);
    // Latin-1 letters fold too: E with acute accent, upper and lower.
    KTEST_EXPECT_EQ(t, strcasecmp("\xc9t\xc9", "\xe9T\xe9"), 0);
    // Multiplication and division signs are not letters.
    KTEST_EXPECT_NE(t, strcasecmp("\xd7", "\xf7"), 0);
    // Bytes are folded to lower case before subtracting: 'D' counts as 'd'.
    KTEST_EXPECT_EQ(t, strcasecmp("abc", "abD"), 'c' - 'd');
    KTEST_EXPECT_EQ(t, strncasecmp("ABCx", "abcy", 3), 0);
    // n 0 compares nothing.
    KTEST_EXPECT_EQ(t, strncasecmp("a", "b", 0), 0);
    // At a NUL in either string the raw byte difference is returned.
    KTEST_EXPECT_EQ(t, strncasecmp("AB", "A", 5), 'B');
    // Letters are folded before subtracting, so 'x' - 'y' though the second string holds 'Y'.
    KTEST_EXPECT_EQ(t, strncasecmp("Ax", "aY", 5), 'x' - 'y');
}

static void character_classes_follow_latin1(struct ktest *t)
{
    // 0xa0 counts as space here; 0x85 and NUL do not.
    KTEST_EXPECT_TRUE(t, isspace(' ') && isspace('\t') && isspace('\v') && isspace(0xa0));
    KTEST_EXPECT_FALSE(t, isspace(0x85) || isspace('\0'));
    // 0xd7 lies between the upper-case letters 0xc0 and 0xde but is not one.
    KTEST_EXPECT_TRUE(t, isupper(0xc0) && isupper(0xde) && !isupper(0xd7));
    // 0xdf and 0xff are lower-case letters; 0xf7 between them is not.
    KTEST_EXPECT_TRUE(t, islower(0xdf) && islower(0xff) && !islower(0xf7));
    KTEST_EXPECT_TRUE(t, ispunct(0xa1) && ispunct(0xbf) && ispunct(0xd7) && ispunct('~'));
    KTEST_EXPECT_TRUE(t, iscntrl(127) && iscntrl(31) && iscntrl(0x9f) && !iscntrl(' '));
    KTEST_EXPECT_TRUE(t, isxdigit('F') && isxdigit('a') && !isxdigit('g') && isxdigit('7'));
    KTEST_EXPECT_TRUE(t, isprint(' ') && isprint(0xa0) && !isprint('\n'));
    KTEST_EXPECT_FALSE(t, isgraph(' '));
    KTEST_EXPECT_EQ(t, tolower(0xc9), 0xe9);
    KTEST_EXPECT_EQ(t, toupper(0xe9), 0xc9);
    KTEST_EXPECT_EQ(t, tolower('Z'), 'z');
    // Case conversion never maps a letter onto a non-letter.
    for (int c = 0; c < 256; c++) {
        // Letters convert to letters, and tolower gives the same byte or one 32 above, as 0xc9 to
        // 0xe9; other bytes map to themselves.
        if (isalpha(c)) {
            KTEST_EXPECT_TRUE(t, isalpha(toupper(c)) && isalpha(tolower(c)));
            KTEST_EXPECT_TRUE(t, tolower(c) == c || tolower(c) == c + 32);
        } else {
            KTEST_EXPECT_EQ(t, toupper(c), c);
            KTEST_EXPECT_EQ(t, tolower(c), c);
        }
    }
}

// sysfs_streq ignores one trailing newline on either side, but not two and no other whitespace.
static void sysfs_streq_takes_one_newline(struct ktest *t)
{
    static const struct {
        const char *a, *b;
        bool eq;
    } cases[] = {
        { "on\n", "on", true },   { "on", "on\n", true },  { "on\n\n", "on", false },
        { "on", "on\n\n", false }, { "on\n", "on\n", true }, { "", "\n", true },
        { "o", "on", false },     { "on", "of", false },   { "on ", "on", false },
    };
    for (const auto &c : cases)
        KTEST_EXPECT_EQ(t, sysfs_streq(c.a, c.b), c.eq);
}

// strim cuts trailing whitespace in place and returns a pointer past the leading whitespace.
static void trimming_and_spaces(struct ktest *t)
{
    char blanks[] = " \t \t ";
    char *r = strim(blanks);
    KTEST_EXPECT_STREQ(t, r, "");
    // With only blanks the result is empty but still points inside the buffer.
    KTEST_EXPECT_TRUE(t, r >= blanks && r < blanks + sizeof(blanks));

    char s[] = "\t  mid dle \n ";
    r = strim(s);
    KTEST_EXPECT_STREQ(t, r, "mid dle");
    // Three leading whitespace bytes, a tab and two spaces, so the result starts at s + 3.
    KTEST_EXPECT_TRUE(t, r == s + 3);

    char e[] = "";
    KTEST_EXPECT_TRUE(t, strim(e) == e);
    KTEST_EXPECT_STREQ(t, skip_spaces("  \nx "), "x ");

    char rep[] = "a/b/c";
    char *end = strreplace(rep, '/', '.');
    KTEST_EXPECT_STREQ(t, rep, "a.b.c");
    // strreplace returns a pointer to the terminating NUL, rep + 5.
    KTEST_EXPECT_TRUE(t, end == rep + 5);
}

static void character_searches(struct ktest *t)
{
    const char *s = "abcabc";
    KTEST_EXPECT_TRUE(t, strchr(s, 'b') == s + 1);
    // Searching for '\0' finds the terminator.
    KTEST_EXPECT_TRUE(t, strchr(s, '\0') == s + 6);
    KTEST_EXPECT_NULL(t, strchr(s, 'z'));
    KTEST_EXPECT_TRUE(t, strrchr(s, 'b') == s + 4);
    KTEST_EXPECT_TRUE(t, strrchr(s, '\0') == s + 6);
    KTEST_EXPECT_NULL(t, strrchr(s, 'z'));
    KTEST_EXPECT_TRUE(t, strchrnul(s, 'c') == s + 2);
    KTEST_EXPECT_TRUE(t, strchrnul(s, 'z') == s + 6);
    // strnchr looks only at the first n bytes: 'c' at index 2 is past n 2.
    KTEST_EXPECT_NULL(t, strnchr("abc", 2, 'c'));
    KTEST_EXPECT_TRUE(t, strnchr(s, 3, 'c') == s + 2);
    // An n past the end still does not match the terminator.
    KTEST_EXPECT_NULL(t, strnchr(s, 10, '\0'));
    KTEST_EXPECT_EQ(t, strspn("aabxa", "ab"), 3u);
    // An empty accept set spans nothing; an empty reject set spans the whole string.
    KTEST_EXPECT_EQ(t, strspn("abc", ""), 0u);
    KTEST_EXPECT_EQ(t, strcspn("abc,d", ",;"), 3u);
    KTEST_EXPECT_EQ(t, strcspn("abc", ""), 3u);
    KTEST_EXPECT_TRUE(t, strpbrk(s, "xc") == s + 2);
    KTEST_EXPECT_NULL(t, strpbrk(s, "xyz"));

    u8 m[5] = { 1, 2, 3, 2, 1 };
    KTEST_EXPECT_TRUE(t, memchr(m, 2, 5) == m + 1);
    KTEST_EXPECT_NULL(t, memchr(m, 9, 5));
    // memscan returns the end, m + 5, when the byte is absent, where memchr returns null.
    KTEST_EXPECT_TRUE(t, memscan(m, 3, 5) == m + 2);
    KTEST_EXPECT_TRUE(t, memscan(m, 9, 5) == m + 5);
}

static void substring_searches(struct ktest *t)
{
    const char *s = "hello world";
    // An empty needle matches at the start.
    KTEST_EXPECT_TRUE(t, strstr(s, "") == s);
    KTEST_EXPECT_TRUE(t, strstr(s, "o w") == s + 4);
    KTEST_EXPECT_TRUE(t, strstr(s, "world") == s + 6);
    KTEST_EXPECT_NULL(t, strstr(s, "worlds"));
    KTEST_EXPECT_NULL(t, strstr("ab", "abc"));

    // strnstr: the match must lie wholly within the first n bytes.
    KTEST_EXPECT_TRUE(t, strnstr(s, "world", 11) == s + 6);
    // n 10 ends before 'd' at index 10, so "world" does not fit.
    KTEST_EXPECT_NULL(t, strnstr(s, "world", 10));
    // An empty needle matches even with n 0.
    KTEST_EXPECT_TRUE(t, strnstr(s, "", 0) == s);
    // NULs inside the first n bytes are compared as ordinary bytes.
    static const char withnul[] = "ab\0cd";
    // withnul is 6 bytes; "cd" at index 3 is found past the NUL at index 2.
    KTEST_EXPECT_TRUE(t, strnstr(withnul, "cd", 5) == withnul + 3);
}

// Each call returns the next token and overwrites its delimiter with a NUL; adjacent delimiters
// give an empty token.
static void strsep_splits_in_place(struct ktest *t)
{
    char s[] = "a,b;;c";
    char *p = s;
    const char *want[] = { "a", "b", "", "c" };
    for (const char *w : want) {
        char *tok = strsep(&p, ",;");
        KTEST_ASSERT_NOT_NULL(t, tok);
        KTEST_EXPECT_STREQ(t, tok, w);
    }
    // After the last token p becomes null, and a further call with null p returns null.
    KTEST_EXPECT_NULL(t, p);
    KTEST_EXPECT_NULL(t, strsep(&p, ","));
}

// memchr_inv returns the first byte that differs from the given value, or null when all len bytes
// match.
static void memchr_inv_finds_first_difference(struct ktest *t)
{
    alignas(8) u8 area[112];

    fill(area, 0, sizeof(area));
    KTEST_EXPECT_NULL(t, memchr_inv(area, 0, 100));
    area[73] = 1;
    KTEST_EXPECT_TRUE(t, memchr_inv(area, 0, 100) == area + 73);
    // Length 73 ends just before the set byte.
    KTEST_EXPECT_NULL(t, memchr_inv(area, 0, 73));
    // With value 1 the very first zero byte differs.
    KTEST_EXPECT_TRUE(t, memchr_inv(area, 1, 100) == area);

    // Every start alignment, length and position against a byte loop.
    for (int start = 0; start < 8; start++) {
        for (int len = 0; len <= 40; len++) {
            // pos -1 is the all-equal case, where null is expected.
            for (int pos = -1; pos < len; pos++) {
                // The 112-byte area fits the widest case, start 7 plus len 40.
                fill(area, 0x5a, sizeof(area));
                if (pos >= 0)
                    area[start + pos] = 0x5b;
                void *want = pos >= 0 ? area + start + pos : nullptr;
                if (memchr_inv(area + start, 0x5a, len) != want) {
                    KTEST_FAIL(t, "memchr_inv missed the differing byte");
                    return;
                }
            }
        }
    }
}

// Checks only the result: all 13 bytes are zero afterwards.
static void memzero_explicit_clears(struct ktest *t)
{
    u8 secret[13];
    fill(secret, 0x77, sizeof(secret));
    memzero_explicit(secret, sizeof(secret));
    KTEST_EXPECT_NULL(t, memchr_inv(secret, 0, sizeof(secret)));
}

// match_string stops at the first null entry and returns the index of an exact match or -EINVAL.
static void match_string_stops_at_null(struct ktest *t)
{
    static const char *const modes[] = { "off", "on", nullptr, "auto" };
    KTEST_EXPECT_EQ(t, match_string(modes, ARRAY_SIZE(modes), "on"), 1);
    KTEST_EXPECT_EQ(t, match_string(modes, ARRAY_SIZE(modes), "off"), 0);
    // "auto" lies after the null entry, so it is never reached.
    KTEST_EXPECT_EQ(t, match_string(modes, ARRAY_SIZE(modes), "auto"), -EINVAL);
    // n 1 limits the search to "off".
    KTEST_EXPECT_EQ(t, match_string(modes, 1, "on"), -EINVAL);
}

static void lengths(struct ktest *t)
{
    KTEST_EXPECT_EQ(t, strlen(""), 0u);
    KTEST_EXPECT_EQ(t, strlen("abc"), 3u);
    // strnlen stops at n when no NUL comes sooner.
    KTEST_EXPECT_EQ(t, strnlen("abc", 2), 2u);
    KTEST_EXPECT_EQ(t, strnlen("abc", 10), 3u);
    // n 0 gives 0.
    KTEST_EXPECT_EQ(t, strnlen("abc", 0), 0u);
}

// Case table ended by an empty entry and passed to KTEST_SUITE under the name string.
static const struct ktest_case string_cases[] = {
    KTEST_CASE(strscpy_truncates_and_terminates),
    KTEST_CASE(strscpy_word_path_zeroes_after_nul),
    KTEST_CASE(strlcpy_and_strlcat_report_full_length),
    KTEST_CASE(strncat_and_strncpy_bounds),
    KTEST_CASE(memmove_handles_overlap),
    KTEST_CASE(memcpy_and_memset_cover_every_alignment),
    KTEST_CASE(comparisons_use_unsigned_bytes),
    KTEST_CASE(case_insensitive_comparisons),
    KTEST_CASE(character_classes_follow_latin1),
    KTEST_CASE(sysfs_streq_takes_one_newline),
    KTEST_CASE(trimming_and_spaces),
    KTEST_CASE(character_searches),
    KTEST_CASE(substring_searches),
    KTEST_CASE(strsep_splits_in_place),
    KTEST_CASE(memchr_inv_finds_first_difference),
    KTEST_CASE(memzero_explicit_clears),
    KTEST_CASE(match_string_stops_at_null),
    KTEST_CASE(lengths),
    {},
};
KTEST_SUITE(string, string_cases);
