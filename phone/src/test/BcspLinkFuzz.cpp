// Bytes from the CSR chip through the BCSP link's receive thread: SLIP decoding, the frame
// check, link signals, acknowledgements and the payload queue. The link runs once over a
// pseudo-terminal; each input is written to the chip's side, followed by a marker frame, and
// the payloads are read back until the marker comes, while the link's acknowledgements are
// drained so its writes never block.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bluesdk-linux/bcsp.h"
#include "phone/src/bcsp_link.h"

namespace {

const uint8_t kMarker[] = {'e', 'n', 'd', 0x5A};

int openLink() {
    int chip = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (chip < 0 || grantpt(chip) != 0 || unlockpt(chip) != 0 || bcsp_link_open(ptsname(chip), "dtr") != 0) {
        std::abort();
    }
    return chip;
}

void drain(int chip) {
    uint8_t sink[512];
    while (read(chip, sink, sizeof sink) > 0) {
    }
}

// Writes all of bytes to the chip's side, draining what the link sends meanwhile.
void writeAll(int chip, const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        pollfd p = {chip, POLLIN | POLLOUT, 0};
        (void)poll(&p, 1, 100);
        drain(chip);
        ssize_t n = write(chip, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        }
    }
}

std::vector<uint8_t> markerFrame() {
    BcspHeader h{};
    h.crc = true;
    h.channel = BCSP_CHANNEL_HCI;
    std::vector<uint8_t> frame(BCSP_MAX_FRAME + 1);
    frame[0] = 0xC0;  // ends whatever frame the input left open
    frame.resize(1 + bcsp_encode(&h, kMarker, sizeof kMarker, frame.data() + 1, BCSP_MAX_FRAME));
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int chip = openLink();
    static const std::vector<uint8_t> marker = markerFrame();
    std::vector<uint8_t> bytes(data, data + size);
    bytes.insert(bytes.end(), marker.begin(), marker.end());
    writeAll(chip, bytes);
    uint8_t payload[BCSP_RX_BUFFER];
    for (int quiet = 0;;) {
        drain(chip);
        std::size_t n = bcsp_link_read(payload, sizeof payload, bcsp_link_deadline(100));
        if (n == sizeof kMarker && std::memcmp(payload, kMarker, n) == 0) {
            return 0;
        }
        // Ten seconds without the marker: the receive thread stalled or lost it.
        if (n == 0 && ++quiet == 100) {
            __builtin_trap();
        }
    }
}
