#pragma once
// Where the tests' data files are: the tests/ directory of the source tree.
#include <string>

namespace hushwave::test {

const char* data_dir();

// A file under tests/, given its path from there ("rnnoise/data/network_golden.bin").
inline std::string data_path(const std::string& relative) { return std::string(data_dir()) + "/" + relative; }

}  // namespace hushwave::test
