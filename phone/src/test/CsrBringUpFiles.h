// The phone side's bring-up files under the test root, wired to a fake CSR chip's pty.
#pragma once

#include <string>

namespace controllers {
class FakeCsr;
}  // namespace controllers

namespace phonetest {

// The files of the bring-up, as the configuration string names them.
constexpr const char* kCsrPort = "/dev/tarn/btph/port";
constexpr const char* kCsrReset = "/dev/tarn/btph/reset";
constexpr const char* kCsrBoard = "/dev/tarn/btph/btconf.conf";
constexpr const char* kCsrCheckFile = "config/bluetooth/csr/PsKeyCheck.psr";
constexpr const char* kCsrPatchFile = "config/bluetooth/csr/0x1a2b.psr";
constexpr const char* kCsrDeviceFile = "/dev/tarn/btph/btconfig.psr";

// A path of the bring-up as this process opens it: below the test root when absolute.
std::string csrPath(const std::string& path);
void writeCsrFile(const std::string& path, const std::string& text);
// Enters the test root (the PS-key files are relative), links the port to the chip and writes the
// reset line, the three PS-key files (the chip's default revision names the patch) and the board
// configuration file; then sets the default configuration string.
bool prepareCsrBringUp(controllers::FakeCsr& chip);

}  // namespace phonetest
