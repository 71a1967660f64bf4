/*
 * Lays out the terminal settings: the flag bits of the four flag words, the slots of c_cc, and the
 * records that ioctl requests copy. struct termios serves both as the kernel's record and as the
 * 48-byte user record, and the plain user form is its first 40 bytes, so that form has no speed
 * fields. termio, sgttyb and ltchars are smaller layouts whose sizes static_assert pins. The
 * request numbers come in two name sets that expand to the same values.
 */
#pragma once
// Terminal settings: the record every line carries, its flag bits and
// control-character slots as this MIPS system numbers them, and the user
// layouts of the historical requests.
#include <karvo/compiler.h>
#include <karvo/types.h>

// c_cc has 23 slots; no macro here names slot 11 or slots 18 to 22.
#define NCCS 23

// Control-character slots.
#define VINTR 0
#define VQUIT 1
#define VERASE 2
#define VKILL 3
#define VMIN 4
#define VTIME 5
#define VEOL2 6
#define VSWTC 7
#define VSTART 8
#define VSTOP 9
#define VSUSP 10
#define VREPRINT 12
#define VDISCARD 13
#define VWERASE 14
#define VLNEXT 15
#define VEOF 16
#define VEOL 17

// Input flags.
#define IGNBRK 0x0001
#define BRKINT 0x0002
#define IGNPAR 0x0004
#define PARMRK 0x0008
#define INPCK 0x0010
#define ISTRIP 0x0020
#define INLCR 0x0040
#define IGNCR 0x0080
#define ICRNL 0x0100
#define IUCLC 0x0200
#define IXON 0x0400
#define IXANY 0x0800
#define IXOFF 0x1000
#define IMAXBEL 0x2000
#define IUTF8 0x4000

// Output flags.
#define OPOST 0x0001
#define OLCUC 0x0002
#define ONLCR 0x0004
#define OCRNL 0x0008
#define ONOCR 0x0010
#define ONLRET 0x0020
#define OFILL 0x0040
#define OFDEL 0x0080
// TABDLY is a two-bit field. TAB0 clears it, and XTABS sets both bits, so it equals the whole
// field.
#define TABDLY 0x1800
#define TAB0 0x0000
#define XTABS 0x1800

// Control flags.
#define CBAUD 0x0000100f
#define B0 0x00000000
#define B50 0x00000001
#define B75 0x00000002
#define B110 0x00000003
#define B134 0x00000004
#define B150 0x00000005
#define B200 0x00000006
#define B300 0x00000007
#define B600 0x00000008
#define B1200 0x00000009
#define B1800 0x0000000a
#define B2400 0x0000000b
#define B4800 0x0000000c
#define B9600 0x0000000d
#define B19200 0x0000000e
#define B38400 0x0000000f
// CSIZE is two bits; CS5 to CS8 take the values 0, 0x10, 0x20 and 0x30.
#define CSIZE 0x00000030
#define CS5 0x00000000
#define CS6 0x00000010
#define CS7 0x00000020
#define CS8 0x00000030
#define CSTOPB 0x00000040
#define CREAD 0x00000080
#define PARENB 0x00000100
#define PARODD 0x00000200
#define HUPCL 0x00000400
#define CLOCAL 0x00000800
#define CBAUDEX 0x00001000
#define BOTHER 0x00001000
#define B57600 0x00001001
#define B115200 0x00001002
#define B230400 0x00001003
#define B460800 0x00001004
#define B500000 0x00001005
#define B576000 0x00001006
#define B921600 0x00001007
#define B1000000 0x00001008
#define B1152000 0x00001009
#define B1500000 0x0000100a
#define B2000000 0x0000100b
#define B2500000 0x0000100c
#define B3000000 0x0000100d
#define B3500000 0x0000100e
#define B4000000 0x0000100f
// CIBAUD is CBAUD shifted left by IBSHIFT: 0x100f << 16 gives 0x100f0000, room for a second speed
// code in the upper half of c_cflag.
#define CIBAUD 0x100f0000
#define IBSHIFT 16
#define CMSPAR 0x40000000
#define CRTSCTS 0x80000000

// Local flags.
#define ISIG 0x00001
#define ICANON 0x00002
#define XCASE 0x00004
#define ECHO 0x00008
#define ECHOE 0x00010
#define ECHOK 0x00020
#define ECHONL 0x00040
#define NOFLSH 0x00080
#define IEXTEN 0x00100
#define ECHOCTL 0x00200
#define ECHOPRT 0x00400
#define ECHOKE 0x00800
#define FLUSHO 0x02000
#define PENDIN 0x04000
#define TOSTOP 0x08000
#define EXTPROC 0x10000

// tcflow and tcflush selectors.
#define TCOOFF 0
#define TCOON 1
#define TCIOFF 2
#define TCION 3
// The flush selectors reuse the values 0 to 2 of the flow selectors; the two sets go to different
// requests.
#define TCIFLUSH 0
#define TCOFLUSH 1
#define TCIOFLUSH 2

// The kernel's record and the 48-byte user record of the version-2 requests.
struct termios {
    u32 c_iflag;
    u32 c_oflag;
    u32 c_cflag;
    u32 c_lflag;
    u8 c_line;
    u8 c_cc[NCCS];
    u32 c_ispeed;
    u32 c_ospeed;
};
static_assert(sizeof(struct termios) == 48, "the version-2 user record");
static_assert(__builtin_offsetof(struct termios, c_ispeed) == 40, "speeds follow the characters");

// The plain user record: the first 40 bytes.
#define TERMIOS_PLAIN_SIZE 40

// Four 16-bit words (8 bytes), c_line and 8 control slots make 17 bytes; 16-bit alignment pads the
// record to 18.
struct termio {
    u16 c_iflag;
    u16 c_oflag;
    u16 c_cflag;
    u16 c_lflag;
    u8 c_line;
    u8 c_cc[8];
};
static_assert(sizeof(struct termio) == 18, "the termio user record");

// Four single bytes put the 32-bit sg_flags at offset 4, with no padding, for 8 bytes in all.
struct sgttyb {
    u8 sg_ispeed;
    u8 sg_ospeed;
    u8 sg_erase;
    u8 sg_kill;
    s32 sg_flags;
};
static_assert(sizeof(struct sgttyb) == 8, "the sgttyb user record");

// Six single-byte characters with no padding.
struct ltchars {
    u8 t_suspc, t_dsuspc, t_rprntc, t_flushc, t_werasc, t_lnextc;
};
static_assert(sizeof(struct ltchars) == 6, "the ltchars user record");

// Four 16-bit fields: rows, columns and two pixel sizes.
struct winsize {
    u16 ws_row;
    u16 ws_col;
    u16 ws_xpixel;
    u16 ws_ypixel;
};

// Terminal ioctl numbers.
#define TCGETA 0x5401
#define TCSETA 0x5402
#define TCSETAW 0x5403
#define TCSETAF 0x5404
#define TCSBRK 0x5405
#define TCXONC 0x5406
#define TCFLSH 0x5407
#define TCGETS 0x540d
#define TCSETS 0x540e
#define TCSETSW 0x540f
#define TCSETSF 0x5410
#define TIOCGSOFTCAR 0x5481
#define TIOCSSOFTCAR 0x5482
#define TIOCGLCKTRMIOS 0x548b
#define TIOCSLCKTRMIOS 0x548c
#define TCGETS2 0x4030542a
#define TCSETS2 0x8030542b
#define TCSETSW2 0x8030542c
#define TCSETSF2 0x8030542d
#define TIOCGETP 0x7408
#define TIOCSETP 0x7409
#define TIOCSETN 0x740a
#define TIOCGLTC 0x7474
#define TIOCSLTC 0x7475
#define TIOCOUTQ 0x7472
#define FIONREAD 0x467f
#define TIOCSETD 0x7401
#define TIOCGETD 0x7400

// Requests every tty node serves, with the names of the tty core.
#define TTY_IOC_INJECT_INPUT 0x5472
#define TTY_IOC_GET_WINSIZE 0x40087468u
#define TTY_IOC_SET_WINSIZE 0x80087467u
#define TTY_IOC_REDIRECT_CONSOLE 0x80047478u
#define TTY_IOC_SET_NONBLOCK 0x667e
#define TTY_IOC_SET_EXCLUSIVE 0x740d
#define TTY_IOC_CLEAR_EXCLUSIVE 0x740e
#define TTY_IOC_GET_EXCLUSIVE 0x40045440u
#define TTY_IOC_DROP_CTTY 0x5471
#define TTY_IOC_SET_CTTY 0x5480
#define TTY_IOC_GET_FG_GROUP 0x40047477u
#define TTY_IOC_SET_FG_GROUP 0x80047476u
#define TTY_IOC_GET_SESSION 0x7416
// Defined through TIOCGETD and TIOCSETD, so these are 0x7400 and 0x7401.
#define TTY_IOC_GET_LDISC TIOCGETD
#define TTY_IOC_SET_LDISC TIOCSETD
#define TTY_IOC_HANGUP 0x5437
#define TTY_IOC_GET_DEVICE 0x40045432u
#define TTY_IOC_BREAK_ON 0x5427
#define TTY_IOC_BREAK_OFF 0x5428
// The same value as TCSBRK; the tenths form has its own number.
#define TTY_IOC_SEND_BREAK TCSBRK
#define TTY_IOC_SEND_BREAK_TENTHS 0x5486
#define TTY_IOC_GET_MODEM_LINES 0x741d
#define TTY_IOC_SET_MODEM_BITS 0x741b
#define TTY_IOC_CLEAR_MODEM_BITS 0x741c
#define TTY_IOC_SET_MODEM_LINES 0x741a
#define TTY_IOC_GET_COUNTERS 0x5492
#define TTY_IOC_FLUSH TCFLSH
#define TTY_IOC_SET_SERIAL_INFO 0x5485
// A pseudo-terminal master's own requests.
#define TTY_IOC_SET_PTY_LOCK 0x80045431u
#define TTY_IOC_GET_PTY_LOCK 0x40045439u
#define TTY_IOC_PACKET_MODE 0x5470
#define TTY_IOC_GET_PACKET_MODE 0x40045438u
#define TTY_IOC_GET_PTY_NUMBER 0x40045430u
#define TTY_IOC_SIGNAL_SLAVE 0x80045436u
// The same requests by the names programs use.
#define TIOCSPTLCK TTY_IOC_SET_PTY_LOCK
#define TIOCGPTLCK TTY_IOC_GET_PTY_LOCK
#define TIOCPKT TTY_IOC_PACKET_MODE
#define TIOCGPKT TTY_IOC_GET_PACKET_MODE
#define TIOCGPTN TTY_IOC_GET_PTY_NUMBER
#define TIOCSIG TTY_IOC_SIGNAL_SLAVE
#define TIOCSTI TTY_IOC_INJECT_INPUT
#define TIOCGWINSZ TTY_IOC_GET_WINSIZE
#define TIOCSWINSZ TTY_IOC_SET_WINSIZE
#define TIOCCONS TTY_IOC_REDIRECT_CONSOLE
#define FIONBIO TTY_IOC_SET_NONBLOCK
#define TIOCEXCL TTY_IOC_SET_EXCLUSIVE
#define TIOCNXCL TTY_IOC_CLEAR_EXCLUSIVE
#define TIOCGEXCL TTY_IOC_GET_EXCLUSIVE
#define TIOCNOTTY TTY_IOC_DROP_CTTY
#define TIOCSCTTY TTY_IOC_SET_CTTY
#define TIOCGPGRP TTY_IOC_GET_FG_GROUP
#define TIOCSPGRP TTY_IOC_SET_FG_GROUP
#define TIOCGSID TTY_IOC_GET_SESSION
#define TIOCVHANGUP TTY_IOC_HANGUP
#define TIOCGDEV TTY_IOC_GET_DEVICE
#define TIOCSBRK TTY_IOC_BREAK_ON
#define TIOCCBRK TTY_IOC_BREAK_OFF
#define TCSBRKP TTY_IOC_SEND_BREAK_TENTHS
#define TIOCMGET TTY_IOC_GET_MODEM_LINES
#define TIOCMBIS TTY_IOC_SET_MODEM_BITS
#define TIOCMBIC TTY_IOC_CLEAR_MODEM_BITS
#define TIOCMSET TTY_IOC_SET_MODEM_LINES
#define TIOCGICOUNT TTY_IOC_GET_COUNTERS

__BEGIN_DECLS
extern const u32 baud_table[31];
extern const u32 baud_bits[31];
u32 tty_termios_baud_rate(const struct termios *termios);
u32 tty_termios_input_baud_rate(const struct termios *termios);
// Takes separate input and output speeds.
void tty_termios_encode_baud_rate(struct termios *termios, u32 ibaud, u32 obaud);
void tty_termios_copy_hw(struct termios *nw, const struct termios *old);
int tty_termios_hw_change(const struct termios *a, const struct termios *b);
__END_DECLS
