/*
 * Prepares the files a bring-up run expects and moves the process into the test root, which the
 * destructor undoes. The constructor's order matters: paths through sysPath() come first, then the
 * change of directory, then the patch, whose path is relative.
 */
#include "simulator/controllers/BringUpEnv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "bluesdk-linux/bcm_bringup.h"
#include "simulator/controllers/FakeBroadcom.h"
#include "util/SysPath.h"

namespace controllers {
namespace {

// Creates each prefix in turn: "a/b" gives "a", then "a/b". Starting at 1 keeps a leading slash
// from yielding an empty path; a folder that exists already just makes mkdir fail, which is
// ignored.
void mkdirs(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
    }
}

}  // namespace

BringUpFiles::BringUpFiles(const FakeBroadcom& chip, unsigned speed, bool patch,
                           const std::string& addrLine) {
    mkdirs(util::sysPath("/dev/tarn/bthu"));
    const std::string port = util::sysPath("/dev/tarn/bthu/port");
    // symlink() fails on an existing name, so a link left by an earlier run has to go first.
    unlink(port.c_str());
    if (symlink(chip.portPath().c_str(), port.c_str()) != 0) {
        throw std::runtime_error("no port link");
    }
    std::ofstream(util::sysPath("/dev/tarn/bthu/reset")) << "1";
    std::ofstream(util::sysPath("/dev/tarn/bthu/btconf.conf")) << addrLine << "\n";
    setBluetoothConfigurationData(("/dev/tarn/bthu/port," + std::to_string(speed) +
                                   ",none,/dev/tarn/bthu/reset,/dev/tarn/bthu/btconf.conf")
                                      .c_str());
    m_previous = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_previous < 0 || chdir(util::sysPath("/").c_str()) != 0) {
        // A constructor that throws gets no destructor call, so the descriptor is closed here.
        if (m_previous >= 0) {
            close(m_previous);
        }
        throw std::runtime_error("no test root");
    }
    mkdirs("config/bluetooth/broadcom");
    // Removes a leftover patch, so that a run without one really has none.
    unlink(FakeBroadcom::kPatchFile);
    if (patch) {
        writePatch(FakeBroadcom::samplePatch());
    }
}

BringUpFiles::~BringUpFiles() {
    (void)!fchdir(m_previous);
    close(m_previous);
}

void BringUpFiles::writePatch(const std::string& records) const {
    std::ofstream(FakeBroadcom::kPatchFile, std::ios::binary | std::ios::trunc) << records;
}

}  // namespace controllers
