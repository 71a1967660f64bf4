#pragma once
// Values stored into unlinked list members, so that a stale use faults on an
// address that names its cause.  Both lie in the unmapped first page.

#define LIST_POISON1 ((void *)0x100)
#define LIST_POISON2 ((void *)0x200)
