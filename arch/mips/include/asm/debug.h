#pragma once
#include <karvo/compiler.h>

struct dentry;

__BEGIN_DECLS
// The architecture's debugfs directory "mips", made at boot; NULL when
// debugfs is not available.
extern struct dentry *mips_debugfs_dir;
__END_DECLS
