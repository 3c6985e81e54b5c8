// The telephone service's network provider search, its kept result, and the provider selection.
#include "debug/OSW_debug.h"
#include "telsg/runtime/RecordListText.h"
#include "telsg/src/NadRecords.h"
#include "telsg/src/TelSGServiceImpl.h"
#include "util/TimeScale.h"

namespace tsg = communication::telephoneSG;
using Status = nad::Status;
using PS = tsg::TelSGProcessStatus;
using PR = tsg::TelSGProcessResult;
using OpStatus = tsg::NetworkOperationsProcessStatus;
using Providers = std::vector<tsg::NetworkProvider>;

namespace {

// One constant serves both as the queue's transaction name and as the text onProviderList compares
// with nextWaiting(). If the two ever differed, a search waiting behind another would no longer
// find a kept list.
const char* const kSearch = "requestNetworkProviderList";
// Upper bound on the pause before the modem is asked to search. The disconnect request returns
// before the link is down, so the search gives it this long, scaled by util::scaled; cancelling
// the timer ends the pause sooner.
const std::chrono::seconds kDisconnectWait(5);

}  // namespace

// Runs as one long transaction: the start callback announces the search and arms the timer,
// onProviderListWait goes on from there, onProviderList takes the modem's result, and
// endProviderSearch answers and closes. The deferred response stays open all that time, so each
// stage passes it on together with the handle and the client.
void TelSGServiceImpl::requestNetworkProviderList(int8_t requestHandle, int16_t clientID,
                                                  const Deferred& response, const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() requestHandle=%d, clientID=%d", kSearch, requestHandle, clientID);
    auto& queue = m_networkOperationsQueue;
    // The callbacks run after this call may have returned, so they hold the handle, client and
    // response by value. The second callback resets the same three flags as endProviderSearch but
    // leaves the transaction's closing to the queue.
    bool opened = queue.openTransaction(
        clientID, kSearch,
        [this, &queue, requestHandle, clientID, response] {
            // While this is set, internetGatewayRequestConnect turns the WCC peer away with
            // noCarrier, so the peer cannot bring the link back up under a running search. Each
            // way out of the search has to clear it again.
            m_requestNetworkProviderListOperationProgress = true;
            OSW_debugOut(0, "TelSGServiceImpl::%s() requestNetworkProviderList - start operation", kSearch);
            OSW_debugOut(
                0,
                "TelSGServiceImpl::%s() replyNetworkProviderList(%s, TelSGProcessStatus::IN_PROGRESS, "
                "TelSGProcessResult::UNAVAILABLE",
                kSearch, toString(Providers()).c_str());
            // An interim event: the list is empty and UNAVAILABLE because there is no result yet.
            // The client gets a second event with the same requestHandle when the search ends.
            replyNetworkProviderList(Providers(), requestHandle, PS::IN_PROGRESS, PR::UNAVAILABLE, clientID,
                                     0);
            setProcessStatus(&OpStatus::networkProviderList, &OpStatus::Isset::networkProviderList,
                             PS::IN_PROGRESS);
            if (isConnected()) {
                // Goes in as a peer's disconnect, not a rule's; startDisconnect would drop a
                // rule's as not needed when nothing forbids the link. It is queued on the internet
                // connection queue, so it does not wait for this search's own transaction.
                internetGatewayRequestDisconnect();
            }
            m_providerListTimer.cancel();
            // The expiry has to be set before async_wait, or the wait would run against the old
            // one. Setting it also aborts any wait still pending on this timer.
            m_providerListTimer.expires_from_now(util::scaled(kDisconnectWait));
            m_providerListWaitsForDisconnect = true;
            // The transaction stays open during the wait, which is armed whether or not a
            // disconnect was requested. The handler gets a clear code on expiry and
            // operation_aborted on a cancel.
            m_providerListTimer.async_wait(completion(
                queue, [this, requestHandle, clientID, response](const boost::system::error_code& ec) {
                    onProviderListWait(ec, requestHandle, clientID, response);
                }));
        },
        [this, requestHandle, clientID, response] {
            setProcessStatus(&OpStatus::networkProviderList, &OpStatus::Isset::networkProviderList, PS::IDLE);
            OSW_debugOut(0,
                         "TelSGServiceImpl::%s() replyNetworkProviderList(%s, TelSGProcessStatus::IDLE, "
                         "TelSGProcessResult::FAILURE_DEVICE",
                         kSearch, toString(Providers()).c_str());
            // FAILURE_DEVICE sets this ending apart from the plain FAILURE that endProviderSearch
            // sends for a cancelled wait or a refused search.
            replyNetworkProviderList(Providers(), requestHandle, PS::IDLE, PR::FAILURE_DEVICE, clientID, 0);
            respondTo_requestNetworkProviderList(response);
            m_requestNetworkProviderListOperationProgress = false;
            m_providerListDisconnectSeen = false;
            m_providerListWaitsForDisconnect = false;
        });
    // From here the queue's callbacks own the response; answering it here too would answer it
    // twice.
    if (opened) {
        return;
    }
    // A refused request is answered at once. The progress flags and the timer are left alone,
    // because they may belong to a search that is already running.
    logRefused("respondTo_requestNetworkProviderList");
    OSW_debugOut(0,
                 "TelSGServiceImpl::%s() replyNetworkProviderList(%s, TelSGProcessStatus::IN_PROGRESS, "
                 "TelSGProcessResult::FAILURE",
                 kSearch, toString(Providers()).c_str());
    replyNetworkProviderList(Providers(), requestHandle, PS::IN_PROGRESS, PR::FAILURE, clientID, 0);
    setProcessStatus(&OpStatus::networkProviderList, &OpStatus::Isset::networkProviderList, PS::IN_PROGRESS);
    respondTo_requestNetworkProviderList(response);
}

void TelSGServiceImpl::onProviderListWait(const boost::system::error_code& ec, int8_t requestHandle,
                                          int16_t clientID, const Deferred& response) {
    // A cancelled timer has two meanings, told apart by the flag. Expiry after the full pause goes
    // on, a cancel with m_providerListDisconnectSeen set goes on early, and a cancel without it
    // fails the search. Code that cancels because the link went down must therefore have set the
    // flag before this handler runs.
    if (ec == boost::asio::error::operation_aborted && !m_providerListDisconnectSeen) {
        // The SIM changed while waiting: whatever the search would find belongs to the old one.
        OSW_debugOut(0, "TelSGServiceImpl::%s() wait for disconnect cancelled", kSearch);
        // endProviderSearch does not touch the process status, so each path that leads to it sets
        // IDLE first.
        setProcessStatus(&OpStatus::networkProviderList, &OpStatus::Isset::networkProviderList, PS::IDLE);
        endProviderSearch(requestHandle, clientID, response, Providers(), PR::FAILURE, "");
        return;
    }
    // Empty means nothing was kept, and also that an earlier search found no provider; in both
    // cases the modem is asked.
    if (m_networkProviderList.empty()) {
        m_nadAdapterProxy->requestNetworkProviderList(
            completion(m_networkOperationsQueue,
                       [this, requestHandle, clientID, response](
                           const std::pair<Status, std::vector<NadAdapterInterface::NetworkProvider>>& result,
                           const tarn::armi::ErrorCode& error) {
                           onProviderList(result, error, requestHandle, clientID, response);
                       }));
        return;
    }
    Providers kept;
    // The swap empties the member, so a kept list serves one search. With A, B and C queued in a
    // row, A asks the modem and keeps its list for B, B takes it, and C asks the modem again.
    kept.swap(m_networkProviderList);
    OSW_debugOut(0, "TelSGServiceImpl::%s() replyNetworkProviderList from cache ( %s )", kSearch,
                 toString(kept).c_str());
    setProcessStatus(&OpStatus::networkProviderList, &OpStatus::Isset::networkProviderList, PS::IDLE);
    endProviderSearch(requestHandle, clientID, response, kept, PR::SUCCESS, " from cache");
}

void TelSGServiceImpl::onProviderList(
    const std::pair<Status, std::vector<NadAdapterInterface::NetworkProvider>>& result,
    const tarn::armi::ErrorCode& ec, int8_t requestHandle, int16_t clientID, const Deferred& response) {
    setProcessStatus(&OpStatus::networkProviderList, &OpStatus::Isset::networkProviderList, PS::IDLE);
    if (ec) {
        linkFailed(ec);
    }
    OSW_debugOut(0, "TelSGServiceImpl::%s() requestNetworkProviderList NAD result: %d", kSearch,
                 static_cast<int>(result.first));
    // A non-null reason ends the search with an empty list and FAILURE. Any other status counts as
    // SUCCESS, even if the modem found no providers.
    if (telsg::notSupportedReason(result.first) != nullptr) {
        endProviderSearch(requestHandle, clientID, response, Providers(), PR::FAILURE, "");
        return;
    }
    Providers list = telsg::toTelSG(result.second);
    // Kept for a search waiting right behind this one.
    if (m_networkOperationsQueue.nextWaiting() == kSearch) {
        m_networkProviderList = list;
        OSW_debugOut(0, "TelSGServiceImpl::%s() copy NetworkProviderList to cache: %s", kSearch,
                     toString(list).c_str());
    } else {
        m_networkProviderList.clear();
    }
    OSW_debugOut(0, "TelSGServiceImpl::%s() replyNetworkProviderList ( %s )", kSearch,
                 toString(list).c_str());
    endProviderSearch(requestHandle, clientID, response, list, PR::SUCCESS, "");
}

// Every search ends here: the final event, the answer, the transaction closed.
void TelSGServiceImpl::endProviderSearch(int8_t requestHandle, int16_t clientID, const Deferred& response,
                                         const Providers& list, ProcessResult result, const char* how) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() replyNetworkProviderList%s(%s, TelSGProcessStatus::IDLE, %s",
                 kSearch, how, toString(list).c_str(), ("TelSGProcessResult::" + toString(result)).c_str());
    // The event with the list goes out before the answer, which itself carries no result.
    replyNetworkProviderList(list, requestHandle, PS::IDLE, result, clientID, 0);
    respondTo_requestNetworkProviderList(response);
    m_requestNetworkProviderListOperationProgress = false;
    // Cleared on every path: a flag left set would make the next search miss the disconnect.
    m_providerListDisconnectSeen = false;
    m_providerListWaitsForDisconnect = false;
    // Closing comes last: the next search may start from here and set these flags for itself, and
    // clearing them afterwards would wipe its state.
    m_networkOperationsQueue.closeTransaction();
}

void TelSGServiceImpl::setNetworkProvider(const std::string& networkProviderID, int16_t clientID,
                                          const Deferred& response, const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() networkProviderID=%s, clientID=%d", "setNetworkProvider",
                 networkProviderID.c_str(), clientID);
    // An empty text means the ID is valid, "length" is one fixed reason, and anything else is
    // logged as an exception's text. The check comes before the queue, so a bad ID takes no
    // transaction and sends no networkProviderChanged.
    std::string error = telsg::providerIdError(networkProviderID);
    if (!error.empty()) {
        if (error == "length") {
            OSW_ERROR("setNetworkProvider - invalid networkProviderID value");
        } else {
            OSW_ERROR("setNetworkProvider - invalid networkProviderID value, exception: %s", error.c_str());
        }
        respondTo_setNetworkProvider(response, exceptions::InvalidValueException("invalidParameters"));
        return;
    }
    // Describes the operation for runSetting: its event, its status field and its answer. It is
    // shared so that it can outlive this call.
    auto s = std::make_shared<Setting>();
    s->method = "setNetworkProvider";
    s->event = "networkProviderChanged";
    s->valueText = networkProviderID;
    // The parameter is a reference that may be gone when the callbacks run, so they capture this
    // copy.
    std::string id = networkProviderID;
    s->send = [this, id, clientID](PS::type status, PR::type result) {
        networkProviderChanged(id, status, result, clientID, 0);
    };
    // Pointers to members, the same pair setProcessStatus takes, let the shared code update this
    // operation's status without knowing which one it is.
    s->field = &OpStatus::networkProviderSelection;
    s->fieldSet = &OpStatus::Isset::networkProviderSelection;
    s->response = response;
    s->answer = &Processor::respondTo_setNetworkProvider;
    s->refusalName = "setNetworkProvider";
    // Picking a provider by ID means manual selection, so clients are also told of the mode, apart
    // from the provider event.
    s->completed = [this, clientID] {
        OSW_debugOut(0, "TelSGServiceImpl::%s() networkProviderSelectionModeChanged mode: MANUAL",
                     "setNetworkProvider");
        networkProviderSelectionModeChanged(tsg::NetworkProviderSelectionMode::MANUAL, clientID, 0);
    };
    runSetting(m_networkOperationsQueue, clientID, s, [this, id](tarn::armi::Completion<Status> done) {
        m_nadAdapterProxy->setNetworkProvider(id, std::move(done));
    });
}

void TelSGServiceImpl::setAutomaticNetworkProviderSelection(int16_t clientID, const Deferred& response,
                                                            const Context&) {
    // Points to a literal, so the callbacks may keep the bare pointer after this method returns.
    const char* method = "setAutomaticNetworkProviderSelection";
    OSW_debugOut(0, "TelSGServiceImpl::%s() clientID=%d", method, clientID);
    auto& queue = m_networkOperationsQueue;
    bool opened = queue.openTransaction(
        clientID, method,
        [this, &queue, response, method, clientID] {
            OSW_debugOut(0, "TelSGServiceImpl::%s() setAutomaticNetworkProviderSelection - start operation",
                         method);
            // Uses the same modem call as setNetworkProvider, here without a provider ID.
            m_nadAdapterProxy->setNetworkProvider(
                std::string(), completion(queue, [this, &queue, response, method, clientID](
                                                     Status status, const tarn::armi::ErrorCode& ec) {
                    if (ec) {
                        linkFailed(ec);
                    }
                    OSW_debugOut(0,
                                 "TelSGServiceImpl::%s() setAutomaticNetworkProviderSelection NAD result: %d",
                                 method, static_cast<int>(status));
                    OSW_debugOut(0,
                                 "TelSGServiceImpl::%s() networkProviderSelectionModeChanged mode: AUTOMATIC",
                                 method);
                    networkProviderSelectionModeChanged(tsg::NetworkProviderSelectionMode::AUTOMATIC,
                                                        clientID, 0);
                    // This form of closeTransaction is also given the answering method and the
                    // response, so no separate respondTo call stands here.
                    queue.closeTransaction(&Processor::respondTo_setAutomaticNetworkProviderSelection,
                                           response, method);
                }));
        },
        [this, response] { respondTo_setAutomaticNetworkProviderSelection(response); });
    if (!opened) {
        logRefused("respondTo_setAutomaticNetworkProviderSelection");
        // A refused request still gets its answer, but no mode event, since nothing was sent to
        // the modem.
        respondTo_setAutomaticNetworkProviderSelection(response);
    }
}

void TelSGServiceImpl::getNetworkProviderSelectionMode(int16_t clientID, const Deferred& response,
                                                       const Context&) {
    const char* method = "getNetworkProviderSelectionMode";
    OSW_debugOut(0, "TelSGServiceImpl::%s() clientID=%d", method, clientID);
    auto& queue = m_networkOperationsQueue;
    // Reading the mode shares the queue with the calls that change it, so it does not run in the
    // middle of one of them.
    bool opened = queue.openTransaction(
        clientID, method,
        [this, &queue, response, method] {
            OSW_debugOut(0, "TelSGServiceImpl::%s() getNetworkProviderSelectionMode - start operation",
                         method);
            m_nadAdapterProxy->getNetworkProviderSelectionMode(completion(
                queue, [this, &queue, response, method](
                           const std::pair<Status, NadAdapterInterface::NetworkProviderSelectionMode>& result,
                           const tarn::armi::ErrorCode& ec) {
                    if (ec) {
                        linkFailed(ec);
                    }
                    // Converted by number, so the modem's enum and the service's must keep equal
                    // values. A number that is neither AUTOMATIC nor MANUAL is logged as
                    // UNAVAILABLE but reaches the client unchanged.
                    auto mode = static_cast<tsg::NetworkProviderSelectionMode::type>(
                        static_cast<int32_t>(result.second));
                    const char* text = mode == tsg::NetworkProviderSelectionMode::AUTOMATIC ? "AUTOMATIC"
                                       : mode == tsg::NetworkProviderSelectionMode::MANUAL  ? "MANUAL"
                                                                                            : "UNAVAILABLE";
                    OSW_debugOut(0, "TelSGServiceImpl::%s() respondTo_getNetworkProviderSelectionMode: %s",
                                 method, text);
                    respondTo_getNetworkProviderSelectionMode(response, mode);
                    queue.closeTransaction();
                }));
        },
        nullptr);
    if (!opened) {
        logRefused(method);
    }
}
