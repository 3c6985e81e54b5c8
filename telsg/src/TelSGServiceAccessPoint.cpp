// The telephone service's access point requests: the head unit sets or clears the modem's APN.
#include "debug/OSW_debug.h"
#include "telsg/runtime/AccessPointText.h"
#include "telsg/src/NadRecords.h"
#include "telsg/src/TelSGServiceImpl.h"

namespace conn = communication::connectivity;
using Status = nad::Status;

namespace {

// These names label the log lines and the queue's transactions, so both can be matched to a
// request.
const char* const kSet = "setInternetAccessPoint";
const char* const kRemove = "requestRemoveInternetAccessPoint";

}  // namespace

// The text form masks the password and the user id.
void TelSGServiceImpl::sendAccessPointLines(const conn::InternetAccessPoint& iap, const char* format) {
    // The text form has several lines and each is logged on its own. The format must hold two %s,
    // the first for the event name and the second for the line.
    for (const std::string& line : toMultinineString(iap)) {
        OSW_debugOut(0, format, "notifyInternetAccessPointChanged", line.c_str());
    }
}

// Sends a client's access point to the modem as a transaction of m_internetConnectionQueue. The
// member copy and the clients' notification change only after the modem has accepted it, so a
// rejected access point leaves m_internetAccessPoint as it was.
void TelSGServiceImpl::setInternetAccessPoint(const conn::InternetAccessPoint& iap, int16_t clientID,
                                              const Deferred& response, const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() clientID=%d", kSet, clientID);
    for (const std::string& line : toMultinineString(iap)) {
        OSW_debugOut(0, "TelSGServiceImpl::%s() (iap=%s)", kSet, line.c_str());
    }
    // An access point not marked as configured gets the plain reply and goes no further: no
    // transaction, no modem call, no notification. Clearing an access point is the job of
    // requestRemoveInternetAccessPoint.
    if (!iap.isConfigured) {
        OSW_debugOut(0, "TelSGServiceImpl::%s() Missing IsConfigured - flag=%d", kSet,
                     iap.isConfigured ? 1 : 0);
        OSW_debugOut(0, "TelSGServiceImpl::%s - %s()", kSet, "respondTo_setInternetAccessPoint");
        respondTo_setInternetAccessPoint(response);
        return;
    }
    // A link that is up is asked to go down before the new access point is sent, and the user's
    // wish for a connection ends with it.
    if (isDataConnectionUp()) {
        internetGatewayRequestDisconnect();
        m_connectionUserRequest = false;
    }
    // The responder is overloaded on the exception it takes. The type of the pointer picks the
    // overload, here the one for OperationNotSupported and further down the one for
    // InvalidValueException.
    NotSupported refuse = &Processor::respondTo_setInternetAccessPoint;
    // Setting and removing share this queue, so the two cannot overlap at the modem. The lambdas
    // refer to the member itself through this reference, not to a local, and copy iap because they
    // run after this method has returned.
    auto& queue = m_internetConnectionQueue;
    bool opened = queue.openTransaction(
        clientID, kSet,
        [this, &queue, iap, clientID, refuse, response] {
            OSW_debugOut(0, "TelSGServiceImpl::%s() setInternetAccessPoint - start operation", kSet);
            m_nadAdapterProxy->setInternetAccessPoint(
                telsg::toNad(iap), completion(queue, [this, &queue, iap, clientID, refuse, response](
                                                         Status status, const tarn::armi::ErrorCode& ec) {
                    // A link error does not end the handling here. It is reported to linkFailed,
                    // and the status below still decides the client's answer.
                    if (ec) {
                        linkFailed(ec);
                    }
                    OSW_debugOut(0, "TelSGServiceImpl::%s() setInternetAccessPoint NAD result: %d", kSet,
                                 static_cast<int>(status));
                    // This form of closeTransaction also sends the answer, so nothing may respond
                    // before it.
                    if (status == Status::InvalidParameter) {
                        Invalid invalid = &Processor::respondTo_setInternetAccessPoint;
                        queue.closeTransaction(invalid, response,
                                               exceptions::InvalidValueException("invalidParameters"), kSet);
                        return;
                    }
                    // A true result means the exception has already been sent, so the transaction
                    // is closed without a second answer.
                    if (respondExc(refuse, response, status, kSet)) {
                        queue.closeTransaction();
                        return;
                    }
                    OSW_debugOut(0, "TelSGServiceImpl::%s - %s()", kSet, "respondTo_setInternetAccessPoint");
                    respondTo_setInternetAccessPoint(response);
                    // The fields are copied one by one so that those the modem reports, such as
                    // deviceID, mobileNetwork and isRoaming, keep their last values. Assigning iap
                    // as a whole would overwrite them with whatever the client sent.
                    m_internetAccessPoint.accessPointID = iap.accessPointID;
                    m_internetAccessPoint.connectionSettings = iap.connectionSettings;
                    m_internetAccessPoint.isAvailable = iap.isAvailable;
                    m_internetAccessPoint.isConfigured = iap.isConfigured;
                    m_internetAccessPoint.isAlwaysConnect = iap.isAlwaysConnect;
                    m_internetAccessPoint.isAutoConfigured = true;
                    auto& set = m_internetAccessPoint.isset;
                    set.accessPointID = set.connectionSettings = set.isAvailable = set.isConfigured =
                        set.isAlwaysConnect = set.isAutoConfigured = true;
                    // Source 3 stands for a configured access point, the same value a modem report
                    // of one sets. With it, subscribe sends m_internetAccessPoint to new clients.
                    m_internetAccessPointSource = 3;
                    OSW_debugOut(0, "TelSGServiceImpl::%s() notifyInternetAccessPointChanged clientID=%d",
                                 kSet, clientID);
                    sendAccessPointLines(m_internetAccessPoint,
                                         "TelSGServiceImpl::%s() notifyInternetAccessPointChanged(iap=%s)");
                    notifyInternetAccessPointChanged(m_internetAccessPoint, false, clientID, 0);
                    // Closed last, so a request waiting in the queue starts only after the new
                    // state is stored and announced.
                    queue.closeTransaction();
                }));
        },
        internalError(queue, refuse, response, kSet));
    if (!opened) {
        refusePending(refuse, response, kSet);
    }
}

// Removes the access point by sending the modem an empty configuration through the same call that
// sets one. The client hears the outcome twice: as the answer to its request and as a
// replyRemoveInternetAccessPoint event with true or false.
void TelSGServiceImpl::requestRemoveInternetAccessPoint(const conn::InternetAccessPoint& iap,
                                                        int16_t clientID, const Deferred& response,
                                                        const Context&) {
    std::string text = iap.toString();
    OSW_debugOut(0, "TelSGServiceImpl::%s() iap=%s, clientID=%d", kRemove, text.c_str(), clientID);
    NotSupported refuse = &Processor::respondTo_requestRemoveInternetAccessPoint;
    auto& queue = m_internetConnectionQueue;
    // The failure event for all paths on which an opened transaction fails. The text in why is
    // only appended to the log line.
    auto failed = [this, clientID](const char* why) {
        OSW_debugOut(0, "TelSGServiceImpl::%s() replyRemoveInternetAccessPoint (fail, clientID=%d)%s",
                     kRemove, clientID, why);
        replyRemoveInternetAccessPoint(false, clientID, 0);
    };
    // Built ahead of openTransaction because the failure handler at the end wraps it.
    Queue::Fail internal = internalError(queue, refuse, response, kRemove);
    bool opened = queue.openTransaction(
        clientID, kRemove,
        [this, &queue, iap, text, clientID, refuse, response, failed] {
            OSW_debugOut(0, "TelSGServiceImpl::%s() requestRemoveInternetAccessPoint - start operation",
                         kRemove);
            OSW_debugOut(0, "TelSGServiceImpl::%s() iap=%s, clientID=%d", kRemove, text.c_str(), clientID);
            m_nadAdapterProxy->setInternetAccessPoint(
                telsg::emptyConfiguration(iap),
                completion(queue, [this, &queue, iap, clientID, refuse, response, failed](
                                      Status status, const tarn::armi::ErrorCode& ec) {
                    if (ec) {
                        linkFailed(ec);
                    }
                    OSW_debugOut(0, "TelSGServiceImpl::%s() requestRemoveInternetAccessPoint NAD result: %d",
                                 kRemove, static_cast<int>(status));
                    if (status == Status::InvalidParameter) {
                        failed("");
                        Invalid invalid = &Processor::respondTo_requestRemoveInternetAccessPoint;
                        queue.closeTransaction(invalid, response,
                                               exceptions::InvalidValueException("invalidParameters"),
                                               kRemove);
                        return;
                    }
                    if (respondExc(refuse, response, status, kRemove)) {
                        failed("");
                        queue.closeTransaction();
                        return;
                    }
                    OSW_debugOut(0, "TelSGServiceImpl::%s - %s()", kRemove,
                                 "respondTo_requestRemoveInternetAccessPoint");
                    respondTo_requestRemoveInternetAccessPoint(response);
                    OSW_debugOut(
                        0, "TelSGServiceImpl::%s() replyRemoveInternetAccessPoint (success, clientID=%d)",
                        kRemove, clientID);
                    replyRemoveInternetAccessPoint(true, clientID, 0);
                    // The notification is built from a copy of the client's access point with the
                    // three state flags cleared. Their isset flags are raised so that the false
                    // values count as given. m_internetAccessPoint is not touched here; the next
                    // modem report replaces it.
                    conn::InternetAccessPoint removed = iap;
                    removed.isAvailable = removed.isConfigured = removed.isAutoConfigured = false;
                    removed.isset.isAvailable = removed.isset.isConfigured = removed.isset.isAutoConfigured =
                        true;
                    sendAccessPointLines(removed,
                                         "TelSGServiceImpl::%s() notifyInternetAccessPointChanged(iap=%s)");
                    // The second argument is true for a removal, where setInternetAccessPoint and
                    // notifyAccessPoint pass false.
                    notifyInternetAccessPointChanged(removed, true, clientID, 0);
                    queue.closeTransaction();
                }));
        },
        [failed, internal] {
            // The event goes out before the error answer, because internal also ends the handling
            // of the request.
            failed(" - modem service link failed");
            internal();
        });
    // A request that was not queued gets only the refusal, without a
    // replyRemoveInternetAccessPoint event.
    if (!opened) {
        refusePending(refuse, response, "respondTo_requestRemoveInternetAccessPoint");
    }
}
