#pragma once
// The suites' own small filesystem: one regular inode whose "device" is a
// 16-page buffer (pages past it read as zeros and are not stored), with
// read, write, dirtying and write-back operations of its own, and faults the
// cases inject: a read that fails, and writes that fail with a chosen error.
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/uio.h>

#include "pc_fixture.h"

namespace pc_test {

constexpr unsigned kDiskPages = 16;

struct memfile {
    struct super_block sb;
    struct inode inode;
    struct file file;
    unsigned char disk[kDiskPages][4096];
    long fail_read_index;          // readpage of this index fails (-1: none)
    long fail_write_index[2];      // these pages' writes fail ...
    int fail_write_error[2];       // ... with these errors
    int launders;                  // launder_page calls
    int pages_written;
    size_t direct_read_limit;      // a direct read moves at most this much
};

// Sets up f as an empty regular file of the test filesystem; `ops` null
// gives the default operations.
void memfile_init(memfile *f, const struct address_space_operations *ops = nullptr);
// Drops every cached page (without writing them back) and resets the size.
void memfile_reset(memfile *f);
extern const struct address_space_operations memfile_aops;
extern const struct address_space_operations memfile_aops_launder;
// With direct I/O, and private data on pages that cannot be released.
extern const struct address_space_operations memfile_aops_direct;

// A whole buffered write or read through the generic paths at pos, with a
// kernel vector; the result of the path.
ssize_t memfile_write(memfile *f, loff_t pos, const void *buf, size_t len, int kiocb_flags = 0);
ssize_t memfile_read(memfile *f, loff_t pos, void *buf, size_t len, int kiocb_flags = 0);

} // namespace pc_test
