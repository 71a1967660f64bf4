/*
 * Holds the NTP clock model's scaled constants, the adjtimex mode bits, status bits and clock
 * states, and the 128-byte o32 timex record copied across the user boundary. The declared calls
 * check such a record, apply it, and expose the tick length and the next leap time.
 */
#pragma once
// The clock discipline's record at the user boundary (adjtimex) and the
// kernel half of the NTP clock model.
#include <karvo/compiler.h>
#include <karvo/ktime.h>
#include <karvo/time64.h>
#include <karvo/types.h>

#define NTP_SCALE_SHIFT 32
#define NTP_PHASE_LIMIT 16000000L   // maximum error, microseconds
#define MAXPHASE 500000000L         // nanoseconds
#define MAXFREQ 500000L             // nanoseconds per second (500 ppm)
// 500 ppm in NTP's scale, the nanoseconds-per-second value with 32 fractional bits below it.
#define MAXFREQ_SCALED ((s64)MAXFREQ << NTP_SCALE_SHIFT)
#define MAXTC 10
#define MINSEC 256
#define MAXSEC 2048
#define SHIFT_PLL 2
#define SHIFT_FLL 2
#define MAXTIMECONST 10
#define NTP_INTERVAL_FREQ 1000
// 1000000 ns, the length of one tick at 1000 Hz.
#define NTP_INTERVAL_LENGTH (NSEC_PER_SEC / NTP_INTERVAL_FREQ)
// 1000 << 16 = 65536000. Multiplying a ppm value that has 16 fractional bits by this gives
// nanoseconds per second with 32 fractional bits.
#define PPM_SCALE ((s64)NSEC_PER_USEC << (NTP_SCALE_SHIFT - 16))
#define PPM_SCALE_INV_SHIFT 19
// 2^51 / 65536000 + 1 = 34359739, so (v * PPM_SCALE_INV) >> 51 approximates v / PPM_SCALE by a
// multiply and a shift.
#define PPM_SCALE_INV ((1LL << (PPM_SCALE_INV_SHIFT + NTP_SCALE_SHIFT)) / PPM_SCALE + 1)

// Mode bits.
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_SETOFFSET 0x0100
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
#define ADJ_ADJTIME 0x8000
// ADJ_ADJTIME with ADJ_OFFSET set. ADJ_OFFSET_READONLY has the same value as ADJ_NANO.
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define ADJ_OFFSET_READONLY 0x2000

// Status bits; the high byte is read-only for user space.
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
#define STA_RONLY 0xff00

// Clock states.
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

// 128 bytes, 32-bit fields: the o32 user record.
struct timex {
    u32 modes;
    s32 offset;
    s32 freq;
    s32 maxerror;
    s32 esterror;
    s32 status;
    s32 constant;
    s32 precision;
    s32 tolerance;
    struct timeval time;
    s32 tick;
    s32 ppsfreq;
    s32 jitter;
    s32 shift;
    s32 stabil;
    s32 jitcnt;
    s32 calcnt;
    s32 errcnt;
    s32 stbcnt;
    s32 tai;
    s32 reserved[11];
};
// The record is 32 four-byte words: 9 fields, the 2-word timeval, 10 more fields and 11 reserved.
static_assert(sizeof(struct timex) == 128, "timex is the 128-byte user record");

__BEGIN_DECLS
extern unsigned long tick_usec;
extern unsigned long tick_nsec;

void ntp_init(void);
void ntp_clear(void);
u64 ntp_tick_length(void);
ktime_t ntp_get_next_leap(void);
int second_overflow(time64_t secs);
int ntp_validate_timex(struct timex *txc);
int __do_adjtimex(struct timex *txc, struct timespec64 *ts, s32 *time_tai);
void ntp_notify_cmos_timer(void);
__END_DECLS
