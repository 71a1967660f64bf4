// The "kernel" directory of sysfs and its own attribute files.
#include <karvo/capability.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kobject.h>
#include <karvo/kstrtox.h>
#include <karvo/rcupdate.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

extern "C" {
// Weak bounds of the notes section; without the section their addresses are null, which
// ksysfs_init checks before adding the notes file.
extern const char __start_notes[] __weak;
extern const char __stop_notes[] __weak;
// The "kernel" directory, left null until ksysfs_init creates it.
struct kobject *kernel_kobj;
}

namespace {

ssize_t uevent_seqnum_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}

ssize_t uevent_helper_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", uevent_helper);
}

ssize_t uevent_helper_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    // One byte is kept for the terminator: with a length of 256, at most 255 bytes fit.
    if (count + 1 > UEVENT_HELPER_PATH_LEN)
        return -ENOENT;
    memcpy(uevent_helper, buf, count);
    uevent_helper[count] = '\0';
    // A single trailing newline, as written by echo, is dropped; the full count is still returned
    // so the write counts as consumed.
    if (count && uevent_helper[count - 1] == '\n')
        uevent_helper[count - 1] = '\0';
    return (ssize_t)count;
}

ssize_t fscaps_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", file_caps_enabled);
}

ssize_t rcu_expedited_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", READ_ONCE(rcu_expedited));
}

ssize_t rcu_expedited_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    // kstrtoint parses straight into rcu_expedited; base 0 takes plain decimal, a 0x prefix as hex
    // and a leading 0 as octal.
    if (kstrtoint(buf, 0, &rcu_expedited))
        return -EINVAL;
    return (ssize_t)count;
}

ssize_t rcu_normal_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", READ_ONCE(rcu_normal));
}

ssize_t rcu_normal_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    if (kstrtoint(buf, 0, &rcu_normal))
        return -EINVAL;
    return (ssize_t)count;
}

// Each attribute takes its file name from the macro argument and uses the matching _show function
// above, plus the _store function for RW.
struct kobj_attribute uevent_seqnum_attr = __ATTR_RO(uevent_seqnum);
struct kobj_attribute uevent_helper_attr = __ATTR_RW(uevent_helper);
struct kobj_attribute fscaps_attr = __ATTR_RO(fscaps);
struct kobj_attribute rcu_expedited_attr = __ATTR_RW(rcu_expedited);
struct kobj_attribute rcu_normal_attr = __ATTR_RW(rcu_normal);

ssize_t notes_read(struct file *, struct kobject *, struct bin_attribute *bin_attr, char *buf, loff_t off,
                   size_t count)
{
    memcpy(buf, &__start_notes[off], count);
    return (ssize_t)count;
}

struct bin_attribute notes_attr = {
    .attr = { .name = "notes", .mode = 0444 },
    .read = &notes_read,
};

// The null entry ends the list.
struct attribute *kernel_attrs[] = {
    &fscaps_attr.attr,
    &uevent_seqnum_attr.attr,
    &uevent_helper_attr.attr,
    &rcu_expedited_attr.attr,
    &rcu_normal_attr.attr,
    nullptr,
};

const struct attribute_group kernel_attr_group = {
    .attrs = kernel_attrs,
};

int __init ksysfs_init(void)
{
    int error;
    // A null parent puts the directory at the top of sysfs.
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj) {
        error = -ENOMEM;
        goto exit;
    }
    error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
    if (error)
        goto kset_exit;
    // The notes file exists only when the section is linked and not empty; its size is the
    // section's length.
    if (&__start_notes && +__stop_notes != +__start_notes) {
        notes_attr.size = (size_t)(+__stop_notes - +__start_notes);
        error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
        if (error)
            goto group_exit;
    }
    return 0;

// Each label undoes one step and falls through to the next, so a failure unwinds in reverse order
// of creation.
group_exit:
    sysfs_remove_group(kernel_kobj, &kernel_attr_group);
kset_exit:
    kobject_put(kernel_kobj);
exit:
    return error;
}

} // namespace

core_initcall(ksysfs_init);
