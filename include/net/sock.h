#pragma once
// Network sockets.  Only what the memory code reads is declared here; the
// key is the socket layer's and is weak until that layer is linked in.
#include <karvo/compiler.h>
#include <karvo/jump_label.h>

__BEGIN_DECLS
// Positive while some socket may allocate from the memory reserves.
extern struct static_key memalloc_socks __weak;
__END_DECLS

static inline bool sk_memalloc_socks(void)
{
    return &memalloc_socks && static_key_count(&memalloc_socks) > 0;
}
