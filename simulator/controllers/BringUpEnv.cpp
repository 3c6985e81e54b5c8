#include "simulator/controllers/BringUpEnv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "bluesdk-linux/bcm_bringup.h"
#include "simulator/controllers/FakeBroadcom.h"
#include "util/SysPath.h"

namespace controllers {
namespace {

void mkdirs(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
    }
}

}  // namespace

void prepareBringUp(const FakeBroadcom& chip, unsigned speed, bool patch, const std::string& addrLine) {
    if (chdir(util::sysPath("/").c_str()) != 0) {
        throw std::runtime_error("no test root");
    }
    mkdirs(util::sysPath("/dev/tarn/bthu"));
    const std::string port = util::sysPath("/dev/tarn/bthu/port");
    unlink(port.c_str());
    if (symlink(chip.portPath().c_str(), port.c_str()) != 0) {
        throw std::runtime_error("no port link");
    }
    std::ofstream(util::sysPath("/dev/tarn/bthu/reset")) << "1";
    std::ofstream(util::sysPath("/dev/tarn/bthu/btconf.conf")) << addrLine << "\n";
    mkdirs("config/bluetooth/broadcom");
    unlink(FakeBroadcom::kPatchFile);
    if (patch) {
        std::ofstream(FakeBroadcom::kPatchFile, std::ios::binary) << FakeBroadcom::samplePatch();
    }
    setBluetoothConfigurationData(("/dev/tarn/bthu/port," + std::to_string(speed) +
                                   ",none,/dev/tarn/bthu/reset,/dev/tarn/bthu/btconf.conf")
                                      .c_str());
}

}  // namespace controllers
