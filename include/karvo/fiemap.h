/*
 * The user's request is a fixed header followed by fixed-size records, and fiemap_extent_info is
 * the kernel's cursor into that record array: it counts records written against the number that
 * fit. Filesystems report extents one at a time through fiemap_fill_next_extent, after
 * fiemap_check_flags has vetted the request flags against what the filesystem supports.
 */
#pragma once
// Extent maps: the user's FS_IOC_FIEMAP request and what a filesystem's
// fiemap operation fills through fiemap_fill_next_extent.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct inode;
struct buffer_head;

// The user's request header (32 bytes), then fm_extent_count records.
struct fiemap {
    u64 fm_start;
    u64 fm_length;
    u32 fm_flags;
    u32 fm_mapped_extents;
    u32 fm_extent_count;
    u32 fm_reserved;
};
static_assert(sizeof(struct fiemap) == 32, "the user's header");

struct fiemap_extent {
    u64 fe_logical;
    u64 fe_physical;
    u64 fe_length;
    u64 fe_reserved64[2];
    u32 fe_flags;
    u32 fe_reserved[3];
};
// Five u64 fields, counting fe_reserved64's two, plus four u32 make 40 + 16 = 56 bytes, a layout
// shared with user space.
static_assert(sizeof(struct fiemap_extent) == 56, "the user's record");

// Caps the record count so the array's byte size fits in 32 bits: 0xFFFFFFFF / 56 gives 76695844
// records, which is 4294967264 bytes.
#define FIEMAP_MAX_EXTENTS (0xFFFFFFFFu / sizeof(struct fiemap_extent))

#define FIEMAP_FLAG_SYNC 0x1
#define FIEMAP_FLAG_XATTR 0x2
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

#define FIEMAP_EXTENT_LAST 0x1
#define FIEMAP_EXTENT_UNKNOWN 0x2
#define FIEMAP_EXTENT_DELALLOC 0x4
#define FIEMAP_EXTENT_ENCODED 0x8
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x80
#define FIEMAP_EXTENT_NOT_ALIGNED 0x100
#define FIEMAP_EXTENT_DATA_INLINE 0x200
#define FIEMAP_EXTENT_DATA_TAIL 0x400
#define FIEMAP_EXTENT_UNWRITTEN 0x800
#define FIEMAP_EXTENT_MERGED 0x1000
#define FIEMAP_EXTENT_SHARED 0x2000

struct fiemap_extent_info {
    u32 fi_flags;
    u32 fi_extents_mapped;
    u32 fi_extents_max;
    struct fiemap_extent __user *fi_extents_start;
};

typedef int(get_block_t)(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create);

__BEGIN_DECLS
int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags);
int fiemap_fill_next_extent(struct fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags);
int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
                         get_block_t *get_block);
// The block-mapped walker comes with the buffer heads.
int __generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, loff_t start, loff_t len,
                           get_block_t *get_block) __weak;
__END_DECLS
