#pragma once
// For suites that drive an 8250 port's transmitter directly, without a tty
// writing into it: text goes on the port's transmit ring as the tty layer
// would put it there.
#include <karvo/delay.h>
#include <karvo/serial_core.h>
#include <karvo/spinlock.h>

namespace uart_test {

// Queues text on the ring and starts the transmitter.
inline void send(struct uart_port *port, const char *text)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    struct xmit_ring *x = &port->state->xmit;
    for (const char *c = text; *c; c++) {
        x->buf[x->head] = (u8)*c;
        x->head = (x->head + 1) & (UART_XMIT_SIZE - 1);
    }
    port->ops->start_tx(port);
    spin_unlock_irqrestore(&port->lock, flags);
}

// Up to a second for the ring and the transmitter to empty.
inline bool drained(struct uart_port *port)
{
    for (int i = 0; i < 1000; i++) {
        if (uart_circ_empty(&port->state->xmit) && port->ops->tx_empty(port))
            return true;
        mdelay(1);
    }
    return false;
}

} // namespace uart_test
