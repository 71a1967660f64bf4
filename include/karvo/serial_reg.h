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
#define UART_EFR 2 // with LCR 0xbf
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_MSR 6
#define UART_SCR 7
#define UART_EXAR_EFR 9
#define UART_EXAR_SLEEP 0x8b
#define UART_EXAR_DVID 0x8d
#define UART_ALTR_AFR 0x40
#define UART_ALTR_TX_LOW 0x41
#define UART_ICR UART_LSR // 16C950 indexed control data port
#define UART_ACR 0x00
#define UART_ID1 0x08
#define UART_ID2 0x09
#define UART_ID3 0x0a
#define UART_REV 0x0b
#define UART_CSR 0x0c
#define UART_NS_EXCR2 4 // in the bank of LCR 0xe0

#define UART_IER_RDI 0x01
#define UART_IER_THRI 0x02
#define UART_IER_RLSI 0x04
#define UART_IER_MSI 0x08
#define UART_IER_RTOIE 0x10
#define UART_IER_SLEEP 0x10
#define UART_IER_UUE 0x40 // unit enable of XScale ports: kept when masking

#define UART_IIR_NO_INT 0x01
#define UART_IIR_ID 0x0e
#define UART_IIR_THRI 0x02
#define UART_IIR_RDI 0x04
#define UART_IIR_RLSI 0x06
#define UART_IIR_RX_TIMEOUT 0x0c

#define UART_FCR_ENABLE_FIFO 0x01
#define UART_FCR_CLEAR_RCVR 0x02
#define UART_FCR_CLEAR_XMIT 0x04
#define UART_FCR7_64BYTE 0x20
#define UART_FCR_TRIGGER_MASK 0xc0

#define UART_LCR_WLEN5 0x00
#define UART_LCR_WLEN6 0x01
#define UART_LCR_WLEN7 0x02
#define UART_LCR_WLEN8 0x03
#define UART_LCR_STOP 0x04
#define UART_LCR_PARITY 0x08
#define UART_LCR_EPAR 0x10
#define UART_LCR_SPAR 0x20
#define UART_LCR_SBC 0x40
#define UART_LCR_DLAB 0x80
#define UART_LCR_CONF_MODE_A 0x80
#define UART_LCR_CONF_MODE_B 0xbf

#define UART_MCR_DTR 0x01
#define UART_MCR_RTS 0x02
#define UART_MCR_OUT1 0x04
#define UART_MCR_OUT2 0x08
#define UART_MCR_LOOP 0x10
#define UART_MCR_AFE 0x20

#define UART_LSR_DR 0x01
#define UART_LSR_OE 0x02
#define UART_LSR_PE 0x04
#define UART_LSR_FE 0x08
#define UART_LSR_BI 0x10
#define UART_LSR_THRE 0x20
#define UART_LSR_TEMT 0x40
#define UART_LSR_BRK_ERROR_BITS 0x1e
#define UART_LSR_BOTH_EMPTY (UART_LSR_THRE | UART_LSR_TEMT)

#define UART_MSR_DCTS 0x01
#define UART_MSR_DDSR 0x02
#define UART_MSR_TERI 0x04
#define UART_MSR_DDCD 0x08
#define UART_MSR_ANY_DELTA 0x0f
#define UART_MSR_CTS 0x10
#define UART_MSR_DSR 0x20
#define UART_MSR_RI 0x40
#define UART_MSR_DCD 0x80

#define UART_EFR_ECB 0x10
#define UART_EFR_CTS 0x80
