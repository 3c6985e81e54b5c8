// The head-unit bring-up's files under the test root, wired to a fake controller's pty.
#pragma once

#include <string>

namespace controllers {

class FakeBroadcom;

// Enters the test root (the patch path is relative) and writes the port link, the reset file,
// the settings file with `addrLine` and, when asked, a two-record patch (opcodes 0xFC4C, 0xFC4E);
// then sets the bring-up configuration string for `speed`.
void prepareBringUp(const FakeBroadcom& chip, unsigned speed, bool patch, const std::string& addrLine);

}  // namespace controllers
