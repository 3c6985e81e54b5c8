/*
 * Answers hands-free gateway requests by calling the modem library and sends the library's
 * completions back as service results. A request that has to wait marks itself as owed before the
 * library call; whichever side clears that mark, the completion or the refused call, gives the
 * answer. Completions arrive through static functions, find the gateway by its single instance and
 * post the rest of the work to the IoService. Call control is refused while the service link is
 * down, a state that onLinkConnected and onLinkDisconnected change. The call list has its own
 * mutex, as library events replace it.
 */
#include "nad/src/HfProxyAudioGw.h"

#include <cstdlib>
#include <stdexcept>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_calls.h"
#include "nad/gsmlib/gsm/gsm_clbook.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/os_wrapp.h"
#include "nad/src/HfMappings.h"

namespace {

using I = HfAudioGatewayInterface;
using hf::CmeError;
using util::Status;

}  // namespace

// The library's completion functions; they reach the one gateway through get().
struct HfLibraryCompletions {
    static void answer(int code, int) {
        HfProxyAudioGw::get().completeOwed(HfProxyAudioGw::answerOwed, code);
    }
    static void dial(int code) { HfProxyAudioGw::get().completeOwed(HfProxyAudioGw::dialOwed, code); }
    static void redial(int code) { HfProxyAudioGw::get().completeOwed(HfProxyAudioGw::redialOwed, code); }
    static void memoryDial(int code) {
        HfProxyAudioGw::get().completeOwed(HfProxyAudioGw::memoryDialOwed, code);
    }
    static void reject(int code, int) {
        HfProxyAudioGw::get().completeOwed(HfProxyAudioGw::hangUpOwed, code);
    }
    static void callMgm(int code) { HfProxyAudioGw::get().completeOwed(HfProxyAudioGw::callMgmOwed, code); }
    static void dtmf(int id, int code) {
        (void)code;
        // The request was already answered when the library took the tone, so nothing is owed
        // here.
        OSW_debugOut(0, "HfProxyAudioGw::%s() id:%d ", "hf_DtmfComplete", id);
    }
    static void connect(int powerMode, int code) {
        HfProxyAudioGw& gw = HfProxyAudioGw::get();
        // Both marks are taken before the post, so that a later set-up cannot have its own marks
        // consumed by this one. A completion with no set-up owed is dropped.
        if (gw.m_linkConnectOwed.exchange(false)) {
            bool released = gw.m_linkConnectReleased.exchange(false);
            gw.post([&gw, powerMode, code, released] { gw.onLinkConnected(powerMode, code, released); });
        }
    }
    static void disconnect(int powerMode, int code) {
        (void)powerMode;
        HfProxyAudioGw& gw = HfProxyAudioGw::get();
        // A power-mode completion that no disconnect request is waiting for is ignored.
        if (gw.m_linkDisconnectOwed.exchange(false)) {
            gw.post([&gw, code] { gw.onLinkDisconnected(code); });
        }
    }
    // The record's slot field carries the event id that onGsmEvent switches on.
    static void common(void* data) {
        auto* record = static_cast<gsm_cb_monitor_t*>(data);
        HfProxyAudioGw::get().onGsmEvent(record->slot, record->data);
    }
};

HfProxyAudioGw* HfProxyAudioGw::m_instance = nullptr;

HfProxyAudioGw::HfProxyAudioGw(tarn::armi::Acceptor& acceptor, tarn::armi::IoService& io)
    : HfAudioGatewayServiceBase(acceptor), m_io(io) {
    // Throwing here leaves the first gateway registered: the destructor does not run for an object
    // whose constructor failed, so m_instance is not cleared.
    if (m_instance != nullptr) {
        throw std::logic_error("HfProxyAudioGw is already instantiated");
    }
    // The flags need a defined value before the first exchange reads them.
    for (auto& owed : m_owed) {
        owed = false;
    }
    m_instance = this;
}

HfProxyAudioGw::~HfProxyAudioGw() {
    // The callback must be gone before m_instance is cleared, because the library's events reach
    // the object through get().
    if (m_initialized) {
        deinitialize();
    }
    m_instance = nullptr;
}

// The static completion functions have no object of their own to work with, so a gateway must
// exist for as long as the library may call them.
HfProxyAudioGw& HfProxyAudioGw::get() {
    OSW_ASSERT(m_instance != nullptr);
    return *m_instance;
}

bool HfProxyAudioGw::initialize() {
    // From here on the library's events arrive at onGsmEvent through common.
    gsm_RegisterCallBack(CB_MONITOR1, &HfLibraryCompletions::common, 0);
    m_initialized = true;
    return true;
}

void HfProxyAudioGw::deinitialize() {
    gsm_UnregisterCallBack(CB_MONITOR1);
    m_initialized = false;
}

// Completions and broadcasts pass through here, so their results are sent from the IoService and
// not from inside a library callback.
void HfProxyAudioGw::post(std::function<void()> fn) {
    m_io.post(std::move(fn));
}

// ---- owed answers ----

void HfProxyAudioGw::completeOwed(Owed kind, int code) {
    // Not owed means the answer was already given, either by the request itself after a refused
    // call or by onCloseActiveOperations.
    if (!m_owed[kind].exchange(false)) {
        return;
    }
    // Set before the post, so that a call list arriving right after the completion already sees
    // the accepted dial. If that list is empty, the made-up setup events follow.
    if (code == -1 && (kind == dialOwed || kind == redialOwed || kind == memoryDialOwed)) {
        m_dialAccepted = true;
    }
    post([this, kind, code] { sendOwedAnswer(kind, code); });
}

// Picks the service method whose waiting result is sent. The CME part depends on whether extended
// errors are on at this moment, not when the request came in.
void HfProxyAudioGw::sendOwedAnswer(Owed kind, int code) {
    CmeResult result = makeOperationResult(code);
    tarn::armi::ErrorCode ok;
    switch (kind) {
        case answerOwed:
            sendResultOfMethod(&I::answerCall, result, ok);
            break;
        case dialOwed:
            sendResultOfMethod(&I::dialNumber, result, ok);
            break;
        case redialOwed:
            sendResultOfMethod(&I::redial, result, ok);
            break;
        case memoryDialOwed:
            sendResultOfMethod(&I::memoryDial, result, ok);
            break;
        case hangUpOwed:
            sendResultOfMethod(&I::hangUp, result, ok);
            break;
        case callMgmOwed:
            sendResultOfMethod(&I::performCallHoldAction, result, ok);
            break;
        // This is the size of the flag array and not a request, so there is nothing to send.
        case kOwedCount:
            break;
    }
}

// True means the completion has not run and now will not answer, so the caller has to. False means
// the answer is already on its way.
bool HfProxyAudioGw::takeBackOwed(Owed kind) {
    return m_owed[kind].exchange(false);
}

HfProxyAudioGw::CmeResult HfProxyAudioGw::makeOperationResult(int code) const {
    return {nad::convertClbkResult(code), nad::mapGsm2HfCmeError(code, m_extendedErrors)};
}

void HfProxyAudioGw::onCloseActiveOperations(int code) {
    if (!m_linkUp) {
        return;
    }
    OSW_debugOut(0, "HfProxyAudioGw::%s() close active HFG sessions..", "onCloseActiveOperations");
    // Going through the normal completion functions makes this harmless for requests that are not
    // owed, and a late completion from the library then finds its flag cleared. Link set-up and
    // release are not ended here.
    HfLibraryCompletions::dial(code);
    HfLibraryCompletions::answer(code, 0);
    HfLibraryCompletions::redial(code);
    HfLibraryCompletions::memoryDial(code);
    HfLibraryCompletions::reject(code, 0);
    HfLibraryCompletions::callMgm(code);
}

// A true result means done has already been called, so the caller must return without answering
// again.
bool HfProxyAudioGw::refuseWhileLinkDown(const Completion<CmeResult>& done) {
    if (m_linkUp) {
        return false;
    }
    done({Status::noConnection, CmeError::no}, {});
    return true;
}

// ---- service link ----

void HfProxyAudioGw::createServiceLink(const std::string& address, Completion<Status> done) {
    (void)address;
    // Marked before the library call, because the completion may run before that call returns and
    // would otherwise be dropped.
    m_linkConnectOwed = true;
    int result = gsm_SetPwrMode(2, &HfLibraryCompletions::connect);
    if (result == 0) {
        OSW_debugOut(0, "HfProxyAudioGw::%s() wait for result", "createServiceLink");
        return;
    }
    // A refused call is answered here unless its completion has already taken the mark. After an
    // accepted call, onLinkConnected sends the result.
    if (m_linkConnectOwed.exchange(false)) {
        OSW_debugOut(0, "HfProxyAudioGw::%s() [%d]", "createServiceLink", result);
        done(Status::failed, {});
    }
}

void HfProxyAudioGw::disconnectServiceLink(Completion<Status> done) {
    m_linkDisconnectOwed = true;
    int result = 0;
    {
        // A set-up still under way ends released: its end, on the library's thread, comes either
        // before this release was asked or after it was marked.
        OswLibLock lock;
        result = gsm_SetPwrMode(1, &HfLibraryCompletions::disconnect);
        if (result == 0 && m_linkConnectOwed) {
            m_linkConnectReleased = true;
        }
    }
    if (result == 0) {
        OSW_debugOut(0, "HfProxyAudioGw::%s() wait for result", "disconnectServiceLink");
        return;
    }
    // As in set-up, the one that clears the mark answers, so a refusal and a completion cannot
    // both reply.
    if (m_linkDisconnectOwed.exchange(false)) {
        OSW_debugOut(0, "HfProxyAudioGw::%s() [%d]", "disconnectServiceLink", result);
        done(Status::failed, {});
    }
}

// A failed reading stores 0 and reports nothing, even when a report was asked for. The SIM event
// looks for that 0 and tries again.
void HfProxyAudioGw::storeAndReportSignal(bool report) {
    int reading = 0;
    if (gsm_GetRSSI(&reading) != 0) {
        m_indicators.signal = 0;
        return;
    }
    auto bars = static_cast<unsigned char>(gsm_Rssi2iPhoneBars(reading));
    m_indicators.signal = bars;
    if (report) {
        onHfEventGwIndicatorChange(hf::HfGwIndicator::signal, bars);
    }
}

void HfProxyAudioGw::onLinkConnected(int powerMode, int code, bool released) {
    // A set-up overtaken by a release is answered as failed, and the link state and the indicators
    // stay untouched.
    if (released) {
        OSW_debugOut(0, "HfProxyAudioGw::%s() released before it was set up", "createServiceLink");
        sendResultOfMethod(&I::createServiceLink, Status::failed, tarn::armi::ErrorCode());
        return;
    }
    // The link has to be marked up before the indicators are reported, since
    // onHfEventGwIndicatorChange drops reports while it is down.
    if (powerMode == 2) {
        m_linkUp = true;
        std::lock_guard<std::mutex> lock(m_callListMutex);
        m_callListStatus = Status::success;
    }
    int state = gsm_GetNetStat();
    // State 1 gives service 1 and roaming 0, while state 5 gives 1 for both. They are reported
    // without comparing them to the old values, so a newly connected client learns where it starts
    // from.
    unsigned char service = state == 1 || state == 5 ? 1 : 0;
    unsigned char roaming = state == 5 ? 1 : 0;
    m_indicators.service = service;
    m_indicators.roaming = roaming;
    onHfEventGwIndicatorChange(hf::HfGwIndicator::roaming, roaming);
    onHfEventGwIndicatorChange(hf::HfGwIndicator::service, service);
    storeAndReportSignal(true);
    // The radio the library could not bring to full function is no link, whatever the code says.
    if (!m_linkUp) {
        OSW_debugOut(0, "HfProxyAudioGw::%s() power mode %d: no link", "createServiceLink", powerMode);
    }
    sendResultOfMethod(&I::createServiceLink, m_linkUp ? nad::convertClbkResult(code) : Status::failed,
                       tarn::armi::ErrorCode());
}

void HfProxyAudioGw::onLinkDisconnected(int code) {
    // Cleared first, so that events arriving from now on stop at the link check.
    m_linkUp = false;
    sendResultOfMethod(&I::disconnectServiceLink, nad::convertClbkResult(code), tarn::armi::ErrorCode());
    m_dialAccepted = false;
    // With the call values back at 0, a call found in the first list after the next connect counts
    // as a change and is reported.
    m_indicators.callSetup = 0;
    m_indicators.call = 0;
    m_indicators.callHeld = 0;
    m_indicators.service = 0;
    m_indicators.roaming = 0;
    m_callWaitingNotification = false;
    // The lock is taken for the call list and its status alone and held to the end of the
    // function.
    std::lock_guard<std::mutex> lock(m_callListMutex);
    m_callListStatus = Status::noConnection;
    m_callListError = CmeError::no;
    m_callList.clear();
}

// ---- gateway description ----

void HfProxyAudioGw::getGatewayFeatures(Completion<FeaturesResult> done) {
    if (!m_linkUp) {
        done({Status::noConnection, {}}, {});
        return;
    }
    using F = hf::HfGwFeature;
    done({Status::success,
          {F::threeWay, F::callRegister, F::enhCallSetup, F::enhCallCtrl, F::extendeErrors, F::hfIndicators}},
         {});
}

void HfProxyAudioGw::getGatewayIndicators(Completion<IndicatorsResult> done) {
    if (!m_linkUp) {
        done({Status::noConnection, m_indicatorTable}, {});
        return;
    }
    using G = hf::HfGwIndicator;
    // The table is rebuilt from the stored values, so it also picks up changes not yet applied by
    // a posted report. The battery entry is fixed at 0. Later reports update the entries of this
    // same table.
    m_indicatorTable = {
        {G::call, m_indicators.call},
        {G::signal, m_indicators.signal},
        {G::service, m_indicators.service},
        {G::roaming, m_indicators.roaming},
        {G::battCharg, 0},
        {G::callSetup, m_indicators.callSetup},
        {G::callHeld, m_indicators.callHeld},
    };
    done({Status::success, m_indicatorTable}, {});
}

void HfProxyAudioGw::getGatewayHoldFeatures(Completion<HoldFeaturesResult> done) {
    if (!m_linkUp) {
        done({Status::noConnection, {}}, {});
        return;
    }
    std::vector<hf::HfGwHoldFeature> features;
    // The features are numbered without gaps from 0 to 6, so the loop variable can be cast
    // directly.
    for (int f = 0; f <= 6; ++f) {
        features.push_back(static_cast<hf::HfGwHoldFeature>(f));
        OSW_debugOut(0, "onGatewayHoldFeatures: feature[%s]", hf::toString(features.back()));
    }
    done({Status::success, features}, {});
}

void HfProxyAudioGw::getGatewayHfIndicators(Completion<HfIndicatorsResult> done) {
    // The list is empty in both cases; the status alone shows whether the link is up.
    done({m_linkUp ? Status::success : Status::noConnection, {}}, {});
}

void HfProxyAudioGw::sendHfIndicators(const HfIndicators& indicators, Completion<CmeResult> done) {
    (void)indicators;
    // The values are accepted and dropped, with no look at the link.
    done({Status::success, CmeError::no}, {});
}

void HfProxyAudioGw::reportHfIndicatorStatus(const std::pair<unsigned short, unsigned int>& status,
                                             Completion<CmeResult> done) {
    (void)status;
    done({Status::noSupported, CmeError::no}, {});
}

void HfProxyAudioGw::enableExtendedErrors(Completion<CmeResult> done) {
    if (!refuseWhileLinkDown(done)) {
        // From now on completion results carry a mapped CME error, where they carried `no` before.
        m_extendedErrors = true;
        done({Status::success, CmeError::no}, {});
    }
}

void HfProxyAudioGw::enableCallerIdNotification(bool enable, Completion<CmeResult> done) {
    if (!refuseWhileLinkDown(done)) {
        // Read when a ring is sent, so a change takes effect with the next ring of a call that is
        // already ringing.
        m_callerIdNotification = enable;
        done({Status::success, CmeError::no}, {});
    }
}

void HfProxyAudioGw::enableCallWaitingNotification(bool enable, Completion<CmeResult> done) {
    if (!refuseWhileLinkDown(done)) {
        // Looked at when a call list arrives, so a call already waiting is announced with the next
        // list. A disconnect turns this off again.
        m_callWaitingNotification = enable;
        done({Status::success, CmeError::no}, {});
    }
}

// ---- call control ----

void HfProxyAudioGw::answerCall(Completion<CmeResult> done) {
    if (refuseWhileLinkDown(done)) {
        return;
    }
    m_owed[answerOwed] = true;
    // The order of the two tests matters: the flag may be taken back after a refusal, but after an
    // accepted call that would rob the completion of its answer.
    if (gsm_AcceptCall(&HfLibraryCompletions::answer) != 0 && takeBackOwed(answerOwed)) {
        done({Status::failed, CmeError::unknown}, {});
    }
}

void HfProxyAudioGw::dialNumber(const std::string& number, Completion<CmeResult> done) {
    if (refuseWhileLinkDown(done)) {
        return;
    }
    m_owed[dialOwed] = true;
    int result = gsm_Dial(number.c_str(), &HfLibraryCompletions::dial);
    if (result == 0 || !takeBackOwed(dialOwed)) {
        return;  // answered when the library completes (perhaps already posted)
    }
    bool noCall = gsm_GetNumberCalls() == 0;
    // With no call present, results -1 and 5 count as a dial that was carried out. For 5 the
    // client gets success with noNetworkService, then callSetup 2 and 0, and the number is added
    // to the dialled list.
    if ((result == -1 || result == 5) && noCall) {
        OSW_debugOut(0, "HfProxyAudioGw::%s() fake result/callSetup events", "dialNumber");
        done({Status::success, result == 5 ? CmeError::noNetworkService : CmeError::unknown}, {});
        reportFakeCallSetup();
        if (result == 5) {
            gsm_Add2DialledCallList(number.c_str());
        }
        return;
    }
    done({Status::failed, CmeError::unknown}, {});
}

void HfProxyAudioGw::redial(Completion<CmeResult> done) {
    if (refuseWhileLinkDown(done)) {
        return;
    }
    m_owed[redialOwed] = true;
    if (gsm_Dial("", &HfLibraryCompletions::redial) != 0 && takeBackOwed(redialOwed)) {
        done({Status::failed, CmeError::unknown}, {});
    }
}

void HfProxyAudioGw::memoryDial(const std::string& location, Completion<CmeResult> done) {
    if (refuseWhileLinkDown(done)) {
        return;
    }
    char* end = nullptr;
    // An empty location leaves end null and so fails the test below. The whole text has to be a
    // number: "12" is index 12, while "12a" stops at the a and is not found.
    long index = location.empty() ? -1 : std::strtol(location.c_str(), &end, 10);
    std::string copy;
    // The upper limit keeps the cast to int in range where long is wider than int.
    if (end != nullptr && *end == '\0' && index >= 0 && index <= 0x7fffffff) {
        // The number is the library's: copied under its lock.
        OswLibLock lock;
        const char* number = gsm_GetNumberForIndex(static_cast<int>(index));
        copy = number != nullptr ? number : "";
    }
    // A bad location, an index without a number and an empty entry all end here, before anything
    // is marked as owed.
    if (copy.empty()) {
        done({Status::notFound, CmeError::unknown}, {});
        return;
    }
    m_owed[memoryDialOwed] = true;
    if (gsm_Dial(copy.c_str(), &HfLibraryCompletions::memoryDial) != 0 && takeBackOwed(memoryDialOwed)) {
        done({Status::failed, CmeError::unknown}, {});
    }
}

void HfProxyAudioGw::hangUp(Completion<CmeResult> done) {
    if (refuseWhileLinkDown(done)) {
        return;
    }
    m_owed[hangUpOwed] = true;
    // Success of this call means only that the request was taken; the client's answer follows from
    // the reject completion.
    if (gsm_RejectCall(&HfLibraryCompletions::reject) != 0 && takeBackOwed(hangUpOwed)) {
        done({Status::failed, CmeError::unknown}, {});
    }
}

void HfProxyAudioGw::listCurrentCalls(Completion<CallListResult> done) {
    // The lock is held while done runs, so done must not lead back into code that takes this
    // mutex, which cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(m_callListMutex);
    if (!m_linkUp) {
        done({Status::noConnection, CmeError::no, m_callList}, {});
        return;
    }
    done({Status::success, CmeError::no, m_callList}, {});
}

void HfProxyAudioGw::performCallHoldAction(unsigned char index, hf::HoldAction action,
                                           Completion<CmeResult> done) {
    if (refuseWhileLinkDown(done)) {
        return;
    }
    m_owed[callMgmOwed] = true;
    // The action is renumbered for the library, while the call index is passed on as received.
    if (gsm_CallManage(nad::toGsmCallMgmAction(action), index, &HfLibraryCompletions::callMgm) != 0 &&
        takeBackOwed(callMgmOwed)) {
        done({Status::failed, CmeError::unknown}, {});
    }
}

void HfProxyAudioGw::generateDtmf(unsigned char tone, Completion<CmeResult> done) {
    if (refuseWhileLinkDown(done)) {
        return;
    }
    // The library takes text, so the tone becomes a string of one character.
    std::string digits(1, static_cast<char>(tone));
    if (gsm_SendDtmf(static_cast<int>(m_dtmfCounter), digits.c_str(), 300, &HfLibraryCompletions::dtmf) !=
        0) {
        done({Status::failed, CmeError::unknown}, {});
        return;
    }
    // The answer goes out as soon as the library takes the tone, without waiting for it to finish.
    done({Status::success, CmeError::unknown}, {});
    OSW_debugOut(0, "HfProxyAudioGw::%s()  dtmf: '%s', id:%d ", "generateDtmf", digits.c_str(),
                 static_cast<int>(m_dtmfCounter));
    // Counted up after an accepted tone, so a refused one does not use up an id. The id in the
    // completion's log line can be matched with the one logged here.
    ++m_dtmfCounter;
}

// ---- network and subscriber ----

void HfProxyAudioGw::setNetworkOperatorFormat(Completion<CmeResult> done) {
    if (!refuseWhileLinkDown(done)) {
        done({Status::success, CmeError::no}, {});
    }
}

void HfProxyAudioGw::queryNetworkOperator(Completion<TextResult> done) {
    if (!m_linkUp) {
        done({Status::noConnection, CmeError::no, ""}, {});
        return;
    }
    // Zeroed beforehand, so the name reads as empty if the library reports success without writing
    // anything.
    char name[30] = {};
    if (gsm_GetOperName(name, sizeof(name)) == 0) {
        done({Status::success, CmeError::no, std::string(name)}, {});
    } else {
        done({Status::failed, CmeError::no, ""}, {});
    }
}

void HfProxyAudioGw::querySubscriberNumber(Completion<SubscriberResult> done) {
    if (!m_linkUp) {
        done({Status::noConnection, CmeError::no, "", 0, hf::NumberFormat::typeUnknown}, {});
        return;
    }
    char number[50] = {};
    if (gsm_GetOwnNumber(number, sizeof(number)) == 0) {
        // The format is the same for any number returned; the text is not examined.
        done({Status::success, CmeError::no, std::string(number), 0, hf::NumberFormat::typeInternational},
             {});
    } else {
        done({Status::failed, CmeError::no, "", 0, hf::NumberFormat::typeUnknown}, {});
    }
}

// ---- not supported by the modem ----

namespace {
// A link that is down overrides the given status and error, so callers pass just the answer that
// holds while it is up.
HfAudioGatewayInterface::CmeResult linkAnswer(bool up, Status status, CmeError error) {
    return up ? HfAudioGatewayInterface::CmeResult{status, error}
              : HfAudioGatewayInterface::CmeResult{Status::noConnection, CmeError::no};
}
}  // namespace

void HfProxyAudioGw::reportMicrophoneGain(unsigned char gain, Completion<CmeResult> done) {
    (void)gain;
    done(linkAnswer(m_linkUp, Status::noSupported, CmeError::unknown), {});
}

void HfProxyAudioGw::reportSpeakerValue(unsigned char volume, Completion<CmeResult> done) {
    (void)volume;
    done(linkAnswer(m_linkUp, Status::noSupported, CmeError::unknown), {});
}

void HfProxyAudioGw::enableVoiceRecognition(bool enable, Completion<CmeResult> done) {
    (void)enable;
    done(linkAnswer(m_linkUp, Status::noSupported, CmeError::unknown), {});
}

void HfProxyAudioGw::disableNrec(Completion<CmeResult> done) {
    done(linkAnswer(m_linkUp, Status::noSupported, CmeError::unknown), {});
}

void HfProxyAudioGw::queryResponseHold(Completion<RespHoldResult> done) {
    auto cme = linkAnswer(m_linkUp, Status::noSupported, CmeError::unknown);
    done({cme.first, cme.second, hf::RespHoldAction::no}, {});
}

void HfProxyAudioGw::responseHold(hf::RespHoldAction action, Completion<RespHoldResult> done) {
    auto cme = linkAnswer(m_linkUp, Status::noSupported, CmeError::unknown);
    // The requested action is handed back unchanged, though nothing is carried out.
    done({cme.first, cme.second, action}, {});
}

void HfProxyAudioGw::getLatVoiceTag(Completion<TextResult> done) {
    done({m_linkUp ? Status::noSupported : Status::noConnection, CmeError::unknown, ""}, {});
}

void HfProxyAudioGw::CSCSTest(Completion<TextResult> done) {
    auto cme = linkAnswer(m_linkUp, Status::success, CmeError::unknown);
    // The answer is a fixed text naming the single character set offered; the modem is not asked.
    done({cme.first, cme.second, m_linkUp ? "+CSCS: (\"GSM\")" : ""}, {});
}

void HfProxyAudioGw::CSCSRead(Completion<TextResult> done) {
    auto cme = linkAnswer(m_linkUp, Status::success, CmeError::unknown);
    done({cme.first, cme.second, m_linkUp ? "+CSCS: \"GSM\"" : ""}, {});
}

void HfProxyAudioGw::CSCSSet(std::string command, Completion<CmeResult> done) {
    // The name may stand anywhere in the command and is matched by case: a command with "GSM"
    // succeeds, one with "gsm" or "UCS2" fails. Nothing is stored, as there is no other set to
    // switch to.
    bool gsm = command.find("GSM") != std::string::npos;
    done(linkAnswer(m_linkUp, gsm ? Status::success : Status::failed, CmeError::unknown), {});
}

// ---- transport hooks ----

void HfProxyAudioGw::onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) {
    (void)t;
    // An error on a client connection is logged and changes neither the service link nor the
    // requests still owed.
    OSW_debugOut(0, "HfProxyAudioGw::%s() armi connection error: %s", "onConnectionError",
                 ec.message().c_str());
}

void HfProxyAudioGw::onAcceptError(const tarn::armi::ErrorCode& ec) {
    OSW_debugOut(0, "HfProxyAudioGw::%s() armi accept error: %s", "onAcceptError", ec.message().c_str());
}
