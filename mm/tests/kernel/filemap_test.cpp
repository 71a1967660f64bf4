// Mapped files in the booted kernel: a kernel thread with an address space
// of its own maps tmpfs and ramfs files and touches them through the user
// copies, so that every access takes the fault path a program's would.
#include <karvo/completion.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/interval_tree.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/mount.h>
#include <karvo/pagemap.h>
#include <karvo/percpu_counter.h>
#include <karvo/ramfs.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/shmem_fs.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <karvo/uio.h>
#include <asm/uaccess.h>

extern "C" {
struct mm_struct *mm_alloc(void);
struct mm_struct *dup_mm(struct task_struct *tsk);
void mmput(struct mm_struct *mm);
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);
void arch_pick_mmap_layout(struct mm_struct *mm);
void iput(struct inode *inode);
void truncate_setsize(struct inode *inode, loff_t newsize);
}

namespace {

constexpr unsigned long kPage = 4096;

struct tfile {
    struct inode *inode;
    struct file file;
};

void tfile_init(struct tfile *f, struct vfsmount *m, struct inode *inode)
{
    memset(&f->file, 0, sizeof(f->file));
    f->inode = inode;
    f->file.f_inode = inode;
    f->file.f_mapping = inode->i_mapping;
    f->file.f_op = inode->i_fop;
    f->file.f_mode = FMODE_READ | FMODE_WRITE;
    f->file.f_flags = O_RDWR | O_LARGEFILE | O_NOATIME;
    f->file.f_path.mnt = m;
    f->file.f_path.dentry = m->mnt_root;
    f->file.f_ra.win_max = 32;
    // The regions' references never reach zero: the case owns the record.
    atomic_long_set(&f->file.f_count, 1000);
}

ssize_t tfile_write(struct tfile *f, loff_t pos, const void *buf, size_t len)
{
    struct kvec kv = {const_cast<void *>(buf), len};
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_KVEC | WRITE, &kv, 1, len);
    struct kiocb kio = {};
    kio.ki_filp = &f->file;
    kio.ki_pos = pos;
    return f->file.f_op->write_iter(&kio, &it);
}

ssize_t tfile_read(struct tfile *f, loff_t pos, void *buf, size_t len)
{
    struct kvec kv = {buf, len};
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_KVEC | READ, &kv, 1, len);
    struct kiocb kio = {};
    kio.ki_filp = &f->file;
    kio.ki_pos = pos;
    return f->file.f_op->read_iter(&kio, &it);
}

struct run {
    void (*body)(struct ktest *t, struct vfsmount *m, bool tmpfs);
    struct ktest *t;
    struct vfsmount *m;
    bool tmpfs;
    struct completion done;
};

int run_in_own_mm(void *data)
{
    struct run *r = (struct run *)data;
    struct mm_struct *mm = mm_alloc();
    if (mm) {
        arch_pick_mmap_layout(mm);
        use_mm(mm);
        r->body(r->t, r->m, r->tmpfs);
        unuse_mm(mm);
        mmput(mm);
    } else {
        KTEST_FAIL(r->t, "no address space");
    }
    complete(&r->done);
    do_exit(0);
}

// Runs the body once over a tmpfs file and once over a ramfs one: the two
// fault paths (tmpfs's own and the generic page-cache one).
void on_both(struct ktest *t, void (*body)(struct ktest *t, struct vfsmount *m, bool tmpfs))
{
    for (int i = 0; i < 2; i++) {
        struct file_system_type *type = i == 0 ? &shmem_fs_type : &ramfs_fs_type;
        struct vfsmount *m = vfs_kern_mount(type, 0, type->name, nullptr);
        KTEST_ASSERT_FALSE(t, IS_ERR(m));
        struct run r;
        r.body = body;
        r.t = t;
        r.m = m;
        r.tmpfs = i == 0;
        init_completion(&r.done);
        long pid = kernel_thread(run_in_own_mm, &r, SIGCHLD);
        KTEST_ASSERT_TRUE(t, pid > 0);
        wait_for_completion(&r.done);
        kern_unmount(m);
    }
}

struct inode *new_file(struct vfsmount *m, bool tmpfs)
{
    struct inode *dir = m->mnt_root->d_inode;
    if (tmpfs)
        return shmem_get_inode(m->mnt_sb, dir, S_IFREG | 0644, 0, VM_NORESERVE);
    return ramfs_get_inode(m->mnt_sb, dir, S_IFREG | 0644, 0);
}

void sigbus_body(struct ktest *t, struct vfsmount *m, bool tmpfs)
{
    struct tfile f;
    struct inode *inode = new_file(m, tmpfs);
    KTEST_ASSERT_NOT_NULL(t, inode);
    tfile_init(&f, m, inode);
    static unsigned char buf[5000];
    memset(buf, 0x61, sizeof(buf));
    KTEST_ASSERT_EQ(t, tfile_write(&f, 0, buf, sizeof(buf)), (ssize_t)sizeof(buf));

    unsigned long a = vm_mmap(&f.file, 0, 3 * kPage, PROT_READ, MAP_SHARED, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(a));
    unsigned char c = 0;
    KTEST_EXPECT_EQ(t, copy_from_user(&c, (const void __user *)(a + 4999), 1), 0ul);
    KTEST_EXPECT_EQ(t, c, 0x61);
    // The rest of the last page reads as zeros; the page after it faults.
    KTEST_EXPECT_EQ(t, copy_from_user(&c, (const void __user *)(a + 5000), 1), 0ul);
    KTEST_EXPECT_EQ(t, c, 0);
    KTEST_EXPECT_NE(t, copy_from_user(&c, (const void __user *)(a + 2 * kPage), 1), 0ul);
    // Truncation takes the mapped page away and its offset faults too.
    truncate_setsize(inode, 100);
    KTEST_EXPECT_EQ(t, copy_from_user(&c, (const void __user *)(a + 99), 1), 0ul);
    KTEST_EXPECT_NE(t, copy_from_user(&c, (const void __user *)(a + kPage), 1), 0ul);
    KTEST_EXPECT_EQ(t, vm_munmap(a, 3 * kPage), 0);
    iput(inode);
}

void faults_beyond_the_end_of_file_give_sigbus(struct ktest *t) { on_both(t, sigbus_body); }

void write_body(struct ktest *t, struct vfsmount *m, bool tmpfs)
{
    struct tfile f;
    struct inode *inode = new_file(m, tmpfs);
    KTEST_ASSERT_NOT_NULL(t, inode);
    tfile_init(&f, m, inode);
    static unsigned char buf[2 * 4096];
    memset(buf, 0x11, sizeof(buf));
    KTEST_ASSERT_EQ(t, tfile_write(&f, 0, buf, sizeof(buf)), (ssize_t)sizeof(buf));

    // A shared mapping writes into the file's own pages ...
    unsigned long s = vm_mmap(&f.file, 0, 2 * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(s));
    KTEST_EXPECT_EQ(t, atomic_read(&inode->i_mapping->m_writable_maps), 1);
    const char msg[] = "shared";
    KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(s + kPage + 10), msg, sizeof(msg)), 0ul);
    struct page *page = find_get_page(inode->i_mapping, 1);
    KTEST_ASSERT_NOT_NULL(t, page);
    KTEST_EXPECT_TRUE(t, PageDirty(page));
    put_page(page);
    char back[sizeof(msg)] = {};
    KTEST_EXPECT_EQ(t, tfile_read(&f, kPage + 10, back, sizeof(back)), (ssize_t)sizeof(back));
    KTEST_EXPECT_STREQ(t, back, msg);

    // ... a private one gets copies and leaves the file alone.
    unsigned long p = vm_mmap(&f.file, 0, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(p));
    const char mine[] = "privat";
    KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(p + kPage + 10), mine, sizeof(mine)), 0ul);
    KTEST_EXPECT_EQ(t, tfile_read(&f, kPage + 10, back, sizeof(back)), (ssize_t)sizeof(back));
    KTEST_EXPECT_STREQ(t, back, msg);
    KTEST_EXPECT_EQ(t, copy_from_user(back, (const void __user *)(s + kPage + 10), sizeof(back)), 0ul);
    KTEST_EXPECT_STREQ(t, back, msg);

    // A forked copy of the shared region is a mapping of the file too:
    // counted, and found by truncation.
    struct mm_struct *child = dup_mm(current);
    KTEST_ASSERT_NOT_NULL(t, child);
    KTEST_EXPECT_EQ(t, atomic_read(&inode->i_mapping->m_writable_maps), 2);
    int regions = 0;
    struct vm_area_struct *v;
    vma_interval_tree_foreach(v, &inode->i_mapping->m_vma_tree, 0, ~0ul)
        regions++;
    KTEST_EXPECT_EQ(t, regions, 4); // our two regions and the child's copies
    mmput(child);
    KTEST_EXPECT_EQ(t, atomic_read(&inode->i_mapping->m_writable_maps), 1);

    KTEST_EXPECT_EQ(t, vm_munmap(s, 2 * kPage), 0);
    KTEST_EXPECT_EQ(t, atomic_read(&inode->i_mapping->m_writable_maps), 0);
    KTEST_EXPECT_EQ(t, vm_munmap(p, 2 * kPage), 0);
    // A file open only for reading cannot be mapped shared and writable.
    f.file.f_mode = FMODE_READ;
    KTEST_EXPECT_EQ(t, vm_mmap(&f.file, 0, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, 0),
                    (unsigned long)-EACCES);
    iput(inode);
}

void shared_and_private_writes(struct ktest *t) { on_both(t, write_body); }

int failing_mmap(struct file *, struct vm_area_struct *) { return -EIO; }

void commit_body(struct ktest *t, struct vfsmount *m, bool tmpfs)
{
    struct tfile f;
    struct inode *inode = new_file(m, tmpfs);
    KTEST_ASSERT_NOT_NULL(t, inode);
    tfile_init(&f, m, inode);
    struct file_operations fops = *inode->i_fop;
    fops.mmap = failing_mmap;
    f.file.f_op = &fops;
    long before = (long)percpu_counter_sum(&vm_committed_as);
    // A private writable mapping is charged before the file's mmap runs;
    // the charge must go back when that fails.
    for (int i = 0; i < 4; i++)
        KTEST_EXPECT_EQ(t, vm_mmap(&f.file, 0, 64 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0),
                        (unsigned long)-EIO);
    KTEST_EXPECT_EQ(t, (long)percpu_counter_sum(&vm_committed_as), before);
    KTEST_EXPECT_EQ(t, current->mm->map_count, 0);
    iput(inode);
}

void failed_file_mmap_returns_its_commitment(struct ktest *t) { on_both(t, commit_body); }

// An internal file's writable shared mapping keeps the write seal out.
void seal_body(struct ktest *t, struct vfsmount *m, bool tmpfs)
{
    if (!tmpfs)
        return;
    struct tfile f;
    struct inode *inode = new_file(m, tmpfs);
    KTEST_ASSERT_NOT_NULL(t, inode);
    tfile_init(&f, m, inode);
    SHMEM_I(inode)->seals &= ~F_SEAL_SEAL;
    static unsigned char buf[4096];
    KTEST_ASSERT_EQ(t, tfile_write(&f, 0, buf, sizeof(buf)), (ssize_t)sizeof(buf));
    unsigned long s = vm_mmap(&f.file, 0, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(s));
    KTEST_EXPECT_EQ(t, shmem_add_seals(&f.file, F_SEAL_WRITE), -EBUSY);
    KTEST_EXPECT_EQ(t, vm_munmap(s, kPage), 0);
    KTEST_EXPECT_EQ(t, shmem_add_seals(&f.file, F_SEAL_WRITE), 0);
    // Sealed: no new shared writable mapping; a read-only one still maps.
    KTEST_EXPECT_EQ(t, vm_mmap(&f.file, 0, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, 0), (unsigned long)-EPERM);
    unsigned long r = vm_mmap(&f.file, 0, kPage, PROT_READ, MAP_PRIVATE, 0);
    KTEST_EXPECT_FALSE(t, IS_ERR_VALUE(r));
    if (!IS_ERR_VALUE(r))
        KTEST_EXPECT_EQ(t, vm_munmap(r, kPage), 0);
    atomic_set(&inode->i_mapping->m_writable_maps, 0);
    iput(inode);
}

void write_seal_waits_for_no_shared_writable_mapping(struct ktest *t) { on_both(t, seal_body); }

const struct ktest_case filemap_cases[] = {
    KTEST_CASE(faults_beyond_the_end_of_file_give_sigbus),
    KTEST_CASE(shared_and_private_writes),
    KTEST_CASE(failed_file_mmap_returns_its_commitment),
    KTEST_CASE(write_seal_waits_for_no_shared_writable_mapping),
    {},
};

} // namespace

KTEST_SUITE(file_mappings, filemap_cases);
