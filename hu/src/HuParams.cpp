/*
 * Applies one command-line argument to HuParams by comparing prefixes in turn; the first match
 * wins, and an unknown argument leaves params unchanged.
 */
#include "hu/src/HuParams.h"

#include "bluesdk-linux/bcm_bringup.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The text after the first '='.
std::string valueOf(const std::string& argument) {
    auto pos = argument.find('=');
    // Only the first '=' splits, so "--btdblocation=a=b" yields "a=b".
    return pos == std::string::npos ? std::string() : argument.substr(pos + 1);
}

}  // namespace

bool applyHuOption(const std::string& argument, HuParams& params) {
    if (startsWith(argument, "--btconfig=")) {
        // valueOf() returns a temporary, so this pointer is valid only during the call.
        setBluetoothConfigurationData(valueOf(argument).c_str());
    } else if (startsWith(argument, "--btdblocation=")) {
        params.m_btDbLocation = valueOf(argument);
    } else if (startsWith(argument, "--aclocation=")) {
        params.m_acLocation = valueOf(argument);
    } else if (startsWith(argument, "--nadonly")) {
        params.m_nadOnly = true;
    } else if (startsWith(argument, "--phoneonly")) {
        params.m_phoneOnly = true;
    } else if (startsWith(argument, "--nopairingrestriction")) {
        params.m_noPairingRestrictions = true;
        params.m_noPairingRestrictionsOverride = true;
    } else if (startsWith(argument, "--no-bth")) {
        params.m_bthEnabled = false;
    } else {
        return false;
    }
    return true;
}
