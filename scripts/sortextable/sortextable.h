// Sorting the kernel's exception table inside the linked image, so that the
// kernel can search it as stored and does not sort it at boot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sortextable {

// Sorts the 8-byte {insn, fixup} entries of section "__ex_table" by insn and
// clears the word `main_extable_sort_needed`, in an ELF32 little-endian image
// held in memory.  Returns an empty string on success, else what is wrong.
std::string sort_image(std::vector<uint8_t> &image);

} // namespace sortextable
