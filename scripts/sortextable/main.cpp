// sortextable <image>: sorts the image's exception table in place and marks
// it sorted, so that start-up can use it as stored.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "sortextable.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: sortextable <image>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
        std::fprintf(stderr, "sortextable: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string err = sortextable::sort_image(img);
    if (!err.empty()) {
        std::fprintf(stderr, "sortextable: %s: %s\n", argv[1], err.c_str());
        return 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(img.data()), std::streamsize(img.size()));
    if (!out) {
        std::fprintf(stderr, "sortextable: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
