#pragma once
// Whole-page clear and copy, generated at boot.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS
void clear_page(void *page);
void copy_page(void *to, void *from);
void build_clear_page(void);
void build_copy_page(void);
extern u32 __clear_page_end[], __copy_page_end[];
__END_DECLS
