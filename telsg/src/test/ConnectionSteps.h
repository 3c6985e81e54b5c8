// The actions the connection rule's fuzz target and table play against the telephone service, and
// their bytes: two an action, the operation and its argument. An operation byte of 0 ends a step
// (every call held at the modem is answered); any other, less one, modulo 12, names the action.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "telsg/src/test/PermissionModel.h"

namespace telsgtest {

// The modem calls an answer action can name.
enum class Held : uint8_t {
    kConnect,
    kDisconnect,
    kSetData,
    kSetRoaming,
    kRoamingQuery,
    kSetAccessPoint,
};
constexpr std::size_t kHeldKinds = 6;

struct Action {
    enum Kind : uint8_t {
        kSetData,     // the head unit's setting: allowed, client
        kSetRoaming,  // the same for roaming data
        kOffline,     // on
        kQuery,       // a permissions query held at the modem: client
        kWccConnect,  // the WCC peer's requests
        kWccDisconnect,
        kAutoRound,    // the automatic connection's check
        kPermissions,  // the modem's report: data, roaming
        kStatus,       // the modem's link status
        kAccessPoint,  // the modem's access point: roaming
        kAnswer,       // the oldest held call of held: done or failed; a connect then reports
                       // "connecting" (connecting) or connected
        kOther,        // a connection-queue request held at the modem (client), or the shutdown
        kDrain,        // every held call answered, also what follows
    };
    Kind kind = kDrain;
    bool flag = false;  // allowed, on, data permitted, roaming network, failed
    int16_t client = 0;
    Permit roaming = Permit::kUnknown;
    uint8_t status = 0;
    Held held = Held::kConnect;
    bool connecting = false;
    bool shutdown = false;  // kOther: the service drops its transactions

    // The action of two bytes.
    static Action decode(uint8_t op, uint8_t arg);
    // Its two bytes.
    std::string encode() const;
    std::string text() const;
};

// The link statuses a status action can report.
extern const uint8_t kReportedStatuses[6];

namespace step {
Action setData(bool allowed, int16_t client);
Action setRoaming(bool allowed, int16_t client);
Action offline(bool on);
Action query(int16_t client);
Action wccConnect();
Action wccDisconnect();
Action autoRound();
Action permissions(bool data, Permit roaming);
Action status(uint8_t value);
Action accessPoint(bool roaming);
Action answer(Held held, bool fails = false, bool connecting = false);
Action holdConnectionQueue(int16_t client);
Action shutdown();
Action drain();
}  // namespace step

std::string encode(const std::vector<Action>& actions);
// The actions of at most maxActions pairs of bytes (an odd last byte is ignored).
std::vector<Action> decode(const uint8_t* data, std::size_t size, std::size_t maxActions);

}  // namespace telsgtest
