#pragma once
// The SoC around the QMIPS core: register blocks, serial ports and the boot
// firmware, attached to a board at power-on.
#include "core/config.h"
#include "core/device.h"

namespace sim {

// Maps every modelled SoC block and installs the firmware (unless cfg.bare).
// A serial back end that cannot be opened stops the board before it runs.
void attach_soc(BoardBuilder &board, const BoardConfig &cfg);

} // namespace sim
