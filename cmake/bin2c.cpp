// Turns a binary file into a C++ source file holding it as a byte array (build-time asset embedding).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT.cpp SYMBOL\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bin2c: cannot read %s\n", argv[1]);
        return 1;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Output goes to a sibling file and takes its final name only by the rename at the end, so an
    // interrupted run leaves an earlier output untouched.
    const std::string tmp = std::string(argv[2]) + ".tmp";
    std::FILE* out = std::fopen(tmp.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "bin2c: cannot write %s\n", tmp.c_str());
        return 1;
    }
    std::fprintf(out, "#include <cstddef>\nnamespace hushwave::assets {\n");
    // Without extern, a const array at namespace scope has internal linkage and other source files
    // could not link to it.
    std::fprintf(out, "alignas(16) extern const unsigned char %s[] = {", argv[3]);
    std::string line;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) line += "\n";
        line += std::to_string(bytes[i]);
        line += ',';
        if (line.size() > 4096) {
            std::fputs(line.c_str(), out);
            line.clear();
        }
    }
    std::fputs(line.c_str(), out);
    // An array needs at least one element, so empty input gets a lone 0 while the size written
    // below stays 0.
    if (bytes.empty()) std::fputs("0", out);
    std::fprintf(out, "\n};\nextern const std::size_t %s_size = %zu;\n}\n", argv[3], bytes.size());
    const bool ok = std::fclose(out) == 0;
    if (!ok || std::rename(tmp.c_str(), argv[2]) != 0) {
        std::fprintf(stderr, "bin2c: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
