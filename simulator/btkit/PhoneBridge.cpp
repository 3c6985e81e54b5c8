/*
 * Lets a text client on a Unix socket steer the simulated phones. At start, each endpoint whose
 * environment variable holds an address gets a phone there and a command bridge, whose handler
 * passes every line with that phone's address to the command function. That function parses the
 * line, calls the matching phone control and builds the reply text. The endpoints sit in one
 * static array shared by start and stop, so an open socket is still known on a later call.
 */
#include "simulator/btkit/PhoneBridge.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include "bt/BtAddress.h"
#include "debug/OSW_debug.h"
#include "simulator/btkit/BridgeCommand.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/CommandBridge.h"
#include "simulator/btkit/SimPhone.h"

namespace btkit {
namespace {

// One phone of the run: the variable that holds its address, its socket.
struct PhoneEndpoint {
    PhoneEndpoint(const char* v, const char* p) : variable(v), path(p) {}
    const char* variable;
    const char* path;
    BD_ADDR address{};
    CommandBridge bridge;
};

// Built on first use and returned as a reference to the array, so that a range-for sees both
// elements.
PhoneEndpoint (&endpoints())[2] {
    static PhoneEndpoint instances[2] = {PhoneEndpoint("TARN_SIM_PHONE", kPhoneBridgePath),
                                         PhoneEndpoint("TARN_SIM_PHONE2", kPhone2BridgePath)};
    return instances;
}

}  // namespace

std::string phoneBridgeCommand(const BD_ADDR& phone, const std::string& line) {
    const BridgeCommand command = parseBridgeCommand(line);
    // Handled ahead of the link check because this command is what makes the phone the active one.
    // The connecting itself is scheduled, so "ok" says only that it was requested.
    if (command.kind == BridgeCommand::Connect) {
        phoneConnects(&phone);
        return "ok\n";
    }
    if (command.kind == BridgeCommand::Pair) {
        std::random_device random;
        // The remainder keeps the number within 0 to 999999, six digits at most; 42 is shown as
        // "000042".
        const uint32_t numeric = random() % 1000000;
        requestPairing(phone, numeric);
        char shown[16];
        std::snprintf(shown, sizeof shown, "%06u\n", static_cast<unsigned>(numeric));
        return shown + std::string("ok\n");
    }
    // The controls called below mostly take no address and act on the active phone, so a command
    // meant for another phone must stop here. Invalid lines pass on to the default case and get
    // the plain "error".
    if (command.kind != BridgeCommand::Invalid && !phoneIsActive(phone)) {
        return "error not linked\n";
    }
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
        case BridgeCommand::Set:
            if (command.setting == "name") {
                phoneSetsName(phone, command.value);
            } else {
                // Whatever is not service, signal or battery counts as roaming.
                const HfEvent event = command.setting == "service"   ? HF_EVENT_SERVICE_IND
                                      : command.setting == "signal"  ? HF_EVENT_SIGNAL_IND
                                      : command.setting == "battery" ? HF_EVENT_BATTERY_IND
                                                                     : HF_EVENT_ROAM_IND;
                // Just the first character is used: '4' - '0' gives 4.
                phoneSetsIndicator(event, static_cast<uint8_t>(command.value[0] - '0'));
            }
            break;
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
    bool first = true;
    for (PhoneEndpoint& endpoint : endpoints()) {
        const char* address = std::getenv(endpoint.variable);
        // A listening descriptor marks an endpoint already served, so a repeated start does not
        // place its phone again.
        if (address == nullptr || endpoint.bridge.listenFd >= 0) {
            continue;
        }
        bt::BtAddress parsed;
        if (!parsed.setFromString(address)) {
            OSW_ERROR("%s is no device address", endpoint.variable);
            return false;
        }
        // A phone with network coverage, good signal and a charged battery.
        PhoneDesc desc;
        desc.address = endpoint.address = parsed.toBdAddr();
        desc.service = 1;
        desc.signal = 4;
        desc.battery = 5;
        desc.name = first ? "Sim Phone" : "Sim Phone 2";
        // setPhone discards the phones placed before, addPhone keeps them. If TARN_SIM_PHONE is
        // unset, the second endpoint's phone takes the first role and is named "Sim Phone".
        first ? setPhone(desc) : addPhone(desc);
        first = false;
        // The handler is called long after this pass of the loop, so it captures its own copy of
        // the address.
        const BD_ADDR phone = endpoint.address;
        auto answer = [phone](const std::string& line) { return phoneBridgeCommand(phone, line); };
        if (!startCommandBridge(endpoint.bridge, endpoint.path, "phone bridge", answer)) {
            return false;
        }
        OSW_debugOut(1, "simulated phone %s on %s", address, endpoint.bridge.path.c_str());
    }
    return true;
}

void stopPhoneBridge() {
    for (PhoneEndpoint& endpoint : endpoints()) {
        stopCommandBridge(endpoint.bridge, "phone bridge");
    }
}

}  // namespace btkit
