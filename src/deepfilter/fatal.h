#pragma once
// The DeepFilterNet engine's fatal faults during construction.
#include <stdexcept>
#include <string>

namespace hushwave::deepfilter {

// A defect of the model bundle or a broken internal invariant found while an engine is being
// built. Thrown only on construction paths; DeepFilterDenoiser's construction catches it and
// reports "DeepFilterNet model failed to load". Per-frame code never throws.
class FatalFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void raise_fatal(const std::string& message) { throw FatalFault(message); }

// The engine's diagnostic messages. This program routes them nowhere, so the arguments are not
// even formatted (a per-frame call costs nothing and allocates nothing).
template <class... Args>
inline void diagnostic(const char* /*message*/, const Args&... /*args*/) {}

}  // namespace hushwave::deepfilter
