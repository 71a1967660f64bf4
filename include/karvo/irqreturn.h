#pragma once
// What an interrupt handler answers; the answers of a shared line's
// handlers are or-ed together.
enum irqreturn {
    IRQ_NONE = 0,
    IRQ_HANDLED = 1,
    IRQ_WAKE_THREAD = 2,
};
typedef enum irqreturn irqreturn_t;
