// The release override of the old-numbering personality and the unit
// normalisation of sysinfo.
#include <karvo/ktest.h>
#include <karvo/string.h>
#include <karvo/sysinfo.h>
#include <karvo/utsname.h>

static void release_override(struct ktest *t)
{
    static const struct {
        const char *release;
        unsigned long len;
        const char *want;
    } cases[] = {
        {"4.10.6", 65, "2.6.70"},
        {"4.10.6-rc1", 65, "2.6.70-rc1"},
        // The scan stops at the third dot: the rest is kept with it.
        {"4.10.6.2-x", 65, "2.6.70.2-x"},
        {"4.0", 65, "2.6.60"},
        {"3.2.1+", 65, "2.6.62+"},
        // The oldest record's 9-byte field.
        {"4.10.6-longname", 9, "2.6.70-l"},
    };
    char buf[65];
    for (const auto &k : cases) {
        memset(buf, 'x', sizeof(buf));
        uname_release_override(buf, k.len, k.release);
        KTEST_EXPECT_EQ(t, strcmp(buf, k.want), 0);
    }
    KTEST_EXPECT_EQ(t, strcmp(init_utsname()->release, "4.10.6"), 0);
}

static void sysinfo_units(struct ktest *t)
{
    // 256 MiB of RAM in 4 KiB pages, no swap: bytes, unit 1.
    struct sysinfo s = {};
    s.totalram = 65536;
    s.freeram = 1000;
    s.sharedram = 3;
    s.bufferram = 7;
    s.totalhigh = 2;
    s.freehigh = 1;
    s.mem_unit = 4096;
    sysinfo_normalise(&s);
    KTEST_EXPECT_EQ(t, s.mem_unit, 1u);
    KTEST_EXPECT_EQ(t, s.totalram, 256ul << 20);
    KTEST_EXPECT_EQ(t, s.freeram, 1000ul * 4096);
    KTEST_EXPECT_EQ(t, s.sharedram, 3ul * 4096);
    KTEST_EXPECT_EQ(t, s.bufferram, 7ul * 4096);
    KTEST_EXPECT_EQ(t, s.totalhigh, 2ul * 4096);
    KTEST_EXPECT_EQ(t, s.freehigh, 4096ul);

    // RAM plus swap of 4 GiB or more stays in pages.
    static const struct {
        unsigned long ram, swap;
        unsigned unit;
    } cases[] = {
        {0xfffff, 0, 1},       // just under 4 GiB: bytes
        {0x80000, 0x80000, 4096}, // exactly 4 GiB: pages
        {0xfffffffful, 1, 4096},  // the page sum itself overflows
    };
    for (const auto &k : cases) {
        struct sysinfo v = {};
        v.totalram = k.ram;
        v.totalswap = k.swap;
        v.freeswap = k.swap;
        v.mem_unit = 4096;
        sysinfo_normalise(&v);
        KTEST_EXPECT_EQ(t, v.mem_unit, k.unit);
        unsigned long scale = k.unit == 1 ? 4096 : 1;
        KTEST_EXPECT_EQ(t, v.totalram, k.ram * scale);
        KTEST_EXPECT_EQ(t, v.freeswap, k.swap * scale);
    }
}

static const struct ktest_case sys_cases[] = {
    KTEST_CASE(release_override),
    KTEST_CASE(sysinfo_units),
    {},
};
KTEST_SUITE(system_names, sys_cases);
