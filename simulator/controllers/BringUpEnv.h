// The head-unit bring-up's files under the test root, wired to a fake controller's pty.
#pragma once

#include <string>

namespace controllers {

class FakeBroadcom;

// While it lives the working directory is the test root (the patch path is relative), with the
// port link, the reset file, the settings file with `addrLine` and, when asked, a two-record patch
// (opcodes 0xFC4C, 0xFC4E); the bring-up configuration string is set for `speed`.
class BringUpFiles {
public:
    BringUpFiles(const FakeBroadcom& chip, unsigned speed, bool patch, const std::string& addrLine);
    // Back to the working directory it found.
    ~BringUpFiles();
    BringUpFiles(const BringUpFiles&) = delete;
    BringUpFiles& operator=(const BringUpFiles&) = delete;

    // Replaces the patch by `records` (each an opcode, a length and that many parameter bytes).
    void writePatch(const std::string& records) const;

private:
    int m_previous = -1;
};

}  // namespace controllers
