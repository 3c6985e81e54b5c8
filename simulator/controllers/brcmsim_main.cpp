// brcmsim: the head-unit side's Broadcom controller on a pty for the unit on the PC. It links the
// port, provides the board's controller files that are missing (address settings, reset line) and
// the patch file of the installed system, answers every command, and runs until SIGTERM or SIGINT;
// then it lists the commands it was sent and the address it holds.
#include <cstdint>
#include <cstdio>
#include <string>

#include "simulator/controllers/ControllerProgram.h"
#include "simulator/controllers/FakeBroadcom.h"
#include "util/SysPath.h"

int main(int argc, char** argv) {
    std::string link = "/dev/tarn/bthu/port";
    if (!controllers::parseLink(argc, argv, "brcmsim", link)) {
        return 2;
    }
    controllers::blockStopSignals();

    using controllers::provide;
    provide(util::sysPath("/dev/tarn/bthu/btconf.conf"), "addr=00:1a:7d:da:71:0b\n");
    provide(util::sysPath("/dev/tarn/bthu/reset"), "1");
    provide(controllers::FakeBroadcom::kPatchFile, controllers::FakeBroadcom::samplePatch());

    controllers::FakeBroadcom chip;
    if (!chip.linkAt(link)) {
        std::fprintf(stderr, "brcmsim: cannot link %s\n", link.c_str());
        return 1;
    }
    std::printf("brcmsim: controller on %s\n", link.c_str());
    std::fflush(stdout);
    controllers::waitForStop();
    std::printf("brcmsim: commands:");
    for (uint16_t opcode : chip.opcodes()) {
        std::printf(" %04x", opcode);
    }
    const auto a = chip.address();
    std::printf("\nbrcmsim: address %02x:%02x:%02x:%02x:%02x:%02x\n", a[5], a[4], a[3], a[2], a[1], a[0]);
    return 0;
}
