#include "soc/soc.h"

namespace sim {

void attach_soc(BoardBuilder &board, const BoardConfig &cfg)
{
    // Blocks are mapped here as they are modelled; an access elsewhere is
    // logged by the board and reads 0.
    (void)board;
    (void)cfg;
}

} // namespace sim
