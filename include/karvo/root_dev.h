#pragma once
// The root filesystem's device and mount flags.  Root mounting owns them;
// the board only sets their defaults, so until root mounting is in the image
// they are absent (weak).
#include <karvo/compiler.h>
#include <karvo/kdev_t.h>
#include <karvo/types.h>

#define MS_RDONLY 1

__BEGIN_DECLS
extern dev_t ROOT_DEV __weak;
extern unsigned long root_mountflags __weak;
__END_DECLS
