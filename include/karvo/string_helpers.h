#pragma once
// Sizes as human-readable text, escaping and unescaping of byte strings by
// character class, and quoted copies of strings for log messages.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct file;
struct task_struct;

enum string_size_units {
    STRING_UNITS_10, // "kB", "MB"...: powers of 1000
    STRING_UNITS_2,  // "KiB", "MiB"...: powers of 1024
};

// Escape classes of string_escape_mem().
enum : unsigned int {
    esc_space = 0x01,   // \t \n \v \f \r
    esc_special = 0x02, // \\ \a \e
    esc_null = 0x04,    // \0
    esc_octal = 0x08,   // \ooo, for any byte
    esc_any = esc_space | esc_special | esc_null | esc_octal,
    esc_np = 0x10,      // leave printable bytes alone
    esc_any_np = esc_any | esc_np,
    esc_hex = 0x20,     // \xhh, for any byte
};

// Sequences that string_unescape() decodes.
enum : unsigned int {
    unesc_space = 0x01,   // \f \n \r \t \v
    unesc_octal = 0x02,   // \o, \oo, \ooo
    unesc_hex = 0x04,     // \xh, \xhh
    unesc_special = 0x08, // \" \\ \a \e
    unesc_any = unesc_space | unesc_octal | unesc_hex | unesc_special,
};

__BEGIN_DECLS

// size * blk_size bytes as "%u.%02u KiB"-style text, at most len bytes with the NUL.
void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len);

// Escapes isz bytes of src into dst, storing at most osz bytes and no NUL.
// With a non-empty `only`, just the bytes it lists are candidates for escaping.
// Returns the length of the whole escaped text (dst may be NULL with osz 0).
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only);

// Decodes the sequences of the given classes; writes at most size - 1 bytes
// and a NUL, returns the bytes written without the NUL.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);

// Copies with the control characters, backslash and double quote in \xhh form.
__must_check char *kstrdup_quotable(const char *src, gfp_t gfp);
__must_check char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp);
__must_check char *kstrdup_quotable_file(struct file *file, gfp_t gfp);

__END_DECLS
