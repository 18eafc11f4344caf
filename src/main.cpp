#include <csignal>
#include <string_view>
#include <vector>

#include "self_test.h"

int main(int argc, char** argv) {
#ifdef SIGPIPE
    // A closed standard output must not end the program; such writes are simply lost.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::vector<std::string_view> args(argv, argv + argc);
    return hushwave::run_program(args);
}
