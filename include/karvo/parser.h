#pragma once
// Table-driven matching of option strings, as filesystems parse their mount
// options:
//
//   enum { Opt_uid, Opt_mode, Opt_err };
//   static const match_table_t tokens = {
//       { Opt_uid, "uid=%u" }, { Opt_mode, "mode=%o" }, { Opt_err, NULL },
//   };
//   substring_t args[MAX_OPT_ARGS];
//   switch (match_token(p, tokens, args)) { case Opt_uid: match_int(&args[0], &uid); ... }
//
// Patterns: literal text, %d %u (base from the prefix), %o, %x, %s (rest of
// the string, at most n characters for %ns) and %%.  The whole string must match.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define MAX_OPT_ARGS 3

struct match_token {
    int token;
    const char *pattern;
};
typedef struct match_token match_table_t[];

// An argument: from .. to (exclusive) in the parsed string.
typedef struct {
    char *from;
    char *to;
} substring_t;

__BEGIN_DECLS
int match_token(char *s, const match_table_t table, substring_t args[]);
__must_check int match_int(substring_t *s, int *result);
__must_check int match_octal(substring_t *s, int *result);
__must_check int match_hex(substring_t *s, int *result);
__must_check int match_u64(substring_t *s, u64 *result);
size_t match_strlcpy(char *dst, const substring_t *src, size_t size);
char *match_strdup(const substring_t *s);
bool match_wildcard(const char *pattern, const char *str);
__END_DECLS
