#include "simulator/btkit/PhoneBridge.h"

#include <cstdlib>
#include <sstream>

#include "bt/BtAddress.h"
#include "debug/OSW_debug.h"
#include "simulator/btkit/BridgeCommand.h"
#include "simulator/btkit/CommandBridge.h"
#include "simulator/btkit/SimPhone.h"

namespace btkit {
namespace {

CommandBridge& bridge() {
    static CommandBridge instance;
    return instance;
}

}  // namespace

std::string phoneBridgeCommand(const std::string& line) {
    const BridgeCommand command = parseBridgeCommand(line);
    switch (command.kind) {
        case BridgeCommand::Ring:
            phoneIncomingCall(command.number);
            break;
        case BridgeCommand::Answer:
            phoneRemoteAnswers();
            break;
        case BridgeCommand::HangUp:
            phoneRemoteHangsUp();
            break;
        case BridgeCommand::Connect:
            phoneConnects();
            break;
        case BridgeCommand::Drop:
            phoneDropsLink();
            break;
        case BridgeCommand::Calls: {
            std::ostringstream out;
            for (const auto& c : phoneCalls()) {
                out << int(c.index) << " " << int(c.dir) << " " << int(c.state) << " " << c.number << "\n";
            }
            return out.str() + "ok\n";
        }
        case BridgeCommand::Received: {
            std::string out;
            for (const auto& r : phoneReceived()) {
                out += r + "\n";
            }
            return out + "ok\n";
        }
        default:
            return "error\n";
    }
    return "ok\n";
}

bool startPhoneBridge() {
    const char* address = std::getenv("TARN_SIM_PHONE");
    if (address == nullptr || bridge().listenFd >= 0) {
        return true;
    }
    bt::BtAddress parsed;
    if (!parsed.setFromString(address)) {
        OSW_ERROR("TARN_SIM_PHONE is no device address");
        return false;
    }
    PhoneDesc desc;
    desc.address = parsed.toBdAddr();
    setPhone(desc);
    if (!startCommandBridge(bridge(), kPhoneBridgePath, "phone bridge", phoneBridgeCommand)) {
        return false;
    }
    OSW_debugOut(1, "simulated phone %s on %s", address, bridge().path.c_str());
    return true;
}

void stopPhoneBridge() {
    stopCommandBridge(bridge(), "phone bridge");
}

}  // namespace btkit
