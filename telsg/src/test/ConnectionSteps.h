// The actions the connection rule's fuzz target and table play against the telephone service, and
// their bytes: two an action, the operation and its argument. An operation byte of 0 ends a step
// (every call held at the modem is answered); any other, less one, modulo 13, names the action.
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

// How the modem answers a held call and what it reports after, as the modem service does: after a
// connect or disconnect the link's status, after a setting nothing. A call that is not a connect,
// a disconnect or a setting is done or failed, nothing more.
enum class Outcome : uint8_t {
    kDone,               // it takes effect; the link reported connected or disconnected
    kDoneSlowly,         // it takes effect, the link reported connecting or disconnecting, no more
    kDoneSilent,         // it takes effect; nothing is reported
    kDoneNothing,        // answered done, nothing changes; the link's real status reported
    kDoneNothingSilent,  // answered done, nothing changes; nothing is reported
    kFailed,             // nothing changes; the link's real status reported
    kFailedSilent,       // nothing changes; nothing is reported
    kFailedTook,         // answered failed, but it took effect; the link reported
};
constexpr std::size_t kOutcomes = 8;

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
        kStatus,       // the modem's link status (the link is so from now on)
        kAccessPoint,  // the modem's access point: roaming
        kAnswer,       // the oldest held call of held, answered as outcome says
        kOther,        // a connection-queue request held at the modem (client), or the shutdown
        kTime,         // seconds pass
        kDrain,        // every held call answered done, also what follows
    };
    Kind kind = kDrain;
    bool flag = false;  // allowed, on, data permitted, roaming network
    int16_t client = 0;
    Permit roaming = Permit::kUnknown;
    uint8_t status = 0;
    Held held = Held::kConnect;
    Outcome outcome = Outcome::kDone;
    bool shutdown = false;  // kOther: the service drops its transactions
    unsigned seconds = 0;

    // The action of two bytes.
    static Action decode(uint8_t op, uint8_t arg);
    // Its two bytes.
    std::string encode() const;
    std::string text() const;
};

// The link statuses a status action can report.
extern const uint8_t kReportedStatuses[6];
// The times a time action lets pass.
extern const unsigned kPassingSeconds[5];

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
Action answer(Held held, Outcome outcome = Outcome::kDone);
Action holdConnectionQueue(int16_t client);
Action shutdown();
Action time(unsigned seconds);
Action drain();
}  // namespace step

std::string encode(const std::vector<Action>& actions);
// The actions of at most maxActions pairs of bytes (an odd last byte is ignored).
std::vector<Action> decode(const uint8_t* data, std::size_t size, std::size_t maxActions);

}  // namespace telsgtest
