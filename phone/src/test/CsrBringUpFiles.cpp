/*
 * Prepares a CSR bring-up: it enters the test root, links the port to a fake chip and writes the
 * reset, key and board files. Relative names work only after that chdir; absolute ones are mapped
 * by csrPath.
 */
#include "phone/src/test/CsrBringUpFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "phone/src/btcfg.h"
#include "simulator/controllers/FakeCsr.h"
#include "util/SysPath.h"

namespace phonetest {
namespace {

void mkdirs(const std::string& path) {
    // A prefix ends at a slash or at the end of the path, so "a/b" makes "a", then "a/b". Starting
    // at 1 skips a leading slash, and directories that already exist are passed over.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            mkdir(path.substr(0, i).c_str(), 0700);
        }
    }
}

}  // namespace

std::string csrPath(const std::string& path) {
    return !path.empty() && path[0] == '/' ? util::sysPath(path) : path;
}

void writeCsrFile(const std::string& path, const std::string& text) {
    const std::string at = csrPath(path);
    // Removing the old entry first makes the stream create a new file instead of writing through
    // whatever stood there.
    unlink(at.c_str());
    std::ofstream(at, std::ios::binary) << text;
}

bool prepareCsrBringUp(controllers::FakeCsr& chip) {
    if (chdir(util::sysPath("/").c_str()) != 0) {
        return false;
    }
    mkdirs("config/bluetooth/csr");
    mkdirs(util::sysPath("/dev/tarn/btph"));
    if (!chip.linkAt(kCsrPort)) {
        return false;
    }
    writeCsrFile(kCsrReset, "0");
    writeCsrFile(kCsrCheckFile, "// check\r\n&01f9 = 0003\r\n&01ea = 0001 c200\r\n");
    writeCsrFile(kCsrPatchFile, "&0212 = 0001 0002 // patch\n&01c0 = 0000\n");
    writeCsrFile(kCsrDeviceFile, "no key here\n&0246 = 0010\n");
    writeCsrFile(kCsrBoard, "addr=00:1a:2b:3c:4d:5e\ntrim=300\n");
    setBluetoothConfigurationData(
        "/dev/tarn/btph/port,921600,hard,/dev/tarn/btph/reset,/dev/tarn/btph/btconf.conf");
    return true;
}

}  // namespace phonetest
