// csrsim: the phone side's CSR controller on a pty for the unit on the PC. It links the port,
// provides the board's controller files that are missing (address and trim, board PS keys, reset
// line) and the controller files of the installed system (PS-key check and patch), and runs until
// SIGTERM or SIGINT.
#include <cstdio>
#include <string>

#include "simulator/controllers/ControllerProgram.h"
#include "simulator/controllers/FakeCsr.h"
#include "util/SysPath.h"

int main(int argc, char** argv) {
    std::string link = "/dev/tarn/btph/port";
    if (!controllers::parseLink(argc, argv, "csrsim", link)) {
        return 2;
    }
    controllers::blockStopSignals();

    using controllers::provide;
    provide(util::sysPath("/dev/tarn/btph/btconf.conf"), "addr=00:1a:7d:da:71:0a\ntrim=25\n");
    provide(util::sysPath("/dev/tarn/btph/btconfig.psr"), "// board keys\n&0246 = 0010\n");
    provide(util::sysPath("/dev/tarn/btph/reset"), "0");
    provide(
        "config/bluetooth/csr/PsKeyCheck.psr",
        "// host interface H4, UART speed, flow control\n&01f9 = 0003\n&01ea = 0001 c200\n&01c0 = 08a8\n");
    provide("config/bluetooth/csr/0x1a2b.psr", "// patch of revision 0x1a2b\n&0212 = 0001 0002\n");

    controllers::FakeCsr chip;
    if (!chip.linkAt(link)) {
        std::fprintf(stderr, "csrsim: cannot link %s\n", link.c_str());
        return 1;
    }
    std::printf("csrsim: controller on %s\n", link.c_str());
    std::fflush(stdout);
    controllers::waitForStop();
    std::printf("csrsim: bring-up steps:");
    for (const auto& step : chip.steps()) {
        std::printf(" [%s]", step.c_str());
    }
    std::printf("\ncsrsim: H4 commands after the warm reset: %zu\n", chip.h4Opcodes().size());
    return 0;
}
