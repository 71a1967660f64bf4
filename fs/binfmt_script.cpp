// Programs that start with "#!": the first line names an interpreter and at
// most one argument, and the exec goes on with the interpreter, the script's
// path pushed in front of the caller's arguments.
#include <karvo/binfmts.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/string.h>

extern "C" {
void fput(struct file *file) __weak;
int load_script(struct binprm *bprm);
}

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

extern "C" {

int load_script(struct binprm *bprm)
{
    char interp[BINPRM_BUF_SIZE];
    char *h = bprm->header;

    if (h[0] != '#' || h[1] != '!')
        return -ENOEXEC;
    if (bprm->exec_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
        return -ENOENT;

    allow_write_access(bprm->file);
    fput(bprm->file);
    bprm->file = nullptr;

    // Whether the line ended inside the header: without a newline in the
    // first 127 bytes the limit cut it there.
    char last = h[BINPRM_BUF_SIZE - 1];
    bool cut = last != '\0' && last != '\n' && !memchr(h, '\n', BINPRM_BUF_SIZE - 1);
    h[BINPRM_BUF_SIZE - 1] = '\0';
    char *cp = strchr(h, '\n');
    if (cp == nullptr)
        cp = h + strlen(h);
    *cp = '\0';
    char *end = cp;
    while (cp > h) {
        cp--;
        if (blank(*cp))
            *cp = '\0';
        else
            break;
    }
    for (cp = h + 2; blank(*cp); cp++)
        ;
    if (*cp == '\0')
        return -ENOEXEC;
    char *i_name = cp;
    char *i_arg = nullptr;
    for (; *cp && !blank(*cp); cp++)
        ;
    // A name that runs to the cut would be some other, shorter path: refuse
    // it rather than run that.
    if (cut && cp == end)
        return -ENOEXEC;
    while (blank(*cp))
        *cp++ = '\0';
    if (*cp)
        i_arg = cp;
    (void)strscpy(interp, i_name, sizeof(interp));

    int retval = remove_arg_zero(bprm);
    if (retval)
        return retval;
    retval = copy_strings_kernel(1, &bprm->run_name, bprm);
    if (retval < 0)
        return retval;
    bprm->argc++;
    if (i_arg) {
        const char *arg = i_arg;
        retval = copy_strings_kernel(1, &arg, bprm);
        if (retval < 0)
            return retval;
        bprm->argc++;
    }
    const char *name = interp;
    retval = copy_strings_kernel(1, &name, bprm);
    if (retval)
        return retval;
    bprm->argc++;
    retval = bprm_change_interp(interp, bprm);
    if (retval < 0)
        return retval;

    struct file *file = open_exec(interp);
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    bprm->file = file;
    retval = prepare_binprm(bprm);
    if (retval < 0)
        return retval;
    return search_binary_handler(bprm);
}

struct binfmt script_format = {
    .lh = {},
    .module = nullptr,
    .load_binary = load_script,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_coredump = 0,
};

int __init init_script_binfmt(void)
{
    register_binfmt(&script_format);
    return 0;
}
core_initcall(init_script_binfmt);

} // extern "C"
