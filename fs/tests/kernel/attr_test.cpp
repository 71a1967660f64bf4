// Attribute changes through notify_change: who may change owner, group,
// mode and times, the set-id bits that a change or a write removes, the
// size limits, and the creation of owners and groups.
#include <karvo/cred.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/fs_struct.h>
#include <karvo/ktest.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/resource.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include "testfs.h"

extern "C" {
long SyS_mkdir(const char __user *pathname, umode_t mode);
long SyS_mknod(const char __user *filename, umode_t mode, unsigned dev);
int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
int simple_setattr(struct dentry *dentry, struct iattr *iattr);
int should_remove_suid(struct dentry *dentry);
int file_remove_privs(struct file *file);
bool inode_owner_or_capable(const struct inode *inode);
}

namespace {

using namespace ktestmnt;

// The suite's mount and the caller's fs_struct, which is swapped for a copy while the suite runs.
struct fixture {
    struct vfsmount *mnt;
    struct fs_struct *saved_fs;
} fx;

// Registers and mounts mfs, then gives the task its own copy of fs_struct rooted at the mount.
// Paths such as "f0" therefore resolve inside it, and the caller's original root and cwd stay
// untouched. If the copy fails, the saved pointer is put back before returning -1.
int attr_init(struct ktest *)
{
    if (!mfs_register())
        return -1;
    fx.mnt = kern_mount(&mfs_type);
    if (IS_ERR_OR_NULL(fx.mnt))
        return -1;
    fx.saved_fs = current->fs;
    current->fs = copy_fs_struct(fx.saved_fs);
    if (!current->fs) {
        current->fs = fx.saved_fs;
        return -1;
    }
    struct path root = { fx.mnt, fx.mnt->mnt_root };
    set_fs_root(current->fs, &root);
    set_fs_pwd(current->fs, &root);
    // umask 0 means the modes given to mknod and mkdir reach the inode exactly, such as 02777 for
    // "sg" below.
    current->fs->umask = 0;
    return 0;
}

// Undoes attr_init in reverse: the original fs_struct is reinstated before the copy is freed, then
// the mount is dropped.
void attr_exit(struct ktest *)
{
    struct fs_struct *mine = current->fs;
    current->fs = fx.saved_fs;
    free_fs_struct(mine);
    kern_unmount(fx.mnt);
}

// A caller with the given ids, in no other group, with every capability or
// none.
const struct cred *become(uid_t uid, gid_t gid, bool caps)
{
    // Returns the credentials in force before the switch, for unbecome to restore, or null when
    // prepare_creds fails. Real, effective and filesystem ids all take the given values. Without
    // caps the whole effective set is cleared.
    struct cred *c = prepare_creds();
    if (!c)
        return nullptr;
    c->fsuid = c->euid = c->uid = uid;
    c->fsgid = c->egid = c->gid = gid;
    if (!caps)
        memset(&c->cap_effective, 0, sizeof(c->cap_effective));
    const struct cred *old = override_creds(c);
    // The local reference is dropped straight after the override; the credentials stay in force
    // until unbecome reverts them.
    put_cred(c);
    return old;
}

void unbecome(const struct cred *old) { revert_creds(old); }

// Counts every setattr that reaches the filesystem, then defers to simple_setattr, so a test can
// tell whether notify_change went past its own checks.
int setattr_calls;
int counting_setattr(struct dentry *dentry, struct iattr *attr)
{
    setattr_calls++;
    return simple_setattr(dentry, attr);
}
const struct inode_operations counting_iops = { .setattr = counting_setattr };

// Creates a regular file through mknod and sets its owner and group directly, without
// notify_change. It also swaps in counting_iops so later setattr calls are counted. Returns null
// if mknod or the lookup fails. The dentry is returned after its path reference is put.
struct dentry *make_file(struct ktest *, const char *name, umode_t mode, uid_t uid, gid_t gid)
{
    if (SyS_mknod(name, S_IFREG | mode, 0))
        return nullptr;
    struct path p;
    if (kern_path(name, 0, &p))
        return nullptr;
    struct dentry *d = p.dentry;
    path_put(&p);
    d->d_inode->i_uid = uid;
    d->d_inode->i_gid = gid;
    d->d_inode->i_op = &counting_iops;
    return d;
}

// notify_change is called with the inode lock held and no delegated inode to report back.
int change(struct dentry *d, struct iattr *ia)
{
    inode_lock(d->d_inode);
    int err = notify_change(d, ia, nullptr);
    inode_unlock(d->d_inode);
    return err;
}

// become is called with the caller's uid as its gid, so OWNER acts with group 1000, which is
// OWN_GROUP. OTHER acts with group 1001, which is neither OWN_GROUP nor FOREIGN_GROUP.
constexpr uid_t OWNER = 1000, OTHER = 1001;
constexpr gid_t OWN_GROUP = 1000, FOREIGN_GROUP = 3000;

// Each row makes a fresh file owned by OWNER with the row's mode and group. It then applies one
// change as the row's caller and checks the error and, where given, the mode, uid and gid. For
// "g+s outside the group", OWNER acts with group 1000 on a file of group 3000. The change still
// succeeds, but the set-gid bit is dropped, leaving 0755. "kill sgid without group exec" keeps
// 02745 because the group execute bit is clear.
void change_rules_table(struct ktest *t)
{
    struct row {
        const char *what;
        umode_t mode;
        gid_t file_gid;
        uid_t caller;
        bool caps;
        unsigned valid;
        uid_t uid;
        gid_t gid;
        umode_t new_mode;
        int err;
        umode_t want_mode; // 0: not checked
    } rows[] = {
        { "chown to self by owner", 0644, OWN_GROUP, OWNER, false, IA_UID, OWNER, 0, 0, 0, 0 },
        { "chown away by owner", 0644, OWN_GROUP, OWNER, false, IA_UID, OTHER, 0, 0, -EPERM, 0 },
        { "chown by root", 0644, OWN_GROUP, 0, true, IA_UID, OTHER, 0, 0, 0, 0 },
        { "chown to -1", 0644, OWN_GROUP, 0, true, IA_UID, (uid_t)-1, 0, 0, -EOVERFLOW, 0 },
        { "chgrp to own group", 0644, FOREIGN_GROUP, OWNER, false, IA_GID, 0, OWN_GROUP, 0, 0, 0 },
        { "chgrp to foreign group", 0644, OWN_GROUP, OWNER, false, IA_GID, 0, FOREIGN_GROUP, 0, -EPERM, 0 },
        { "chgrp by non-owner", 0644, OWN_GROUP, OTHER, false, IA_GID, 0, OWN_GROUP, 0, -EPERM, 0 },
        { "chmod by owner", 0644, OWN_GROUP, OWNER, false, IA_MODE, 0, 0, S_IFREG | 0600, 0, S_IFREG | 0600 },
        { "chmod by non-owner", 0644, OWN_GROUP, OTHER, false, IA_MODE, 0, 0, S_IFREG | 0600, -EPERM, S_IFREG | 0644 },
        { "g+s outside the group", 0755, FOREIGN_GROUP, OWNER, false, IA_MODE, 0, 0, S_IFREG | 02755, 0,
          S_IFREG | 0755 },
        { "g+s in the group", 0755, OWN_GROUP, OWNER, false, IA_MODE, 0, 0, S_IFREG | 02755, 0, S_IFREG | 02755 },
        { "explicit times by non-owner", 0666, OWN_GROUP, OTHER, false, IA_MTIME | IA_MTIME_SET | IA_TIMES_SET, 0,
          0, 0, -EPERM, 0 },
        { "touch by a writer", 0666, OWN_GROUP, OTHER, false, IA_ATIME | IA_MTIME | IA_TOUCH, 0, 0, 0, 0, 0 },
        { "touch by a non-writer", 0644, OWN_GROUP, OTHER, false, IA_ATIME | IA_MTIME | IA_TOUCH, 0, 0, 0, -EACCES,
          0 },
        { "kill suid", 04755, OWN_GROUP, OWNER, false, IA_KILL_SUID, 0, 0, 0, 0, S_IFREG | 0755 },
        { "kill sgid with group exec", 02755, OWN_GROUP, OWNER, false, IA_KILL_SGID, 0, 0, 0, 0, S_IFREG | 0755 },
        { "kill sgid without group exec", 02745, OWN_GROUP, OWNER, false, IA_KILL_SGID, 0, 0, 0, 0,
          S_IFREG | 02745 },
    };
    // The names run from "f0" to "f16", well within 8 bytes.
    char name[8];
    int i = 0;
    for (auto &r : rows) {
        snprintf(name, sizeof(name), "f%d", i++);
        struct dentry *d = make_file(t, name, r.mode, OWNER, r.file_gid);
        KTEST_ASSERT_NOT_NULL(t, d);
        struct iattr ia = {};
        ia.ia_valid = r.valid;
        ia.ia_uid = r.uid;
        ia.ia_gid = r.gid;
        ia.ia_mode = r.new_mode;
        const struct cred *old = become(r.caller, r.caller, r.caps);
        KTEST_ASSERT_NOT_NULL(t, old);
        int err = change(d, &ia);
        unbecome(old);
        // The table row's label is logged only when the error differs, to name the failing row.
        if (err != r.err)
            ktest_log_str(t, r.what);
        KTEST_EXPECT_EQ(t, err, r.err);
        if (r.want_mode)
            KTEST_EXPECT_EQ(t, (unsigned)d->d_inode->i_mode, (unsigned)r.want_mode);
        // uid and gid are compared only for rows that succeeded and asked for that field.
        if (!r.err && (r.valid & IA_UID))
            KTEST_EXPECT_EQ(t, d->d_inode->i_uid, r.uid);
        if (!r.err && (r.valid & IA_GID))
            KTEST_EXPECT_EQ(t, d->d_inode->i_gid, r.gid);
    }
}

// Runs under the suite's own credentials, with no become: both changes are refused with EPERM
// whatever the caller may do. Each flag gets its own file and is cleared again after the checks.
void immutable_and_append_refuse_everyone(struct ktest *t)
{
    static const unsigned flags[] = { IFL_IMMUTABLE, IFL_APPEND };
    for (unsigned flag : flags) {
        struct dentry *d = make_file(t, flag == IFL_APPEND ? "app" : "imm", 0644, OWNER, OWN_GROUP);
        KTEST_ASSERT_NOT_NULL(t, d);
        d->d_inode->i_flags |= flag;
        struct iattr ia = {};
        ia.ia_valid = IA_MODE;
        ia.ia_mode = S_IFREG | 0600;
        KTEST_EXPECT_EQ(t, change(d, &ia), -EPERM);
        ia.ia_valid = IA_UID;
        ia.ia_uid = 0;
        KTEST_EXPECT_EQ(t, change(d, &ia), -EPERM);
        d->d_inode->i_flags &= ~flag;
    }
}

// The file is 0755 with no set-id bits. The kill request then ends with 0 before setattr is
// called, and the count stays 0. A real mode change reaches setattr once.
void kill_bits_without_set_id_skip_the_filesystem(struct ktest *t)
{
    struct dentry *d = make_file(t, "plain", 0755, OWNER, OWN_GROUP);
    KTEST_ASSERT_NOT_NULL(t, d);
    setattr_calls = 0;
    struct iattr ia = {};
    ia.ia_valid = IA_KILL_SUID | IA_KILL_SGID;
    KTEST_EXPECT_EQ(t, change(d, &ia), 0);
    KTEST_EXPECT_EQ(t, setattr_calls, 0);
    ia.ia_valid = IA_MODE;
    ia.ia_mode = S_IFREG | 0700;
    KTEST_EXPECT_EQ(t, change(d, &ia), 0);
    KTEST_EXPECT_EQ(t, setattr_calls, 1);
    // The change time is now; an owner with no explicit times gets now too.
    KTEST_EXPECT_EQ(t, d->d_inode->i_ctime.tv_sec, current_time(d->d_inode).tv_sec);
}

// One file is reused, with its mode overwritten for each row, including a directory type. It is
// reset to a regular 0755 at the end.
void should_remove_suid_table(struct ktest *t)
{
    struct {
        umode_t mode;
        bool caps;
        int kill;
    } rows[] = {
        { S_IFREG | 04755, false, IA_KILL_SUID },
        { S_IFREG | 02755, false, IA_KILL_SGID },
        { S_IFREG | 06755, false, IA_KILL_SUID | IA_KILL_SGID },
        { S_IFREG | 02745, false, 0 }, // set-gid without group execute stays
        { S_IFREG | 04755, true, 0 },  // CAP_FSETID keeps the bits
        { S_IFDIR | 04755, false, 0 }, // only regular files
    };
    struct dentry *d = make_file(t, "sx", 0755, OWNER, OWN_GROUP);
    KTEST_ASSERT_NOT_NULL(t, d);
    for (auto &r : rows) {
        d->d_inode->i_mode = r.mode;
        const struct cred *old = become(OWNER, OWN_GROUP, r.caps);
        KTEST_EXPECT_EQ(t, should_remove_suid(d), r.kill);
        unbecome(old);
    }
    d->d_inode->i_mode = S_IFREG | 0755;
}

// A struct file is built on the stack with only its path and inode set. As OTHER with no
// capabilities, removing privileges from the 06755 file clears both set-id bits, leaving 0755.
void write_removes_privs(struct ktest *t)
{
    struct dentry *d = make_file(t, "w", 06755, OWNER, OWN_GROUP);
    KTEST_ASSERT_NOT_NULL(t, d);
    struct file f = {};
    f.f_path.mnt = fx.mnt;
    f.f_path.dentry = d;
    f.f_inode = d->d_inode;
    const struct cred *old = become(OTHER, OTHER, false);
    inode_lock(d->d_inode);
    int err = file_remove_privs(&f);
    inode_unlock(d->d_inode);
    unbecome(old);
    KTEST_EXPECT_EQ(t, err, 0);
    KTEST_EXPECT_EQ(t, (unsigned)d->d_inode->i_mode, (unsigned)(S_IFREG | 0755));
}

// The file limit is set to 4096 and SIGXFSZ is blocked, so the signal stays pending where the test
// can see it instead of being delivered. Both the task's own and the shared pending sets are
// checked. Each row's signal is flushed before the next.
void size_limits(struct ktest *t)
{
    struct dentry *d = make_file(t, "big", 0644, 0, 0);
    KTEST_ASSERT_NOT_NULL(t, d);
    struct rlimit saved = current->signal->rlim[RLIMIT_FSIZE];
    sigset_t saved_blocked = current->blocked;
    current->signal->rlim[RLIMIT_FSIZE].rlim_cur = 4096;
    sigaddset(&current->blocked, SIGXFSZ);
    struct {
        loff_t size;
        int err;
        bool sig;
    } rows[] = {
        { 4096, 0, false },
        { 4097, -EFBIG, true },
        { 100, 0, false }, // shrinking never checks the limit
    };
    for (auto &r : rows) {
        struct iattr ia = {};
        ia.ia_valid = IA_SIZE;
        ia.ia_size = r.size;
        KTEST_EXPECT_EQ(t, change(d, &ia), r.err);
        bool raised = sigismember(&current->pending.signal, SIGXFSZ) ||
                      sigismember(&current->signal->shared_pending.signal, SIGXFSZ);
        KTEST_EXPECT_EQ(t, raised, r.sig);
        flush_signals(current);
        if (!r.err)
            KTEST_EXPECT_EQ(t, i_size_read(d->d_inode), r.size);
    }
    // recalc_sigpending runs after the blocked mask is restored, so the pending state matches the
    // mask again.
    current->blocked = saved_blocked;
    current->signal->rlim[RLIMIT_FSIZE] = saved;
    recalc_sigpending();
    // The filesystem's own maximum.
    loff_t saved_max = d->d_inode->i_sb->s_maxbytes;
    // With s_maxbytes at 8192, a size of 8193 fails with EFBIG even though no resource limit is
    // set now.
    d->d_inode->i_sb->s_maxbytes = 8192;
    struct iattr ia = {};
    ia.ia_valid = IA_SIZE;
    ia.ia_size = 8193;
    KTEST_EXPECT_EQ(t, change(d, &ia), -EFBIG);
    d->d_inode->i_sb->s_maxbytes = saved_max;
}

// "sg" is given group 3000 and the set-group-id bit. OWNER, acting with group 1000, then creates
// entries in it and in "open". In "sg", the new file and directory both take group 3000, and only
// the directory inherits the set-group-id bit. In "open", the file takes the caller's group 1000.
void new_inodes_take_owner_and_group(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, SyS_mkdir("sg", 02777), 0);
    KTEST_ASSERT_EQ(t, SyS_mkdir("open", 0777), 0);
    struct path p;
    KTEST_ASSERT_EQ(t, kern_path("sg", 0, &p), 0);
    // mkdir keeps no set-group-id bit of its own: give it by hand.
    p.dentry->d_inode->i_gid = FOREIGN_GROUP;
    p.dentry->d_inode->i_mode |= S_ISGID;
    path_put(&p);
    const struct cred *old = become(OWNER, OWN_GROUP, false);
    long a = SyS_mknod("sg/file", S_IFREG | 0644, 0);
    long b = SyS_mkdir("sg/dir", 0755);
    long c = SyS_mknod("open/file", S_IFREG | 0644, 0);
    // The credentials are restored before any assertion, so a failed assert cannot leave the task
    // running as OWNER.
    unbecome(old);
    KTEST_ASSERT_EQ(t, a, 0L);
    KTEST_ASSERT_EQ(t, b, 0L);
    KTEST_ASSERT_EQ(t, c, 0L);
    struct {
        const char *name;
        gid_t gid;
        bool sgid;
    } rows[] = { { "sg/file", FOREIGN_GROUP, false }, { "sg/dir", FOREIGN_GROUP, true }, { "open/file", OWN_GROUP, false } };
    for (auto &r : rows) {
        KTEST_ASSERT_EQ(t, kern_path(r.name, 0, &p), 0);
        KTEST_EXPECT_EQ(t, p.dentry->d_inode->i_uid, OWNER);
        KTEST_EXPECT_EQ(t, p.dentry->d_inode->i_gid, r.gid);
        KTEST_EXPECT_EQ(t, (p.dentry->d_inode->i_mode & S_ISGID) != 0, r.sgid);
        path_put(&p);
    }
}

// The empty entry ends the table.
const struct ktest_case attr_cases[] = {
    KTEST_CASE(change_rules_table),
    KTEST_CASE(immutable_and_append_refuse_everyone),
    KTEST_CASE(kill_bits_without_set_id_skip_the_filesystem),
    KTEST_CASE(should_remove_suid_table),
    KTEST_CASE(write_removes_privs),
    KTEST_CASE(size_limits),
    KTEST_CASE(new_inodes_take_owner_and_group),
    {},
};

} // namespace

// attr_init and attr_exit run as the suite's setup and teardown hooks around these cases.
KTEST_SUITE_FULL(attr_changes, attr_cases, attr_init, attr_exit);
