// The RDP dispatcher's deletion of user data (AT+RDEL=) and the user-data reset of the
// head-unit adapter service, with the adapter calls both use.
#include <string>

#include "hu/src/RdpDispatcherLog.h"
#include "hu/src/RdpDispatcherVexo55.h"

namespace {

// These numbers are the mode byte that resetUserData receives, so changing one changes what a
// caller's request does. The enum is unscoped so that its values can stand directly as case labels
// for a uint8_t.
enum ResetMode : uint8_t { resetNone = 0, resetCallLists = 1, resetAllData = 2, resetErase = 3 };

// Reduces a deletion to the two outcomes +RDEL is sent with here. The callers pass the result of a
// comparison with success, so each other status goes out as deleteFailed.
RdpRespondent::DeleteInformationStatus deleteStatus(bool ok) {
    return ok ? RdpRespondent::deleteFinished : RdpRespondent::deleteFailed;
}

}  // namespace

// The completion of a modem-side deletion: logged with the request's and the method's names.
tarn::armi::Completion<util::Status> RdpDispatcherVexo55::deletionReply(
    bool forHeadUnit, const char* function, const char* method, const std::string& address,
    std::function<void(util::Status)> done) {
    // A request made for the head unit carries the tag of the link session current at this moment;
    // one made for the adapter service carries none and so does not depend on the link. The
    // function and method names are kept as bare pointers until the reply comes, so they must be
    // string literals or __func__; the address is copied.
    return completion<util::Status>(
        forHeadUnit ? std::optional<util::RequestTag>(m_link.sessionTag()) : std::nullopt, function,
        [function, method, address, done](const util::Status& status) {
            LOG_IN(function, "%s[%s] btaddr[%s]", method, util::toString(status), address.c_str());
            if (done) {
                done(status);
            }
        });
}

// AT+RDEL passes true for forHeadUnit and resetUserData passes false, which decides whether the
// reply is tied to the link session. __func__ is taken here and not in deletionReply, so that the
// reply is logged under the name of the request.
void RdpDispatcherVexo55::requestCallListsDeletion(bool forHeadUnit, const std::string& address,
                                                   std::function<void(util::Status)> done) {
    m_nadAdapter.proxy()->deleteCallList(
        address, deletionReply(forHeadUnit, __func__, "deleteCallList", address, std::move(done)));
}

// Used by the service's full reset in resetAll; the "all" deletion of AT+RDEL goes through
// requestCallListsDeletion instead.
void RdpDispatcherVexo55::requestSimDataDeletion(bool forHeadUnit, const std::string& address,
                                                 std::function<void(util::Status)> done) {
    m_nadAdapter.proxy()->deleteSimData(
        address, deletionReply(forHeadUnit, __func__, "deleteSimData", address, std::move(done)));
}

void RdpDispatcherVexo55::requestPairedPhonesDelation(std::function<void(unsigned long)> done) {
    // The function name is spelled out because __func__ inside the lambda would name the lambda's
    // call operator.
    m_phoneAdapter.proxy()->removeAllPairedDevices(reply<PhoneAdapterInterface::BtStatus>(
        "requestPairedPhonesDelation", [done](const PhoneAdapterInterface::BtStatus& status) {
            OSW_debugOut(0, "RdpDispatcherVexo55::%s() removeAllPairedDevices[%s]",
                         "requestPairedPhonesDelation", bt::btStatusToString(status));
            // An empty callback is allowed: the result is then only logged.
            if (done) {
                done(status);
            }
        }));
}

void RdpDispatcherVexo55::requestDevicesSettingsReset(std::function<void(bool)> done) {
    m_phoneAdapter.proxy()->resetDevicesSettings(
        ownReply<bool>("requestDevicesSettingsReset", [done](const bool& result) {
            OSW_debugOut(0, "RdpDispatcherVexo55::%s() resetDevicesSettings[%d]",
                         "requestDevicesSettingsReset", result);
            if (done) {
                done(result);
            }
        }));
}

// Each accepted entry is answered twice: OK at once to the command itself, then an unsolicited
// +RDEL with the outcome. The OK goes out before the deletion starts because deleteCallLists and
// deleteAll may send their +RDEL before they return, and the answers would then change places.
void RdpDispatcherVexo55::onRdpCmdEventDeleteInformation(const util::ParcelCollection& parcels) {
    // Without an initialized RDP session nothing is deleted and the command ends with an error,
    // with no +RDEL to follow.
    if (!m_rdpInitialized) {
        LOG("RDP not initialized");
        respondent().sendInstantRespError();
        return;
    }
    const auto entry = parcels.get<RdpParam::DeleteInformationEntry>("DeleteInformationEntry");
    LOG("entry: %d", static_cast<int>(entry));
    switch (entry) {
        case RdpParam::calllists:
            respondent().sendInstantRespOk();
            deleteCallLists();
            break;
        case RdpParam::all:
            respondent().sendInstantRespOk();
            deleteAll();
            break;
        case RdpParam::reset:
            respondent().sendInstantRespOk();
            LOG("erased user data, system reset expected!");
            // Finished is reported before the erase is requested, since a system reset is expected
            // to follow it. The result of the erase therefore has no part in this answer.
            respondent().sendUnsolicitedRespDeleteInformation(RdpRespondent::deleteFinished);
            m_diagnostic.requestUserDataErase("RDP");
            break;
        default:
            respondent().sendInstantRespError();
            break;
    }
}

// The call lists of the modem's own SIM.
bool RdpDispatcherVexo55::callListSim(const char* caller, bt::BtAddress& sim) const {
    // The address in sim may be used only when true is returned. The two refusals are logged
    // apart, under the caller's name, because the caller sees the same false for both.
    if (!allowed(kNadBit)) {
        LOG_IN(caller, "NAD not supported");
        return false;
    }
    if (!localSimAddress(sim)) {
        LOG_IN(caller, "no local SIM available");
        return false;
    }
    LOG_IN(caller, "remove SIM call-lists - addr[%s]", sim.toString().c_str());
    return true;
}

// With no usable SIM the answer is deleteFailed straight away. This differs from deleteAll, where
// a missing SIM counts as nothing to delete.
void RdpDispatcherVexo55::deleteCallLists() {
    bt::BtAddress sim;
    if (callListSim(__func__, sim)) {
        requestCallListsDeletion(true, sim.toString(), [this](util::Status status) {
            respondent().sendUnsolicitedRespDeleteInformation(deleteStatus(status == util::Status::success));
        });
        return;
    }
    respondent().sendUnsolicitedRespDeleteInformation(RdpRespondent::deleteFailed);
}

// The own SIM's call lists and every paired phone; one +RDEL when both parts have answered.
void RdpDispatcherVexo55::deleteAll() {
    // Despite its name the field holds the joint result: it starts as success and turns to failed
    // with the first part that fails. If the SIM part fails and the phones are then removed, it
    // stays failed and one deleteFailed goes out.
    m_deletionFailed = util::Status::success;
    m_deletionPending = false;
    // Both parts are marked as pending before either request is made. Otherwise a reply to the
    // first request that came at once would find nothing else outstanding and send +RDEL too
    // early.
    m_simDataDeletionPending = true;
    m_pairedPhonesDeletionPending = true;
    bt::BtAddress sim;
    if (allowed(kNadBit) && localSimAddress(sim)) {
        LOG("remove SIM data - btaddr[%s]", sim.toString().c_str());
        requestCallListsDeletion(true, sim.toString(), [this](util::Status status) {
            // Once the field is back at kNoStatus the deletion has been answered or dropped with
            // the link, and a late failure must not make it look active again.
            if (status != util::Status::success && m_deletionFailed != kNoStatus) {
                m_deletionFailed = util::Status::failed;
            }
            m_simDataDeletionPending = false;
            checkDeletionCompleted();
        });
    } else {
        if (allowed(kNadBit)) {
            LOG("no local SIM available");
        }
        // Without NAD permission or a local SIM this part counts as done and leaves the result at
        // success, so the answer depends on the paired phones alone.
        m_simDataDeletionPending = false;
    }
    deletePairedPhones();
    // Covers the case where no reply is outstanding, for example with neither a SIM nor phone
    // permission: both flags are false by now and no callback would come to send the +RDEL.
    checkDeletionCompleted();
}

// Phones are removed only once no device is connected or changing its connection. Until then the
// method arranges for the disconnection and returns with m_pairedPhonesDeletionPending still set,
// which holds back the +RDEL.
void RdpDispatcherVexo55::deletePairedPhones() {
    if (!allowed(kPhoneBit)) {
        m_pairedPhonesDeletionPending = false;
        return;
    }
    LOG("delete all paired phones");
    util::ConnectionState state = m_connectionManager.getDeviceConnectionState();
    if (state == util::ConnectionState::connecting || state == util::ConnectionState::disconnecting) {
        if (m_connectionManager.isAutoConnectActive()) {
            // The cycle is stopped by the call in this log line's arguments, so the line cannot be
            // removed as mere logging.
            LOG("auto-connect active - stop it [%s]", util::toString(m_connectionManager.stopAutoConnect()));
        }
        // Read again because stopping the auto-connect cycle may have changed the state; the
        // decisions below must rest on the new one.
        state = m_connectionManager.getDeviceConnectionState();
        if (state == util::ConnectionState::disconnecting) {
            // A disconnection is already under way, so none is requested; m_deletionPending marks
            // that the removal is still owed.
            m_deletionPending = true;
            LOG("disconnecting with device - remove paired phones after disconnection");
            return;
        }
        if (state == util::ConnectionState::connecting) {
            LOG("connecting to device - force disconnect");
            disconnectBeforeDeletion(true, "connecting to device - remove paired phones after disconnection");
            return;
        }
        // Stopping the cycle settled the connection: go on with the state it left.
    }
    if (state == util::ConnectionState::connected) {
        disconnectBeforeDeletion(false, "connected to device - remove paired phones after disconnection");
        return;
    }
    LOG("delete paired phones");
    // Reached when the device is disconnected, or in any state not handled above. The pending flag
    // stays set until onPairedPhonesDeleted clears it.
    requestPairedPhonesDelation([this](unsigned long status) { onPairedPhonesDeleted(status); });
}

// Pending: the paired phones go when the disconnection is reported. A disconnection that
// completed at once lets them go now.
void RdpDispatcherVexo55::disconnectBeforeDeletion(bool force, const char* deferred) {
    // The force flag is true for a connection still being set up and false for an established one.
    const util::Status status = m_connectionManager.disconnectDevice(force);
    LOG("disconnectDevice[%s]", util::toString(status));
    if (status == util::Status::pending) {
        m_deletionPending = true;
        LOG("%s", deferred);
    } else if (status == util::Status::success &&
               m_connectionManager.getDeviceConnectionState() == util::ConnectionState::disconnected) {
        // Starts the deletion over, which now finds the device disconnected and goes on to the
        // removal. The state check in the condition keeps the two methods from calling each other
        // endlessly when success is returned but the state is still connected.
        deletePairedPhones();
    } else {
        // The phones were not removed, so the part ends as failed. No +RDEL is sent from here: the
        // check at the end of deleteAll, or the SIM reply if that is still outstanding, sends it.
        m_deletionFailed = util::Status::failed;
        m_pairedPhonesDeletionPending = false;
    }
}

void RdpDispatcherVexo55::onPairedPhonesDeleted(unsigned long status) {
    LOG("deletePairedPhones[%s]", bt::btStatusToString(status));
    // The removal can end after the link has gone down and onLinkDown has set kNoStatus; the
    // second condition keeps that value, so no +RDEL is sent for a dropped deletion.
    if (status != BT_STATUS_SUCCESS && m_deletionFailed != kNoStatus) {
        m_deletionFailed = util::Status::failed;
    }
    m_pairedPhonesDeletionPending = false;
    checkDeletionCompleted();
}

// kNoStatus in m_deletionFailed means that no "all" deletion waits for its +RDEL.
void RdpDispatcherVexo55::checkDeletionCompleted() {
    if (m_simDataDeletionPending || m_pairedPhonesDeletionPending || m_deletionFailed == kNoStatus) {
        return;
    }
    const bool ok = m_deletionFailed == util::Status::success;
    // Cleared before sending, so that a further call finds no deletion waiting and one "all"
    // deletion gives one +RDEL.
    m_deletionFailed = kNoStatus;
    respondent().sendUnsolicitedRespDeleteInformation(deleteStatus(ok));
}

util::Status RdpDispatcherVexo55::resetUserData(uint8_t mode) {
    LOG("mode[%d]", mode);
    // The starting value is the answer for mode 0, for an unsupported mode and for a call-list
    // reset without a usable SIM.
    util::Status result = util::Status::failed;
    bt::BtAddress sim;
    switch (mode) {
        case resetNone:
            break;
        case resetCallLists:
            if (callListSim(__func__, sim)) {
                // The caller has its pending status by the time the modem's outcome is known, so
                // that outcome is only logged. The lambda captures nothing and does not touch the
                // dispatcher.
                requestCallListsDeletion(false, sim.toString(), [](util::Status status) {
                    OSW_debugOut(0, "RdpDispatcherVexo55::%s() resetUserData[calllists][%s]", "resetUserData",
                                 util::toString(status));
                });
                result = util::Status::pending;
            }
            break;
        case resetAllData:
            result = resetAll();
            break;
        case resetErase:
            LOG("erased user data, system reset expected!");
            m_diagnostic.requestUserDataErase("CAN");
            result = util::Status::pending;
            break;
        default:
            LOG("mode[%d] not supported", mode);
            break;
    }
    LOG("[%s] mode[%d]", util::toString(result), mode);
    return result;
}

util::Status RdpDispatcherVexo55::resetAll() {
    // Both sides are set to pending before any request, so that a quick reply from one side is not
    // combined with the other side's result from an earlier reset.
    m_nadResetStatus = util::Status::pending;
    m_phoneResetStatus = util::Status::pending;
    // These replies are not bound to the head unit's link session. The token stops them instead:
    // it expires when deactivate replaces m_alive or the destructor releases it, and the reply
    // then leaves the members alone.
    std::weak_ptr<int> alive = m_alive;
    bt::BtAddress sim;
    if (!allowed(kNadBit)) {
        LOG("NAD not supported");
        // An unsupported side is settled at once but is not a success: with noSupported here and
        // success from the phone side, resetAllResult gives failed.
        m_nadResetStatus = util::Status::noSupported;
    } else if (!localSimAddress(sim)) {
        LOG("no local SIM available");
        m_nadResetStatus = util::Status::failed;
    } else {
        LOG("remove SIM data - btaddr[%s]", sim.toString().c_str());
        requestSimDataDeletion(false, sim.toString(), [this, alive](util::Status status) {
            if (!alive.expired()) {
                m_nadResetStatus = status;
                (void)resetAllResult();
            }
        });
    }
    if (!allowed(kPhoneBit)) {
        LOG("PH not supported");
        m_phoneResetStatus = util::Status::noSupported;
    } else {
        LOG("reset devices settings");
        requestDevicesSettingsReset([this, alive](bool ok) {
            if (!alive.expired()) {
                m_phoneResetStatus = ok ? util::Status::success : util::Status::failed;
                (void)resetAllResult();
            }
        });
    }
    // Gives pending while a request is outstanding. The combined result worked out when the last
    // reply arrives goes to the log, not to this caller.
    return resetAllResult();
}

// Pending while a side has not answered; success only when both sides succeeded.
util::Status RdpDispatcherVexo55::resetAllResult() {
    // Called once from resetAll and again after each reply, so the final line is logged when the
    // slower side has answered.
    if (m_nadResetStatus == util::Status::pending || m_phoneResetStatus == util::Status::pending) {
        return util::Status::pending;
    }
    LOG("CAN resetUserData[All] nad[%s] ph[%s]", util::toString(m_nadResetStatus),
        util::toString(m_phoneResetStatus));
    return m_nadResetStatus == util::Status::success && m_phoneResetStatus == util::Status::success
               ? util::Status::success
               : util::Status::failed;
}
