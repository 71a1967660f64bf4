#include <errno.h>

#include "libc.h"

int errno;

/* Every generated stub ends here when the kernel reports an error. */
long __syscall_error(long error)
{
    errno = (int)error;
    return -1;
}
