// Generated UUIDs: version and variant bits, and two draws that differ.  The
// generator keeps a state per CPU, seeded at start-up by an init call: the
// case runs on the memory suites' per-CPU areas and seeds as start-up does.
#include <karvo/ktest.h>
#include <karvo/string.h>
#include <karvo/uuid.h>

#include "../../../mm/tests/alloc_env.h"

extern "C" int prandom_init(void);

namespace {

void generated_uuids_carry_version_and_variant(struct ktest *t)
{
    alloc_test_boot boot;
    prandom_init();
    uuid_be b1, b2;
    uuid_le l1;
    uuid_be_gen(&b1);
    uuid_be_gen(&b2);
    uuid_le_gen(&l1);
    // Version 4 in the high nibble of the third field's first byte in text
    // order: byte 6 big-endian, byte 7 little-endian; the variant in byte 8.
    KTEST_EXPECT_EQ(t, b1.b[6] >> 4, 4);
    KTEST_EXPECT_EQ(t, b2.b[6] >> 4, 4);
    KTEST_EXPECT_EQ(t, l1.b[7] >> 4, 4);
    KTEST_EXPECT_EQ(t, b1.b[8] & 0xc0, 0x80);
    KTEST_EXPECT_EQ(t, l1.b[8] & 0xc0, 0x80);
    KTEST_EXPECT_TRUE(t, memcmp(b1.b, b2.b, 16) != 0);
    KTEST_EXPECT_TRUE(t, memcmp(b1.b, l1.b, 16) != 0);
}

const struct ktest_case uuid_gen_cases[] = {
    KTEST_CASE(generated_uuids_carry_version_and_variant),
    {},
};

} // namespace

KTEST_SUITE(uuid_gen, uuid_gen_cases);
