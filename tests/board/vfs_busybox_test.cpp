// busybox's ls, mkdir -p, mv, ln -s, readlink, find, rm -r, cp -a and the
// bind, move and lazy-unmount forms of mount over the initial root and over
// a tmpfs mount (tests/vfs.sh of the fixture).  The script checks what the
// tools see and exits with the number of its first failed check; the host
// reads the mount table the script prints after each mount step.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "first_program.h"

namespace karvo::test {
namespace {

// One line of /proc/self/mountinfo.
struct MountLine {
    long id = -1, parent = -1;
    std::string root, point, options, type, source, super_options;
};

// The console text between "== name" and the "== end" after it.
std::string section(const std::string &console, const std::string &name)
{
    std::string key = "== " + name + "\n";
    size_t at = console.find(key);
    if (at == std::string::npos)
        return {};
    at += key.size();
    size_t end = console.find("== end\n", at);
    return console.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The table's lines; a line that does not have the fields and the
// separator of the format fails the test.
std::vector<MountLine> parse(const std::string &table)
{
    std::vector<MountLine> lines;
    std::istringstream in(table);
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream f(text);
        MountLine m;
        std::string dev, word;
        f >> m.id >> m.parent >> dev >> m.root >> m.point >> m.options;
        bool separated = false;
        while (f >> word)
            if (word == "-") {
                separated = true;
                break;
            }
        f >> m.type >> m.source >> m.super_options;
        EXPECT_TRUE(separated && m.id > 0 && dev.find(':') != std::string::npos && !m.super_options.empty())
            << "not a mount-table line: " << text;
        lines.push_back(m);
    }
    return lines;
}

const MountLine *at(const std::vector<MountLine> &table, const std::string &point)
{
    const MountLine *found = nullptr;
    for (const MountLine &m : table)
        if (m.point == point)
            found = &m;
    return found;
}

TEST(VfsTools, BusyboxNamesAndMountsOnRootfsAndTmpfs)
{
    FirstProgram r = boot_first_program("rdinit=/bin/sh -- /tests/vfs.sh");
    SKIP_WITHOUT_FIXTURE(r);
    if (r.lacks("sys_pipe2"))
        GTEST_SKIP() << "the script's command substitutions need pipes";
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    EXPECT_EQ(init_exit_status(r.console), 0) << "the script's first failed check is the exit status\n"
                                              << r.console;

    // Every parent named in a table is a mount of that table, except the
    // namespace root's.
    std::vector<MountLine> start = parse(section(r.console, "mountinfo start"));
    const MountLine *root = at(start, "/");
    ASSERT_NE(root, nullptr) << section(r.console, "mountinfo start");
    for (const char *step : {"start", "bind /vfs-root", "move /vfs-root", "lazy /vfs-root", "tmpfs",
                             "bind /vfs-tmp", "move /vfs-tmp", "lazy /vfs-tmp", "end"}) {
        std::string text = section(r.console, std::string("mountinfo ") + step);
        std::vector<MountLine> table = parse(text);
        EXPECT_FALSE(table.empty()) << "no table after " << step;
        for (const MountLine &m : table) {
            bool known = m.id == root->id;
            for (const MountLine &p : table)
                known = known || p.id == m.parent;
            EXPECT_TRUE(known) << step << ": the parent of " << m.point << " is not in\n" << text;
        }
    }

    // A bind of a subdirectory shows that directory as its root, on the
    // filesystem it was taken from; a move keeps the mount, only its place
    // changes; a lazy unmount takes it out of the table.
    struct Case {
        const char *dir;
        const char *under;   // the mount the directory lies on
        const char *fs_root; // the directory as that mount's filesystem sees it
    };
    for (const Case &c : {Case{"/vfs-root", "/", "/vfs-root"}, Case{"/vfs-tmp", "/vfs-tmp", ""}}) {
        std::string d = c.dir;
        std::vector<MountLine> bind = parse(section(r.console, "mountinfo bind " + d));
        std::vector<MountLine> move = parse(section(r.console, "mountinfo move " + d));
        std::vector<MountLine> lazy = parse(section(r.console, "mountinfo lazy " + d));
        const MountLine *b = at(bind, d + "/bind");
        const MountLine *under = at(bind, c.under);
        ASSERT_TRUE(b && under) << section(r.console, "mountinfo bind " + d);
        EXPECT_EQ(b->root, std::string(c.fs_root) + "/a");
        EXPECT_EQ(b->parent, under->id);
        EXPECT_EQ(b->type, under->type);
        EXPECT_EQ(b->source, under->source);

        const MountLine *m = at(move, d + "/moved");
        ASSERT_NE(m, nullptr) << section(r.console, "mountinfo move " + d);
        EXPECT_EQ(m->id, b->id);
        EXPECT_EQ(m->root, b->root);
        EXPECT_EQ(at(move, d + "/bind"), nullptr);

        EXPECT_EQ(at(lazy, d + "/moved"), nullptr) << section(r.console, "mountinfo lazy " + d);
        EXPECT_EQ(lazy.size() + 1, move.size());
    }

    std::vector<MountLine> tmp = parse(section(r.console, "mountinfo tmpfs"));
    const MountLine *t = at(tmp, "/vfs-tmp");
    ASSERT_NE(t, nullptr) << section(r.console, "mountinfo tmpfs");
    EXPECT_EQ(t->type, "tmpfs");
    EXPECT_EQ(t->source, "vfstmp");
    EXPECT_EQ(t->root, "/");
    EXPECT_EQ(t->parent, root->id);
    EXPECT_NE(t->super_options.find("mode=750"), std::string::npos) << t->super_options;
    EXPECT_EQ(parse(section(r.console, "mountinfo end")).size(), start.size());
}

} // namespace
} // namespace karvo::test
