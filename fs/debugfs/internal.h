/*
 * Declares what the debugfs sources share: the SRCU domain that guards file operations against
 * removal, and the no-op, open-proxy and full-proxy operation tables.
 */
#pragma once
// What the files of debugfs share.
#include <karvo/fs.h>
#include <karvo/srcu.h>

__BEGIN_DECLS
extern struct srcu_struct debugfs_srcu;
extern const struct file_operations debugfs_noop_file_operations;
extern const struct file_operations debugfs_open_proxy_file_operations;
extern const struct file_operations debugfs_full_proxy_file_operations;
__END_DECLS
