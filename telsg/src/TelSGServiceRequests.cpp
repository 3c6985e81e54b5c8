// The telephone service's requests toward the modem and head-unit services: telephone settings,
// permissions, call forwarding, privacy mode, and the requests answered at once. Each answer
// comes after the call; settings report their progress in events.
#include <algorithm>
#include <boost/system/system_error.hpp>

#include "debug/OSW_debug.h"
#include "telsg/runtime/RecordListText.h"
#include "telsg/src/NadRecords.h"
#include "telsg/src/TelSGServiceImpl.h"

namespace tsg = communication::telephoneSG;
using Status = nad::Status;
using PS = tsg::TelSGProcessStatus;
using PR = tsg::TelSGProcessResult;
using OpStatus = tsg::NetworkOperationsProcessStatus;

namespace {

// Turns client requests into modem and head-unit calls, run as transactions on three queues:
// network operations, permissions and privacy mode. Queries go through runQuery and are answered
// from the adapter's completion. Settings gathered in a Setting go through runSetting, which sends
// the progress events and ends in settingDone or settingLinkFailed. A link error is thrown out of
// the completion by linkFailed, and the failure handler handed over when the transaction was
// opened gives the answer instead. setProcessStatus keeps the progress that
// getNetworkOperationProcessStatus returns. The methods at the end use no queue.
const char* const kPending = "OPERATION PENDING";
// Reason for a transaction that was opened and then failed. kPending is the reason for a request
// the queue did not take, so the text tells a client which of the two happened.
const char* const kInternalError = "INTERNAL TELSG ERROR";

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// Returns a string by value, so that c_str() on the result stays valid until the end of the log
// call it is written in.
std::string resultText(PR::type result) {
    return toString(result);
}

}  // namespace

// ---- shared rules

void TelSGServiceImpl::linkFailed(const tarn::armi::ErrorCode& ec) {
    // Does not return: the throw leaves the completion handler before it reads a result that did
    // not arrive. Callers therefore need no return after it, and must do any clean-up that has to
    // happen on a link error before calling it.
    OSW_ERROR("armi i/o error: %s", ec.message().c_str());
    throw boost::system::system_error(ec);
}

void TelSGServiceImpl::logRefused(const std::string& name) {
    OSW_debugOut(0, "TelSGServiceImpl::%s ( OperationNotSupported(OPERATION PENDING) )", name.c_str());
}

// The responder is a pointer to one of the generated respondTo_ methods, in the overload that
// takes an exception. The name is used for the log line only.
void TelSGServiceImpl::refusePending(NotSupported responder, const Deferred& response,
                                     const std::string& name) {
    logRefused(name);
    (this->*responder)(response, exceptions::OperationNotSupported(kPending));
}

// Builds the handler a transaction runs if it fails after opening, so that the client gets an
// OperationNotSupported with the internal error text. Nothing is sent here; the result is handed
// to openTransaction.
TelSGServiceImpl::Queue::Fail TelSGServiceImpl::internalError(Queue& queue, NotSupported responder,
                                                              const Deferred& response, const char* method) {
    return queue.failureAnswer(responder, response, exceptions::OperationNotSupported(kInternalError),
                               method);
}

// Answers with an exception if the status is one that notSupportedReason has a text for. True
// means the response has been used and the caller must not answer again; false means nothing was
// sent and the normal answer is still due.
bool TelSGServiceImpl::respondExc(NotSupported responder, const Deferred& response, Status status,
                                  const char* method) {
    const char* reason = telsg::notSupportedReason(status);
    if (reason == nullptr) {
        return false;
    }
    OSW_debugOut(0, "TelSGServiceImpl::%s %s( OperationNotSupported(%s) )", method,
                 ("respondTo_" + std::string(method)).c_str(), reason);
    (this->*responder)(response, exceptions::OperationNotSupported(reason));
    return true;
}

// Ends a request whose answer has no value. Either the exception or the plain answer goes out, not
// both, since respondExc reports whether it has already answered.
void TelSGServiceImpl::answerVoid(Queue& queue, NotSupported refuse, VoidAnswer answer,
                                  const Deferred& response, Status status, const char* method) {
    if (!respondExc(refuse, response, status, method)) {
        OSW_debugOut(0, "TelSGServiceImpl::%s - %s()", method, ("respondTo_" + std::string(method)).c_str());
        (this->*answer)(response);
    }
    // Needed on both paths: answering does not end the transaction, and respondExc leaves it open
    // as well. The overload without arguments is used because the answer has already gone out.
    queue.closeTransaction();
}

// The arguments are pointers to members, which lets one function serve every setting that has a
// place in the status record. A null field means the setting has none, as with the permissions,
// and the call does nothing. A caller that passes a field must pass its fieldSet too, because only
// the field is tested.
void TelSGServiceImpl::setProcessStatus(ProcessField field, ProcessFieldSet fieldSet, ProcessStatus status) {
    if (field != nullptr) {
        m_networkOperationsProcessStatus.*field = status;
        // The flag goes with the value: it marks the field as filled in the record handed to
        // clients.
        m_networkOperationsProcessStatus.isset.*fieldSet = true;
    }
}

// Opens a transaction for a request that only needs an answer. The start function makes the
// adapter call and its completion must answer and close the transaction; this method answers only
// when the queue refuses. A null refuse stands for a request whose answer is given without an
// exception overload: it gets no failure handler, and a refusal is only logged.
void TelSGServiceImpl::runQuery(Queue& queue, int16_t clientID, const char* method, NotSupported refuse,
                                const Deferred& response, Queue::Start start) {
    // The start function is copied into the transaction, which may run it after this call has
    // returned. For that reason the callers capture their values by copy; what they capture by
    // reference is the queue, a member of the service.
    bool opened = queue.openTransaction(
        clientID, method,
        [method, start] {
            OSW_debugOut(0, "TelSGServiceImpl::%s() %s - start operation", method, method);
            start();
        },
        refuse != nullptr ? internalError(queue, refuse, response, method) : nullptr);
    if (opened) {
        return;
    }
    if (refuse != nullptr) {
        refusePending(refuse, response, std::string("respondTo_") + method);
    } else {
        logRefused(method);
    }
}

// True if this setting already speaks for the client, as its owner or through a rider. runSetting
// uses it to keep a client from riding twice on the same waiting forbid.
bool TelSGServiceImpl::Setting::carries(int16_t client) const {
    return clientID == client || std::any_of(riders.begin(), riders.end(), [client](const auto& rider) {
               return rider->clientID == client;
           });
}

// Takes a setting from request to start, with three outcomes: the queue takes it, it rides on a
// waiting forbid, or it is refused. Say clients 3 and 4 both forbid data while the queue refuses
// them. Client 3's forbid waits as the service's own transaction and client 4's rides on it. If
// client 3 sends the forbid again while that one waits, carries(3) is true and the request is
// refused.
void TelSGServiceImpl::runSetting(Queue& queue, int16_t clientID, const std::shared_ptr<Setting>& setting,
                                  StatusCall call) {
    // Stored for carries(), which compares clients later when another forbid looks for a carrier.
    setting->clientID = clientID;
    const Setting& s = *setting;
    // Captures the shared pointer and not the reference s, because the function also runs from the
    // transaction's start, when this call and its reference may be gone.
    auto inProgress = [this, setting] {
        const Setting& s = *setting;
        OSW_debugOut(0,
                     "TelSGServiceImpl::%s() %s(%s, TelSGProcessStatus::IN_PROGRESS, "
                     "TelSGProcessResult::UNAVAILABLE",
                     s.method, s.event, s.valueText.c_str());
        // The event goes out before the modem is called, with UNAVAILABLE as the result since
        // there is none yet. The closing event comes with IDLE from settingAnswered, settingDone
        // or settingLinkFailed.
        s.send(PS::IN_PROGRESS, PR::UNAVAILABLE);
        setProcessStatus(s.field, s.fieldSet, PS::IN_PROGRESS);
    };
    Queue::Start start = [this, &queue, setting, call, inProgress] {
        // From here on the modem call is going out, so a later forbid must not join. The entry is
        // erased only if it still points to this setting: the map has one entry per method, and it
        // may belong to another transaction of the same method that is still waiting.
        auto waiting = m_waitingForbid.find(setting->method);
        if (waiting != m_waitingForbid.end() && waiting->second.lock() == setting) {
            m_waitingForbid.erase(waiting);  // no later forbid rides on it now
        }
        OSW_debugOut(0, "TelSGServiceImpl::%s() %s - start operation", setting->method, setting->method);
        inProgress();
        call(completion(queue, [this, &queue, setting](Status status, const tarn::armi::ErrorCode& ec) {
            // Runs before the error check, since linkFailed throws and nothing after it would be
            // reached.
            setProcessStatus(setting->field, setting->fieldSet, PS::IDLE);
            if (ec) {
                linkFailed(ec);
            }
            // The status goes to the riders as well, through settingDone; they have no completion
            // of their own.
            settingDone(queue, *setting, status);
        }));
    };
    // Holds the setting alive until the transaction ends, as the start function does. The waiting
    // map keeps a weak pointer only and does not extend its life.
    Queue::Fail fail = [this, setting] { settingLinkFailed(*setting); };
    bool opened = queue.openTransaction(clientID, s.method, start, fail);
    bool merged = false;
    // Only a forbid gets a second way in. A refused request to allow something goes straight to
    // the refusal below, and the client has to ask again.
    if (!opened && s.forbids) {
        // A forbid the queue refuses waits as the service's own transaction, or rides on the same
        // forbid waiting and gets its outcome. The queue's rules hold for the riders too: one a
        // client, and no more than the queue holds.
        std::shared_ptr<Setting> carrier = m_waitingForbid[s.method].lock();
        // No carrier means that no forbid of this method is waiting, or that the one recorded is
        // gone, in which case its weak pointer gives null. Data and roaming forbids have different
        // method names and so do not ride on each other.
        if (!carrier) {
            opened = queue.openOwnTransaction(kOwnForbid, s.method, start, fail);
            if (opened) {
                // Recorded only once the queue has taken it; otherwise later forbids could join a
                // setting that will not run and would stay unanswered.
                m_waitingForbid[s.method] = setting;
            }
        } else if (!carrier->carries(clientID) && carrier->riders.size() < Queue::kMaxWaiting) {
            // The rider keeps its own Setting, with its own response and its own client in the
            // event. It is not entered in the map, so a rider cannot carry riders itself.
            carrier->riders.push_back(setting);
            merged = true;
        }
    }
    if (opened || merged) {
        // A rider's start function is not run, so its progress event is sent here. An opened
        // setting sends the same event when its transaction starts.
        if (merged) {
            inProgress();
        }
        // Runs for a rider as well as for an opened setting, so that each accepted forbid is
        // counted and later matched by its own call of settled. A refused setting gets neither
        // call.
        if (s.accepted) {
            s.accepted();
        }
        return;
    }
    // From here the setting is refused. The client sees this in the event pair IN_PROGRESS and
    // FAILURE, which differs from the IN_PROGRESS and UNAVAILABLE of a setting that has begun.
    logRefused(s.refusalName);
    OSW_debugOut(0,
                 "TelSGServiceImpl::%s() %s(%s, TelSGProcessStatus::IN_PROGRESS, TelSGProcessResult::FAILURE",
                 s.method, s.event, s.valueText.c_str());
    s.send(PS::IN_PROGRESS, PR::FAILURE);
    setProcessStatus(s.field, s.fieldSet, PS::IN_PROGRESS);
    // With notSupported set, the refusal also reaches the client as an exception. Without it the
    // plain answer is given, and the event alone tells of the refusal.
    if (s.notSupported != nullptr) {
        (this->*s.notSupported)(s.response, exceptions::OperationNotSupported(kPending));
    } else {
        (this->*s.answer)(s.response);
    }
}

// Reached when the modem has answered without a link error. Sends the closing events and answers,
// then closes the transaction.
void TelSGServiceImpl::settingDone(Queue& queue, const Setting& s, Status status) {
    if (s.logResult) {
        OSW_debugOut(0, "TelSGServiceImpl::%s() %s NAD result: %d", s.method, s.method,
                     static_cast<int>(status));
    }
    // Only settings that fill in invalid answer a rejected value with InvalidValueException; for
    // the others InvalidParameter is mapped by settingResult like any status. This path does not
    // visit the riders, so a setting must not have both invalid and forbids set. Here
    // setNetworkOperatingModes uses the first and the data and roaming permissions the second.
    if (s.invalid != nullptr && status == Status::InvalidParameter) {
        s.send(PS::IDLE, PR::FAILURE_DEVICE);
        if (s.settled) {
            s.settled(false);
        }
        // This overload sends the exception as part of closing, so settingAnswered must not run as
        // well: it would use the same response a second time.
        queue.closeTransaction(s.invalid, s.response, exceptions::InvalidValueException("invalidParameters"),
                               s.method);
        return;
    }
    // The carrier first, then its riders in the order they joined, each with the one status the
    // modem gave. All of them are answered before the transaction closes.
    settingAnswered(s, status);
    for (const auto& rider : s.riders) {
        settingAnswered(*rider, status);
    }
    queue.closeTransaction();
}

// Closes one client's part of a setting: event first, then the answer, then the hooks. It leaves
// the transaction open, because settingDone calls it once for the carrier and once for each rider.
void TelSGServiceImpl::settingAnswered(const Setting& s, Status status) {
    PR::type result = telsg::settingResult(status);
    OSW_debugOut(0, "TelSGServiceImpl::%s - %s(%s, TelSGProcessStatus::IDLE, %s)", s.method, s.event,
                 s.valueText.c_str(), resultText(result).c_str());
    s.send(PS::IDLE, result);
    OSW_debugOut(0, "TelSGServiceImpl::%s - %s()", s.method, ("respondTo_" + std::string(s.method)).c_str());
    (this->*s.answer)(s.response);
    // completed runs whatever the result was, while settled is told whether the modem took the
    // value: true for SUCCESS and false for any other result.
    if (s.completed) {
        s.completed();
    }
    if (s.settled) {
        s.settled(result == PR::SUCCESS);
    }
}

// Runs before the queue closes the transaction: the modem link failed or the call could not go out.
// The forbids riding on it fail with it.
void TelSGServiceImpl::settingLinkFailed(const Setting& s) {
    // Goes one level deep, as riders have no riders. They are answered before the carrier here,
    // the reverse of settingDone.
    for (const auto& rider : s.riders) {
        settingLinkFailed(*rider);
    }
    // Already done if the completion ran. If the call could not go out, the completion did not run
    // and the status would stay at the IN_PROGRESS set by the start function.
    setProcessStatus(s.field, s.fieldSet, PS::IDLE);
    OSW_debugOut(0, "TelSGServiceImpl::%s - %s(%s, TelSGProcessStatus::IDLE, %s)", s.method, s.event,
                 s.valueText.c_str(), resultText(PR::FAILURE_DEVICE).c_str());
    s.send(PS::IDLE, PR::FAILURE_DEVICE);
    // Same choice as for a refusal in runSetting, with the internal error text in place of the
    // pending one. Either way the response is used once.
    if (s.notSupported != nullptr) {
        OSW_debugOut(0, "TelSGServiceImpl::%s %s( OperationNotSupported(%s) )", s.method,
                     ("respondTo_" + std::string(s.method)).c_str(), kInternalError);
        (this->*s.notSupported)(s.response, exceptions::OperationNotSupported(kInternalError));
    } else {
        OSW_debugOut(0, "TelSGServiceImpl::%s - %s()", s.method,
                     ("respondTo_" + std::string(s.method)).c_str());
        (this->*s.answer)(s.response);
    }
    // Tells the owner that the value was not taken. Without it an accepted permission would stay
    // unsettled after a link failure.
    if (s.settled) {
        s.settled(false);
    }
}

// Roaming, low data rate and a limited APN count as connected too. The stored number is cast to
// the enum unchecked, so a value outside the four cases, even one the enum does not name, falls to
// the default and means no connection.
bool TelSGServiceImpl::isDataConnectionUp() const {
    switch (static_cast<nad::InternetConnectionStatus>(m_internetConnectionStatus)) {
        case nad::InternetConnectionStatus::connected:
        case nad::InternetConnectionStatus::connectedRoaming:
        case nad::InternetConnectionStatus::connectedLowDataRate:
        case nad::InternetConnectionStatus::connectedLimitedApn:
            return true;
        default:
            return false;
    }
}

// ---- calling line identification, call waiting, operating modes

void TelSGServiceImpl::getCallingLineIdentification(int16_t clientID, const Deferred& response,
                                                    const Context&) {
    const char* method = "getCallingLineIdentification";
    OSW_debugOut(0, "TelSGServiceImpl::%s() clientID=%d", method, clientID);
    // The name is overloaded: the type NotSupported picks the version that takes an exception,
    // while the same name passed to answerValue below resolves to the version that takes the
    // value.
    NotSupported refuse = &Processor::respondTo_getCallingLineIdentification;
    auto& queue = m_networkOperationsQueue;
    runQuery(queue, clientID, method, refuse, response, [this, &queue, refuse, response, method] {
        m_nadAdapterProxy->getCallingLineIdentification(completion(
            queue, [this, &queue, refuse, response, method](
                       const std::pair<Status, NadAdapterInterface::CallingLineIdentification>& result,
                       const tarn::armi::ErrorCode& ec) {
                if (ec) {
                    linkFailed(ec);
                }
                // Converted by number, so the modem's enum and the service's enum must keep the
                // same numbering. The setter does the same in the other direction.
                auto value = static_cast<tsg::CallingLineIdentificationType::type>(
                    static_cast<int32_t>(result.second));
                answerValue<const tsg::CallingLineIdentificationType::type&>(
                    queue, refuse, &Processor::respondTo_getCallingLineIdentification, response, result.first,
                    method, value, toString(value));
            }));
    });
}

void TelSGServiceImpl::setCallingLineidentification(const tsg::CallingLineIdentificationType::type& setting,
                                                    int16_t clientID, const Deferred& response,
                                                    const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() clientID=%d, setting=%s", "setCallingLineidentification",
                 clientID, toString(setting));
    auto s = std::make_shared<Setting>();
    s->method = "setCallingLineidentification";
    s->event = "callingLineIdentificationChanged";
    s->valueText = toString(setting);
    // Capturing by value copies the enum out of the caller's reference, which need not last until
    // the modem answers. The client is captured too, so each event names the client that asked.
    s->send = [this, setting, clientID](PS::type status, PR::type result) {
        callingLineIdentificationChanged(setting, status, result, clientID, 0);
    };
    // These two must name the same entry, since setProcessStatus writes the value through one and
    // its flag through the other.
    s->field = &OpStatus::callingLineIdentification;
    s->fieldSet = &OpStatus::Isset::callingLineIdentification;
    s->response = response;
    s->answer = &Processor::respondTo_setCallingLineidentification;
    s->refusalName = "respondTo_setCallingLineidentification";
    runSetting(m_networkOperationsQueue, clientID, s, [this, setting](tarn::armi::Completion<Status> done) {
        m_nadAdapterProxy->setCallingLineIdentification(
            static_cast<NadAdapterInterface::CallingLineIdentification>(static_cast<int32_t>(setting)),
            std::move(done));
    });
}

void TelSGServiceImpl::isCallWaiting(int16_t clientID, const Deferred& response, const Context&) {
    const char* method = "isCallWaiting";
    OSW_debugOut(0, "TelSGServiceImpl::%s() clientID=%d", method, clientID);
    NotSupported refuse = &Processor::respondTo_isCallWaiting;
    auto& queue = m_networkOperationsQueue;
    runQuery(queue, clientID, method, refuse, response, [this, &queue, refuse, response, method] {
        m_nadAdapterProxy->getCallWaitingToneActive(completion(
            queue, [this, &queue, refuse, response, method](Status status, const tarn::armi::ErrorCode& ec) {
                if (ec) {
                    linkFailed(ec);
                }
                // The modem answers with a status and no separate value. Active means the tone is
                // on; any other status reads as false, and answerValue still gets the status
                // itself together with refuse.
                bool active = status == Status::Active;
                answerValue<bool>(queue, refuse, &Processor::respondTo_isCallWaiting, response, status,
                                  method, active, boolText(active));
            }));
    });
}

void TelSGServiceImpl::setCallWaiting(bool isActive, int16_t clientID, const Deferred& response,
                                      const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() clientID=%d, isActive=%s", "setCallWaiting", clientID,
                 boolText(isActive));
    auto s = std::make_shared<Setting>();
    s->method = "setCallWaiting";
    s->event = "callWaitingChanged";
    s->valueText = boolText(isActive);
    // The event carries the requested value in each phase, also when the setting fails, so a
    // client has to read the result to know whether it took effect.
    s->send = [this, isActive, clientID](PS::type status, PR::type result) {
        callWaitingChanged(isActive, status, result, clientID, 0);
    };
    s->field = &OpStatus::callWaiting;
    s->fieldSet = &OpStatus::Isset::callWaiting;
    s->response = response;
    s->answer = &Processor::respondTo_setCallWaiting;
    s->refusalName = "respondTo_setCallWaiting";
    runSetting(m_networkOperationsQueue, clientID, s, [this, isActive](tarn::armi::Completion<Status> done) {
        m_nadAdapterProxy->setCallWaitingTone(isActive, std::move(done));
    });
}

void TelSGServiceImpl::getNetworkOperatingModes(int16_t clientID, const Deferred& response, const Context&) {
    const char* method = "getNetworkOperatingModes";
    OSW_debugOut(0, "TelSGServiceImpl::%s() clientID=%d", method, clientID);
    auto& queue = m_networkOperationsQueue;
    // Passes no refuse, because the modem gives the list without a status that could call for an
    // exception. The answer is sent by closeTransaction itself.
    runQuery(queue, clientID, method, nullptr, response, [this, &queue, response, method] {
        m_nadAdapterProxy->getNetworkOperatingModes(
            completion(queue, [&queue, response, method](
                                  const std::vector<NadAdapterInterface::NetworkOperatingModeExtended>& modes,
                                  const tarn::armi::ErrorCode& ec) {
                if (ec) {
                    linkFailed(ec);
                }
                OSW_debugOut(0, "TelSGServiceImpl::%s() getNetworkOperatingModes result", method);
                auto list = telsg::toTelSG(modes);
                queue.closeTransaction(&Processor::respondTo_getNetworkOperatingModes, response, list, method,
                                       toString(list));
            }));
    });
}

void TelSGServiceImpl::setNetworkOperatingModes(const tsg::NetworkOperatingModeType::type& networkModes,
                                                int16_t clientID, const Deferred& response, const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() clientID=%d, setting=%s", "setNetworkOperatingModes", clientID,
                 toString(networkModes).c_str());
    auto s = std::make_shared<Setting>();
    s->method = "setNetworkOperatingModes";
    s->event = "networkOperatingModesChanged";
    s->valueText = toString(networkModes);
    // A local copy for the two functions below, which run after the caller's reference may be
    // gone.
    tsg::NetworkOperatingModeType::type mode = networkModes;
    s->send = [this, mode, clientID](PS::type status, PR::type result) {
        networkOperatingModesChanged(mode, status, result, clientID, 0);
    };
    s->field = &OpStatus::networkOperatingMode;
    s->fieldSet = &OpStatus::Isset::networkOperatingMode;
    s->response = response;
    s->answer = &Processor::respondTo_setNetworkOperatingModes;
    // The same method name as the answer, but in the overload that takes InvalidValueException.
    // Setting it is what sends settingDone down its invalid path.
    s->invalid = &Processor::respondTo_setNetworkOperatingModes;
    s->refusalName = "respondTo_setNetworkOperatingModes";
    runSetting(m_networkOperationsQueue, clientID, s, [this, mode](tarn::armi::Completion<Status> done) {
        // The modem takes a list of modes and the service a single one, so the list has exactly
        // one entry.
        m_nadAdapterProxy->setNetworkOperatingModes(
            {static_cast<NadAdapterInterface::NetworkOperatingMode>(static_cast<int32_t>(mode))},
            std::move(done));
    });
}

// ---- permissions

void TelSGServiceImpl::isDataConnectionPermitted(int16_t clientID, const Deferred& response, const Context&) {
    const char* method = "isDataConnectionPermitted";
    OSW_debugOut(0, "TelSGServiceImpl::%s() clientID=%d", method, clientID);
    auto& queue = m_permissionsQueue;
    // Asks the modem for the value; the service's own record in m_dataOrder is not consulted.
    runQuery(queue, clientID, method, nullptr, response, [this, &queue, response, method] {
        m_nadAdapterProxy->isDataConnectionPermitted(
            completion(queue, [&queue, response, method](bool permitted, const tarn::armi::ErrorCode& ec) {
                if (ec) {
                    linkFailed(ec);
                }
                queue.closeTransaction(&Processor::respondTo_isDataConnectionPermitted, response, permitted,
                                       method, boolText(permitted));
            }));
    });
}

void TelSGServiceImpl::setDataConnectionPermission(bool isAllowed, int16_t clientID, const Deferred& response,
                                                   const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() isAllowed=%s, clientID=%d", "setDataConnectionPermission",
                 boolText(isAllowed), clientID);
    auto s = std::make_shared<Setting>();
    s->method = "setDataConnectionPermission";
    s->event = "dataConnectionPermissionChanged";
    s->valueText = boolText(isAllowed);
    s->send = [this, isAllowed, clientID](PS::type status, PR::type result) {
        dataConnectionPermissionChanged(isAllowed, status, result, clientID, 0);
    };
    // No field is set, so this setting does not show up in the process status record. Its progress
    // is seen in the events alone.
    s->response = response;
    s->answer = &Processor::respondTo_setDataConnectionPermission;
    s->refusalName = "setDataConnectionPermission";
    // The modem call returns no status, so there would be nothing to log but the Ok filled in
    // below.
    s->logResult = false;
    // Only turning data off may wait as the service's own transaction or ride on a waiting forbid.
    // Turning it on is refused when the queue does not take it.
    s->forbids = !isAllowed;
    // Under the permission rule once the queue takes it (PermissionOrder).
    s->accepted = [this, isAllowed] {
        m_dataOrder.accepted(isAllowed);
        recomputePermissions();
        checkPermission();
    };
    // Runs once for each accepted request, with taken false on a link failure. The order matters:
    // the calls after m_dataOrder.settled take no arguments and can work only on what is stored by
    // then. Forbids are resent here and not in accepted, since only now is the outcome known.
    s->settled = [this, isAllowed](bool taken) {
        m_dataOrder.settled(isAllowed, taken);
        recomputePermissions();
        resendForbids();
        checkPermission();
    };
    runSetting(m_permissionsQueue, clientID, s, [this, isAllowed](tarn::armi::Completion<Status> done) {
        // The adapter reports a link error or nothing, so Ok stands in for the missing status. If
        // ec is set, the completion throws before that Ok is looked at.
        m_nadAdapterProxy->setDataConnectionPermission(
            isAllowed, [done](const tarn::armi::ErrorCode& ec) { done(Status::Ok, ec); });
    });
}

void TelSGServiceImpl::isRoamingDataConnectionPermitted(int16_t clientID, const Deferred& response,
                                                        const Context&) {
    const char* method = "isRoamingDataConnectionPermitted";
    OSW_debugOut(0, "TelSGServiceImpl::%s() clientID=%d", method, clientID);
    auto& queue = m_permissionsQueue;
    runQuery(queue, clientID, method, nullptr, response, [this, &queue, response, method] {
        m_nadAdapterProxy->isRoamingDataConnectionPermitted(completion(
            queue,
            [&queue, response, method](nad::RoamingPermissionStatus value, const tarn::armi::ErrorCode& ec) {
                if (ec) {
                    linkFailed(ec);
                }
                auto permission =
                    static_cast<tsg::RoamingPermissionStatus::type>(static_cast<int32_t>(value));
                queue.closeTransaction(&Processor::respondTo_isRoamingDataConnectionPermitted, response,
                                       permission, method, toString(permission));
            }));
    });
}

void TelSGServiceImpl::setRoamingDataConnectionPermission(bool isAllowed, int16_t clientID,
                                                          const Deferred& response, const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() isAllowed=%s, clientID=%d", "setRoamingDataConnectionPermission",
                 boolText(isAllowed), clientID);
    // The event reports the permission as an enum while the modem call below takes the plain bool,
    // so both forms are kept.
    auto permission = telsg::toPermission(isAllowed);
    auto s = std::make_shared<Setting>();
    s->method = "setRoamingDataConnectionPermission";
    s->event = "roamingDataConnectionPermissionChanged";
    s->valueText = toString(permission);
    s->send = [this, permission, clientID](PS::type status, PR::type result) {
        roamingDataConnectionPermissionChanged(permission, status, result, clientID, 0);
    };
    s->response = response;
    s->answer = &Processor::respondTo_setRoamingDataConnectionPermission;
    s->refusalName = "setRoamingDataConnectionPermission";
    s->logResult = false;
    s->forbids = !isAllowed;
    // As for data: the modem reports the roaming permission only with a SIM identity, so a
    // permission kept from its reports only was undone by the next automatic connection.
    s->accepted = [this, isAllowed] {
        m_roamingOrder.accepted(isAllowed);
        recomputePermissions();
        checkPermission();
    };
    s->settled = [this, isAllowed](bool taken) {
        m_roamingOrder.settled(isAllowed, taken);
        recomputePermissions();
        resendForbids();
        checkPermission();
    };
    runSetting(m_permissionsQueue, clientID, s, [this, isAllowed](tarn::armi::Completion<Status> done) {
        m_nadAdapterProxy->setRoamingDataConnectionPermission(
            isAllowed, [done](const tarn::armi::ErrorCode& ec) { done(Status::Ok, ec); });
    });
}

void TelSGServiceImpl::requestReenterSIMPin(int16_t clientID, const Deferred& response, const Context&) {
    const char* method = "requestReenterSIMPin";
    OSW_debugOut(0, "TelSGServiceImpl::%s() clientID=%d", method, clientID);
    NotSupported refuse = &Processor::respondTo_requestReenterSIMPin;
    auto& queue = m_permissionsQueue;
    // Not run as a Setting: there is no progress event, and the client learns the outcome from the
    // answer or the exception that answerVoid sends.
    runQuery(queue, clientID, method, refuse, response, [this, &queue, refuse, response, method] {
        m_nadAdapterProxy->requestReenterSIMPin(completion(
            queue, [this, &queue, refuse, response, method](Status status, const tarn::armi::ErrorCode& ec) {
                if (ec) {
                    linkFailed(ec);
                }
                answerVoid(queue, refuse, &Processor::respondTo_requestReenterSIMPin, response, status,
                           method);
            }));
    });
}

void TelSGServiceImpl::isNetworkRoamingPermitted(int16_t clientID, const Deferred& response, const Context&) {
    const char* method = "isNetworkRoamingPermitted";
    OSW_debugOut(0, "TelSGServiceImpl::%s() clientID=%d", method, clientID);
    // The exception overload serves the refusal and the link failure. The completion itself passes
    // Active, whatever permission the modem reports.
    NotSupported refuse = &Processor::respondTo_isNetworkRoamingPermitted;
    auto& queue = m_permissionsQueue;
    runQuery(queue, clientID, method, refuse, response, [this, &queue, refuse, response, method] {
        m_nadAdapterProxy->isNetworkRoamingPermitted(
            completion(queue, [this, &queue, refuse, response, method](nad::RoamingPermissionStatus value,
                                                                       const tarn::armi::ErrorCode& ec) {
                if (ec) {
                    linkFailed(ec);
                }
                auto permission =
                    static_cast<tsg::RoamingPermissionStatus::type>(static_cast<int32_t>(value));
                // No status comes with it: answered as a success.
                answerValue<const tsg::RoamingPermissionStatus::type&>(
                    queue, refuse, &Processor::respondTo_isNetworkRoamingPermitted, response, Status::Active,
                    method, permission, toString(permission));
            }));
    });
}

void TelSGServiceImpl::setNetworkRoamingPermission(bool isAllowed, int16_t clientID, const Deferred& response,
                                                   const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() isAllowed=%s, clientID=%d", "setNetworkRoamingPermission",
                 boolText(isAllowed), clientID);
    auto permission = telsg::toPermission(isAllowed);
    auto s = std::make_shared<Setting>();
    s->method = "setNetworkRoamingPermission";
    s->event = "networkRoamingPermissionChanged";
    s->valueText = toString(permission);
    s->send = [this, permission, clientID](PS::type status, PR::type result) {
        networkRoamingPermissionChanged(permission, status, result, clientID, 0);
    };
    s->response = response;
    s->answer = &Processor::respondTo_setNetworkRoamingPermission;
    // With this set, a refusal or a link failure ends in OperationNotSupported, where the data and
    // roaming permissions give the plain answer. A modem status such as NotSupported still comes
    // as an event with the plain answer, by way of settingAnswered.
    s->notSupported = &Processor::respondTo_setNetworkRoamingPermission;
    s->refusalName = "respondTo_setNetworkRoamingPermission";
    // The modem returns a status here, so done is passed on as it is. forbids, accepted and
    // settled are left unset: a refused request to turn roaming off does not wait, and the
    // permission orders are not touched.
    runSetting(m_permissionsQueue, clientID, s, [this, isAllowed](tarn::armi::Completion<Status> done) {
        m_nadAdapterProxy->setNetworkRoamingPermission(isAllowed, std::move(done));
    });
}

// ---- privacy mode

void TelSGServiceImpl::isPrivacyMode(int16_t clientID, const Deferred& response, const Context&) {
    const char* method = "isPrivacyMode";
    OSW_debugOut(0, "TelSGServiceImpl::%s() clientID=%d", method, clientID);
    auto& queue = m_privacyModeQueue;
    // Served by the head unit and held in its own queue, apart from the modem requests in the
    // other two.
    runQuery(queue, clientID, method, nullptr, response, [this, &queue, response, method] {
        m_huAdapterProxy->isPrivacyModeEnabled(
            completion(queue, [&queue, response, method](bool enabled, const tarn::armi::ErrorCode& ec) {
                if (ec) {
                    linkFailed(ec);
                }
                queue.closeTransaction(&Processor::respondTo_isPrivacyMode, response, enabled, method,
                                       boolText(enabled));
            }));
    });
}

void TelSGServiceImpl::setPrivacyMode(bool isEnabled, int16_t clientID, const Deferred& response,
                                      const Context&) {
    const char* method = "setPrivacyMode";
    OSW_debugOut(0, "TelSGServiceImpl::%s() isEnabled=%s", method, boolText(isEnabled));
    auto& queue = m_privacyModeQueue;
    // Goes through runQuery although it changes a value, so there are no IN_PROGRESS or IDLE
    // events. A refusal or a link failure sends no privacyModeChanged.
    runQuery(
        queue, clientID, method, nullptr, response, [this, &queue, response, method, isEnabled, clientID] {
            m_huAdapterProxy->enablePrivacyMode(
                isEnabled, completion(queue, [this, &queue, response, method, isEnabled, clientID](
                                                 bool, const tarn::armi::ErrorCode& ec) {
                    if (ec) {
                        linkFailed(ec);
                    }
                    OSW_debugOut(0, "TelSGServiceImpl::%s() privacyModeChanged (isEnabled=%s, clientID=%d)",
                                 method, boolText(isEnabled), clientID);
                    // Sent only after the head unit has answered without a link error, and ahead
                    // of the answer to the client. It carries the value that was asked for.
                    privacyModeChanged(isEnabled, clientID, 0);
                    queue.closeTransaction(&Processor::respondTo_setPrivacyMode, response, method);
                }));
        });
}

// ---- call forwarding

void TelSGServiceImpl::setCallForwarding(const tsg::CallForwardingConfiguration& forwardingConfiguration,
                                         int16_t clientID, const Deferred& response, const Context&) {
    const char* method = "setCallForwarding";
    OSW_debugOut(0, "TelSGServiceImpl::%s() forwardingConfiguration=%s, clientID=%d", method,
                 forwardingConfiguration.toString().c_str(), clientID);
    // Keeps the event and the stored status together. The event has no value and no client in it,
    // unlike those of a Setting, which is why the request has its own path through the queue. It
    // is copied into the handlers below, as they outlive this call.
    auto sendStatus = [this, method](PS::type status, PR::type result) {
        OSW_debugOut(0, "TelSGServiceImpl::%s() callForwardingConfigurationProcessStatusChanged (%s, %s)",
                     method, status == PS::IDLE ? "IDLE" : "IN_PROGRESS", resultText(result).c_str());
        callForwardingConfigurationProcessStatusChanged(status, result, 0);
        setProcessStatus(&OpStatus::callForwarding, &OpStatus::Isset::callForwarding, status);
    };
    auto& queue = m_networkOperationsQueue;
    // Copied because the transaction may start, and the modem may answer, after the caller's
    // reference is gone. The copy is also what the changed event reports.
    tsg::CallForwardingConfiguration configuration = forwardingConfiguration;
    bool opened = queue.openTransaction(
        clientID, method,
        [this, &queue, response, method, configuration, clientID, sendStatus] {
            OSW_debugOut(0, "TelSGServiceImpl::%s() %s - start operation", method, method);
            sendStatus(PS::IN_PROGRESS, PR::UNAVAILABLE);
            m_nadAdapterProxy->setCallForwarding(
                telsg::toNad(configuration),
                completion(queue, [this, &queue, response, method, configuration, clientID, sendStatus](
                                      Status status, const tarn::armi::ErrorCode& ec) {
                    // Stored ahead of the error check and the switch: linkFailed throws, and a
                    // status that falls to the default sends no event and so would not reset it
                    // through sendStatus.
                    setProcessStatus(&OpStatus::callForwarding, &OpStatus::Isset::callForwarding, PS::IDLE);
                    if (ec) {
                        linkFailed(ec);
                    }
                    OSW_debugOut(0, "TelSGServiceImpl::%s() setCallForwarding NAD result: %d", method,
                                 static_cast<int>(status));
                    switch (status) {
                        case Status::Ok:
                        case Status::Active:
                            // Success sends two events, first that the operation has ended and
                            // then the new configuration. The failures below send only the first,
                            // as the configuration has not changed.
                            sendStatus(PS::IDLE, PR::SUCCESS);
                            OSW_debugOut(0,
                                         "TelSGServiceImpl::%s() callForwardingConfigurationChanged "
                                         "(forwardingConfiguration=%s, clientID=%d)",
                                         method, configuration.toString().c_str(), clientID);
                            callForwardingConfigurationChanged(configuration, clientID, 0);
                            break;
                        case Status::NotSupported:
                        case Status::NoSim:
                        case Status::SimPinRequired:
                            // These three come from the SIM or the subscription side and are
                            // reported as a plain failure; a missing network has its own result,
                            // so a client can tell the two apart.
                            sendStatus(PS::IDLE, PR::FAILURE);
                            break;
                        case Status::NoNetwork:
                            sendStatus(PS::IDLE, PR::FAILURE_NETWORK);
                            break;
                        default:
                            break;
                    }
                    // One answer for all statuses, without an exception. The outcome is told by
                    // the events alone.
                    queue.closeTransaction(&Processor::respondTo_setCallForwarding, response, method);
                }));
        },
        [this, response, sendStatus] {
            // Failure handler of the transaction, for a link error or a call that could not go
            // out. It answers but does not close, since the queue closes the transaction after it.
            sendStatus(PS::IDLE, PR::FAILURE_DEVICE);
            respondTo_setCallForwarding(response);
        });
    // Refused by the queue: the start function and the failure handler will not run, so the event
    // and the answer have to be sent here.
    if (!opened) {
        logRefused("respondTo_setCallForwarding");
        sendStatus(PS::IN_PROGRESS, PR::FAILURE);
        respondTo_setCallForwarding(response);
    }
}

void TelSGServiceImpl::getCallForwarding(const tsg::CallForwardingType::type& forwardingType,
                                         const Deferred& response, const Context&) {
    const char* method = "getCallForwarding";
    OSW_debugOut(0, "TelSGServiceImpl::%s() forwardingType=%s", method, toString(forwardingType));
    NotSupported refuse = &Processor::respondTo_getCallForwarding;
    auto& queue = m_networkOperationsQueue;
    tsg::CallForwardingType::type type = forwardingType;
    // The request brings no client number, so the queue sees client 1 whoever asks.
    runQuery(queue, 1, method, refuse, response, [this, &queue, refuse, response, method, type] {
        m_nadAdapterProxy->getCallForwarding(
            static_cast<NadAdapterInterface::CallForwardingType>(static_cast<int32_t>(type)),
            completion(queue,
                       [this, &queue, refuse, response, method](
                           const std::pair<Status, NadAdapterInterface::CallForwardingConfiguration>& result,
                           const tarn::armi::ErrorCode& ec) {
                           if (ec) {
                               linkFailed(ec);
                           }
                           // Converted before the status is looked at; answerValue gets both and
                           // is given refuse for the case that the status calls for an exception.
                           tsg::CallForwardingConfiguration value = telsg::toTelSG(result.second);
                           answerValue<const tsg::CallForwardingConfiguration&>(
                               queue, refuse, &Processor::respondTo_getCallForwarding, response, result.first,
                               method, value, value.toString());
                       }));
    });
}

// ---- answered at once

void TelSGServiceImpl::requestUserDataReset(int16_t clientID, const Deferred& response, const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() clientID=%d", "requestUserDataReset", clientID);
    // The catch keeps an error of the diagnostic service from skipping the answer below. The
    // client is answered either way, so the answer tells that the request arrived, not that the
    // data was erased.
    try {
        m_diagnosticProxy->requestUserDataErase("IF1");
    } catch (const std::exception& e) {
        OSW_ERROR("user data erase not requested: %s", e.what());
    }
    respondTo_requestUserDataReset(response);
}

void TelSGServiceImpl::triggerWritingLogFile(int16_t clientID, const Deferred& response, const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() respondTo_triggerWritingLogFile ()", "triggerWritingLogFile");
    // Answered before the log is written; the outcome comes later in writingLogFileStatusChanged.
    respondTo_triggerWritingLogFile(response);
    // The function given to the trigger may run after the service is gone, and it holds a bare
    // this. The weak pointer does not keep the service alive, it only shows whether m_alive still
    // exists, so it must be checked before any member is used.
    std::weak_ptr<char> alive = m_alive;
    m_logWriteTrigger.trigger("IF1", [this, alive, clientID] {
        if (alive.expired()) {
            return;
        }
        // Keeps an exception of the head-unit call from passing into the trigger and from skipping
        // the event below.
        try {
            m_huAdapterProxy->bthTriggerLogFileWrite("IF1");
        } catch (const std::exception& e) {
            OSW_ERROR("head unit service log write not triggered: %s", e.what());
        }
        OSW_debugOut(0, "TelSGServiceImpl::%s() writingLogFileStatusChanged (IDLE, SUCCESS, %d)",
                     "triggerWritingLogFile", clientID);
        writingLogFileStatusChanged(PS::IDLE, PR::SUCCESS, clientID, 0);
    });
}

void TelSGServiceImpl::isAutomaticConnectionEstablishmentEnabled(int16_t, const Deferred& response,
                                                                 const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() respondTo_isAutomaticConnectionEstablishmentEnabled ( %s )",
                 "isAutomaticConnectionEstablishmentEnabled",
                 boolText(m_automaticConnectionEstablishmentEnabled));
    respondTo_isAutomaticConnectionEstablishmentEnabled(response, m_automaticConnectionEstablishmentEnabled);
}

void TelSGServiceImpl::setAutomaticConnectionEstablishmentEnabled(bool isEnabled, int16_t clientID,
                                                                  const Deferred& response, const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() isEnabled=%s, clientID=%d",
                 "setAutomaticConnectionEstablishmentEnabled", boolText(isEnabled), clientID);
    // Stored before the answer and the event, so that a client that asks again on either of them
    // reads the new value.
    m_automaticConnectionEstablishmentEnabled = isEnabled;
    respondTo_setAutomaticConnectionEstablishmentEnabled(response);
    automaticConnectionEstablishmentEnabledChanged(isEnabled, clientID, 0);
    OSW_debugOut(0, "TelSGServiceImpl::%s() automaticConnectionEstablishmentEnabledChanged(%u)",
                 "setAutomaticConnectionEstablishmentEnabled", static_cast<unsigned>(isEnabled));
}

void TelSGServiceImpl::isOfflineMode(int16_t, const Deferred& response, const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() respondTo_isOfflineMode: %s", "isOfflineMode",
                 boolText(m_offlineMode));
    respondTo_isOfflineMode(response, m_offlineMode);
}

// Returns the record that setProcessStatus fills. Only settings with a field and call forwarding
// appear in it; the permission settings do not.
void TelSGServiceImpl::getNetworkOperationProcessStatus(int16_t, const Deferred& response, const Context&) {
    respondTo_getNetworkOperationProcessStatus(response, m_networkOperationsProcessStatus);
}

// The unit has no VoLTE.
void TelSGServiceImpl::isVoLTEAvailable(int16_t, const Deferred& response, const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() isVoLTEAvailable: %s", "isVoLTEAvailable", "false");
    respondTo_isVoLTEAvailable(response, false);
}

void TelSGServiceImpl::setVoLTE(bool isActive, int16_t clientID, const Deferred& response, const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() isActive=%s, clientID=%d", "setVoLTE", boolText(isActive),
                 clientID);
    // Plays through the event sequence of a setting that fails: begun without a result, then idle
    // with a network failure. No modem call is made and nothing is stored, so isVoLTE answers
    // false afterwards even if isActive was true.
    voLTEStatusChanged(isActive, PS::IN_PROGRESS, PR::UNAVAILABLE, clientID, 0);
    voLTEStatusChanged(isActive, PS::IDLE, PR::FAILURE_NETWORK, clientID, 0);
    OSW_debugOut(0, "TelSGServiceImpl::%s() respondTo_setVoLTE: %s", "setVoLTE", "false");
    respondTo_setVoLTE(response);
}

void TelSGServiceImpl::isVoLTE(int16_t, const Deferred& response, const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() respondTo_isVoLTE: %s", "isVoLTE", "false");
    respondTo_isVoLTE(response, false);
}
