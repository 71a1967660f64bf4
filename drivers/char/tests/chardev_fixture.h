#pragma once
// Device nodes of the memory and misc majors in the open-file suites' small
// filesystem, opened through the real character-device registry.
#include <karvo/cred.h>
#include <karvo/capability.h>
#include "../../../fs/tests/kernel/files_fixture.h"

namespace chardev_fixture {

using namespace files_fixture;

// Makes the node `name` for major:minor and opens it; the descriptor or the
// open's error.
inline long open_node(struct ktest *t, const char *name, unsigned major, unsigned minor, int flags)
{
    long err = SyS_mknod(name, S_IFCHR | 0666, user_dev(major, minor));
    if (err && err != -EEXIST) {
        KTEST_FAIL(t, "mknod failed");
        return err;
    }
    return SyS_open(name, flags, 0);
}

inline struct file *fd_file(long fd)
{
    return files_fdtable(current->files)->fd[fd];
}

// Runs with one capability taken away from the effective set.
struct without_cap {
    const struct cred *old = nullptr;
    struct cred *nw = nullptr;
    explicit without_cap(int cap)
    {
        nw = prepare_creds();
        if (!nw)
            return;
        cap_lower(&nw->cap_effective, cap);
        old = override_creds(nw);
    }
    bool ok() const { return nw != nullptr; }
    ~without_cap()
    {
        if (!nw)
            return;
        revert_creds(old);
        put_cred(nw);
    }
};

} // namespace chardev_fixture
