// Bring-up figures against the fake CSR chip on a pty: the time from start to controller ready,
// the bytes on the line and their time at 115200 baud (a pty does not pace them), and the attempts
// needed when 5 % of the BCSP frames of channels 2 and 5 are lost.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "phone/src/btcfg.h"
#include "simulator/controllers/FakeCsr.h"
#include "util/SysPath.h"
#include "util/tarn_time.h"

namespace {

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

void prepare() {
    if (chdir(util::sysPath("/").c_str()) != 0) {
        std::exit(1);
    }
    for (const char* dir : {"config", "config/bluetooth", "config/bluetooth/csr"}) {
        mkdir(dir, 0700);
    }
    for (const char* dir : {"/dev", "/dev/tarn", "/dev/tarn/btph"}) {
        mkdir(util::sysPath(dir).c_str(), 0700);
    }
    writeFile("config/bluetooth/csr/PsKeyCheck.psr", "&01f9 = 0003\n&01ea = 0001 c200\n&01c0 = 08a8\n");
    writeFile("config/bluetooth/csr/0x1a2b.psr", "&0212 = 0001 0002\n&0213 = 0003\n&0214 = 0004 0005 0006\n");
    writeFile(util::sysPath("/dev/tarn/btph/btconfig.psr"), "&0246 = 0010\n");
    writeFile(util::sysPath("/dev/tarn/btph/btconf.conf"), "addr=00:1a:7d:da:71:0a\ntrim=25\n");
    writeFile(util::sysPath("/dev/tarn/btph/reset"), "0");
    setBluetoothConfigurationData(
        "/dev/tarn/btph/port,921600,hard,/dev/tarn/btph/reset,/dev/tarn/btph/btconf.conf");
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    if (getenv("TARN_ROOT") == nullptr) {
        std::fprintf(stderr, "set TARN_ROOT to a scratch directory\n");
        return 2;
    }
    prepare();

    double total = 0;
    std::size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
        controllers::FakeCsr chip;
        chip.linkAt("/dev/tarn/btph/port");
        BtChipConfig cfg{};
        const auto start = std::chrono::steady_clock::now();
        if (csr_bringUp(&cfg) != 0) {
            std::fprintf(stderr, "clean bring-up failed\n");
            return 1;
        }
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        bytes = chip.bytesFromHost() + chip.bytesToHost();
    }
    std::printf("start to ready: %.1f ms mean over %d runs (fixed waits 270 ms of it)\n", total / runs, runs);
    std::printf("line: %zu bytes both ways, %.1f ms at 115200 baud\n", bytes,
                bytes * 10.0 * 1000.0 / 115200.0);

    // Lossy line: answers time out after 1 s, scaled here by 0.1 to keep the run short.
    tarn_time_set_scale(0.1);
    std::map<int, int> attempts;  // attempts used (4: all three failed) -> runs
    for (int seed = 1; seed <= runs; ++seed) {
        controllers::FakeCsr chip;
        chip.linkAt("/dev/tarn/btph/port");
        chip.setLossRate(0.05, static_cast<unsigned>(seed));
        BtChipConfig cfg{};
        const int result = csr_bringUp(&cfg);
        int syncs = 0;
        for (const auto& s : chip.steps()) {
            syncs += s == "SYNC";
        }
        ++attempts[result == 0 ? syncs : 4];
    }
    std::printf("5 %% frame loss, %d runs:", runs);
    for (const auto& a : attempts) {
        std::printf(a.first == 4 ? " failed after 3 attempts: %d" : " %d attempt(s): %d", a.first, a.second);
    }
    std::printf("\n");
    return 0;
}
