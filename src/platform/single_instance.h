#pragma once
// One program per user session: a second start hands over to the first (which shows its window)
// and ends. The session is the user's desktop login: on Linux the X display within the user's
// runtime directory, on Windows the Local\ namespace of the logon session.
#include <memory>

namespace hushwave::platform {

// Held by the first instance of a session for as long as it runs. GUI thread only.
class SingleInstance {
public:
    virtual ~SingleInstance() = default;
    // True when another start of the program asked this one to show itself since the last call.
    // Never blocks.
    virtual bool take_show_request() = 0;
};

// Claims the session for this process. Returns the claim, or nothing when another instance holds
// it: that instance has then been asked to show its window (and allowed to take the foreground).
// When the session cannot be claimed for another reason (no runtime directory, no socket), the
// returned claim holds nothing and never reports a request: the program runs as if alone.
std::unique_ptr<SingleInstance> claim_single_instance();

}  // namespace hushwave::platform
