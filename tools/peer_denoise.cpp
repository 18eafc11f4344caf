// hushwave-peer-denoise: runs a file through a peer suppressor (SpeexDSP or WebRTC NS) with the
// same file handling and alignment as hushwave-denoise, for side-by-side evaluation.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "offline.h"
#include "peers.h"

int main(int argc, char** argv) {
    if (argc != 5 || std::string(argv[1]) != "--method") {
        std::fputs("usage: hushwave-peer-denoise --method speex|webrtc INPUT OUTPUT\n", stderr);
        return 1;
    }
    auto peer = hushwave::peers::create_peer(argv[2]);
    if (!peer) {
        std::fprintf(stderr, "hushwave-peer-denoise: %s\n", peer.error().c_str());
        return 1;
    }
    const auto done = hushwave::offline::denoise_file(argv[3], argv[4], *peer->denoiser, peer->delay_samples, {},
                                                      ::isatty(STDERR_FILENO) != 0);
    if (!done) {
        std::fprintf(stderr, "hushwave-peer-denoise: %s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
