#pragma once
// 16550 register numbers and bits.  Register n lies at byte offset
// n << reg_shift of the port.
#define UART_RX 0  // receive buffer (read)
#define UART_TX 0  // transmit holding (write)
#define UART_DLL 0 // divisor latch low (with LCR DLAB)
#define UART_DLM 1 // divisor latch high (with LCR DLAB)
#define UART_IER 1
#define UART_IIR 2 // (read)
#define UART_FCR 2 // (write)
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_MSR 6
#define UART_SCR 7

#define UART_IER_UUE 0x40 // unit enable of XScale ports: kept when masking

#define UART_LCR_DLAB 0x80
#define UART_LCR_WLEN8 0x03

#define UART_MCR_DTR 0x01
#define UART_MCR_RTS 0x02
#define UART_MCR_LOOP 0x10

#define UART_LSR_DR 0x01
#define UART_LSR_THRE 0x20
#define UART_LSR_TEMT 0x40
#define UART_LSR_BOTH_EMPTY (UART_LSR_THRE | UART_LSR_TEMT)
