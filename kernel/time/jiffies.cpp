// The tick count and the lock that keeps its two halves together.
#include <karvo/jiffies.h>
#include <karvo/timekeeping.h>

extern "C" {

// Starts five minutes before the low word wraps, so that code that
// compares tick values wrongly fails soon after boot rather than after
// 49 days.  Aligned so that `jiffies` can be its low word.
__attribute__((aligned(8))) u64 jiffies_64 = (u64)INITIAL_JIFFIES;

DEFINE_SEQLOCK(jiffies_lock);

u64 get_jiffies_64(void)
{
    unsigned seq;
    u64 ret;
    do {
        seq = read_seqbegin(&jiffies_lock);
        ret = jiffies_64;
    } while (read_seqretry(&jiffies_lock, seq));
    return ret;
}

} // extern "C"

// The 32-bit count is the low word of jiffies_64 on this little-endian
// machine: one store of the tick updates both.
__asm__(".globl jiffies\n"
        ".type jiffies, @object\n"
        ".size jiffies, 4\n"
        ".set jiffies, jiffies_64\n");
