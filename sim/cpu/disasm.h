#pragma once
// One-line disassembly for the instruction trace and the fatal-state report.
#include <cstdint>
#include <string>

namespace sim {

std::string disasm(uint32_t word, uint32_t pc);

} // namespace sim
