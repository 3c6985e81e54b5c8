// Hands-free router: the current call list (collected from the gateways, merged in
// phone-and-modem mode with stable head-unit indexes) and the AT+CLCC answer.
#include "debug/OSW_debug.h"
#include "hu/src/HfRouter.h"

namespace {

using hf::CallListItem;
using hf::CallStatus;
using ListResult = HfAudioGatewayInterface::CallListResult;

// Both gateways number their calls on their own, so a gateway index names one call only together
// with this tag. handleCallList matches on both, and findHuIndex turns the tag back into a side.
constexpr unsigned char kModemTag = 0;
constexpr unsigned char kPhoneTag = 1;

// Tells a call that is already up from one that is still being offered: incoming and waiting do
// not count. The merge below rests on this split.
bool isEstablished(CallStatus state) {
    return state == CallStatus::active || state == CallStatus::held || state == CallStatus::respHold;
}

// States 0 to 6 go to the kit with their own number; anything above becomes 255, so 7 is sent as
// 255.
uint8_t kitState(CallStatus state) {
    const auto v = static_cast<uint8_t>(state);
    return v <= 6 ? v : 255;
}

// Modes 0 and 1 pass unchanged and every other value is folded into 2, so 5 also gives 2.
uint8_t kitMode(hf::CallMode mode) {
    const auto v = static_cast<uint8_t>(mode);
    return v <= 1 ? v : 2;
}

// Works on its own copy and resets the head-unit index, so an item counts as unnumbered until the
// merge finds it in the previous list or gives it a free number.
CallListItem tagged(CallListItem item, unsigned char tag) {
    item.huIndex = 0;
    item.service = tag;
    return item;
}

}  // namespace

// Merge --------------------------------------------------------------------------------------

std::vector<CallListItem>& HfRouter::CallManager::handleCallList(const std::vector<CallListItem>& nadList,
                                                                 const std::vector<CallListItem>& phList) {
    // Three cases decide the merge. Without modem calls the phone's list is taken whole; with an
    // established modem call the phone's calls are left out; otherwise established phone calls
    // join a modem call that is incoming or waiting. For example, a modem call incoming and a
    // phone call active give the modem call as waiting plus the active phone call, numbered 1 and
    // 2 if both are new.
    std::vector<CallListItem> modem;
    bool activeOnModem = false;
    for (const auto& item : nadList) {
        OSW_debugOut(1, "HfRouter::%s() nad item[%s]", __func__, item.toString().c_str());
        modem.push_back(tagged(item, kModemTag));
        activeOnModem = activeOnModem || isEstablished(item.state);
    }
    std::vector<CallListItem> phone;
    if (nadList.empty()) {
        for (const auto& item : phList) {
            OSW_debugOut(1, "HfRouter::%s() ph item[%s]", __func__, item.toString().c_str());
            phone.push_back(tagged(item, kPhoneTag));
        }
        m_duplicateIncoming = false;
    } else if (activeOnModem) {
        OSW_debugOut(1, "HfRouter::%s() Active calls in nad, phone calls not added", __func__);
        m_duplicateIncoming = false;
    } else {
        // True only when each side reports exactly one call, both incoming and with the same
        // number. The phone's copy is then not listed, because the loop below takes established
        // phone calls only.
        m_duplicateIncoming =
            nadList.size() == 1 && phList.size() == 1 && nadList[0].state == CallStatus::incoming &&
            phList[0].state == CallStatus::incoming && nadList[0].number == phList[0].number;
        for (const auto& p : phList) {
            bool taken = false;
            // Changes the modem entry in place. Once set to waiting it still passes the test for
            // the next phone call, so an active and a held phone call are both taken. A modem call
            // in another state, such as one being dialled, takes no phone call in.
            for (auto& a : modem) {
                if (a.state != CallStatus::incoming && a.state != CallStatus::waiting) {
                    continue;
                }
                if (!isEstablished(p.state)) {
                    OSW_debugOut(1, "HfRouter::%s() Ignore item[%s]", __func__, p.toString().c_str());
                    continue;
                }
                OSW_debugOut(1, "HfRouter::%s() combined, ph item[%s]", __func__, p.toString().c_str());
                OSW_debugOut(1, "HfRouter::%s() combined, nad item[%s]", __func__, a.toString().c_str());
                a.state = CallStatus::waiting;
                taken = true;
            }
            if (taken) {  // once, even when several modem calls wait
                phone.push_back(tagged(p, kPhoneTag));
            }
        }
    }

    std::vector<CallListItem> kept;
    std::vector<CallListItem> fresh;
    // A known call keeps its head-unit index even when others have ended, so a command that names
    // a call by that index still reaches the same one through findHuIndex.
    auto match = [&](CallListItem& item, const char* line) {
        // A list collected from one side alone has no head-unit indexes yet (0): none to keep.
        for (const auto& previous : m_callList) {
            if (previous.huIndex != 0 && previous.service == item.service && previous.index == item.index) {
                item.huIndex = previous.huIndex;
                OSW_debugOut(1, line, "handleCallList", item.toString().c_str());
                kept.push_back(item);
                return;
            }
        }
        fresh.push_back(item);
    };
    for (auto& item : modem) {
        match(item, "HfRouter::%s() out nad item[%s]");
    }
    for (auto& item : phone) {
        match(item, "HfRouter::%s() out ph item[%s]");
    }

    // The old list can go only now, since the matching above reads the earlier indexes from it.
    m_callList.clear();
    // Moves the known calls back in ascending order of head-unit index; the search for a free
    // number below relies on that order.
    while (!kept.empty()) {
        const std::size_t lowest = findLowestHuIndexItem(kept);
        OSW_debugOut(1, "HfRouter::%s() current call item[%s]", __func__, kept[lowest].toString().c_str());
        m_callList.push_back(kept[lowest]);
        kept.erase(kept.begin() + static_cast<long>(lowest));
    }
    // Each new call gets the lowest free number and is inserted at its place, which keeps the list
    // sorted. If only index 2 was kept, position 0 does not hold 1, so the first new call becomes
    // 1 in front of it and the next one becomes 3 at the end.
    for (auto& item : fresh) {
        std::size_t k = 0;
        while (k < m_callList.size() && m_callList[k].huIndex == k + 1) {
            ++k;
        }
        item.huIndex = static_cast<unsigned char>(k + 1);
        if (k == m_callList.size()) {
            OSW_debugOut(1, "HfRouter::%s() push other call item[%s]", __func__, item.toString().c_str());
        } else {
            OSW_debugOut(1, "HfRouter::%s() insert other call item[%s]", __func__, item.toString().c_str());
        }
        m_callList.insert(m_callList.begin() + static_cast<long>(k), item);
    }
    return m_callList;
}

// The index is both input and output: on a match the head-unit index is overwritten with the
// gateway's own. Without a match both arguments stay as they were, so the caller must check the
// result.
bool HfRouter::CallManager::findHuIndex(unsigned char& index, ProfileProxyService& side) const {
    for (const auto& item : m_callList) {
        if (item.huIndex == index) {
            index = item.index;
            side = item.service == kPhoneTag ? ph : nad;
            return true;
        }
    }
    return false;
}

// Returns a position, not an index value. An empty list also gives 0, so the caller must make sure
// there is an item; on a tie the first one wins.
std::size_t HfRouter::CallManager::findLowestHuIndexItem(const std::vector<CallListItem>& list) {
    std::size_t lowest = 0;
    for (std::size_t i = 1; i < list.size(); ++i) {
        if (list[i].huIndex < list[lowest].huIndex) {
            lowest = i;
        }
    }
    return lowest;
}

// Collection ----------------------------------------------------------------------------------

void HfRouter::callListUpdate(bool phIndChanged) {
    // Posted so that the collection flags are changed on the event loop, wherever the call came
    // from.
    post([this, phIndChanged] {
        // The timer runs only while there is a call, but the collection below is started even
        // without one, so that ended calls disappear from the list.
        if (!isAnyCall()) {
            if (m_callListTimer.isActive()) {
                OSW_debugOut(1, "HfRouter::%s() call list timer stop", "callListUpdate");
                m_callListTimer.stop();
            }
        } else if (!m_callListTimer.isActive()) {
            OSW_debugOut(1, "HfRouter::%s() call list timer start", "callListUpdate");
            m_callListTimer.start(2, std::bind(&HfRouter::onCallListTimer, this, std::placeholders::_1));
        }
        // Only one collection runs at a time. A request that arrives meanwhile is counted, and
        // finishCollection starts another run for it. The flag stays set once any of these
        // requests reports a changed indicator.
        if (m_callInProg) {
            m_phIndChanged = m_phIndChanged || phIndChanged;
            ++m_callListCountRequests;
            OSW_debugOut(1, "HfRouter::%s() callListCountRequests[%d], phIndChanged[%d]", "callListUpdate",
                         m_callListCountRequests, m_phIndChanged);
            return;
        }
        m_callInProg = true;
        listCurrentCalls();
    });
}

void HfRouter::callListAfterModeChange() {
    // With no calls listed there is nothing to renumber, so no collection is started.
    if (!m_callManager.m_callList.empty()) {
        callListUpdate(false);
    }
}

void HfRouter::onCallListTimer(bool expired) {
    // While a call remains, callListUpdate starts the timer again once it is inactive, so the list
    // is polled until the last call ends.
    if (expired) {
        OSW_debugOut(1, "HfRouter::%s() call list timeout - ask for list", __func__);
        callListUpdate(false);
    }
}

// Expects m_callInProg to be set already. Each path has to end in finishCollection or
// failCollection; otherwise the flag would stay set, later updates would only be counted and a
// waiting AT+CLCC would get no list.
void HfRouter::listCurrentCalls() {
    OSW_debugOut(1, "HfRouter::%s() listCurrentCalls, count[%d]", __func__, m_callListCountRequests);
    if (bothLinked()) {
        OSW_debugOut(1, "HfRouter::%s() phone and nad connection", __func__);
        // With both sides linked the gateways are asked one after the other: the phone first, then
        // the modem with the phone's list carried along. A phone without a call is skipped and
        // counts as an empty list.
        if (!sideHasCall(ph)) {
            combineCurrentNadCalls({});
            return;
        }
        m_phProxy.m_proxy->listCurrentCalls([this](const ListResult& r, const ErrorCode& ec) {
            // This posted task ends the collection, while failed() deals with the side whose
            // service is gone.
            if (ec) {
                post([this] { failCollection(true); });
            }
            if (failed("listCurrentCalls", ec, ph)) {
                return;
            }
            OSW_debugOut(1, "HfRouter::%s() [%s] listCurrentCalls[%s],cmeerr[%s]", "listCurrentCalls", "ph",
                         util::toString(std::get<0>(r)), hf::toString(std::get<1>(r)));
            // An error answer from the phone counts as no phone calls, so the modem's calls are
            // still collected.
            const std::vector<CallListItem> phone =
                std::get<0>(r) == util::Status::success ? std::get<2>(r) : std::vector<CallListItem>{};
            phoneCallIndicatorsAdjustment(phone);
            // The modem may have gone down while the phone was answering. Its proxy must not be
            // used then, and the phone's calls are merged with an empty modem list.
            if (isUp(nad)) {
                combineCurrentNadCalls(phone);
                return;
            }
            post([this, phone] {
                m_callManager.handleCallList({}, phone);
                sendCollectedList(true);
                finishCollection();
            });
        });
        return;
    }
    // With one side the list is rebuilt from nothing. It is emptied before the request, which is
    // why the failures below need not clear it.
    m_callManager.m_callList.clear();
    Proxy gateway = callProxy();
    if (!gateway && isUp(nad)) {
        gateway = m_nadProxy.m_proxy;
        OSW_debugOut(1, "HfRouter::%s() no call proxy - use nad proxy", __func__);
    }
    if (!gateway) {
        OSW_debugOut(1, "HfRouter::%s() no call proxy", __func__);
        failCollection(false);
        return;
    }
    // Kept for the completion, since the choice of gateway could come out differently by the time
    // the answer arrives.
    const ProfileProxyService side = getProxyId(gateway);
    gateway->listCurrentCalls([this, side](const ListResult& r, const ErrorCode& ec) {
        if (ec) {
            post([this] { failCollection(false); });
        }
        if (failed("listCurrentCalls", ec, side)) {
            return;
        }
        if (side == ph) {
            phoneCallIndicatorsAdjustment(std::get<2>(r));
        }
        post([this, side, r] {
            OSW_debugOut(1, "HfRouter::%s() [%s] listCurrentCalls[%s],cmeerr[%s]", "listCurrentCalls",
                         toString(side), util::toString(std::get<0>(r)), hf::toString(std::get<1>(r)));
            if (std::get<0>(r) != util::Status::success) {
                responseCallListWithError(std::get<1>(r));
            } else {
                const auto& items = std::get<2>(r);
                // These items get no head-unit index here, so the list is sent as not combined,
                // with the gateway's own indexes.
                m_callManager.m_callList.insert(m_callManager.m_callList.end(), items.begin(), items.end());
                sendCollectedList(false);
            }
            finishCollection();
        });
    });
}

void HfRouter::combineCurrentNadCalls(std::vector<CallListItem> phList) {
    // Callers must have checked that the modem is up, because its proxy is used directly. The
    // phone's list is copied into the completion, as it has to last until the modem answers.
    m_nadProxy.m_proxy->listCurrentCalls([this, phList](const ListResult& r, const ErrorCode& ec) {
        if (ec) {
            post([this] { failCollection(true); });
        }
        if (failed("combineCurrentNadCalls", ec, nad)) {
            return;
        }
        post([this, phList, r] {
            OSW_debugOut(1, "HfRouter::%s() [%s] listCurrentCalls[%s],cmeerr[%s]", "combineCurrentNadCalls",
                         "nad", util::toString(std::get<0>(r)), hf::toString(std::get<1>(r)));
            // When the modem answers with an error, no merge takes place, and the phone's calls
            // collected before it are not used.
            if (std::get<0>(r) != util::Status::success) {
                responseCallListWithError(std::get<1>(r));
            } else {
                m_callManager.handleCallList(std::get<2>(r), phList);
                sendCollectedList(true);
            }
            finishCollection();
        });
    });
}

void HfRouter::sendCollectedList(bool combined) {
    // Has to run before finishCollection, which clears m_phIndChanged and ends the request. A list
    // overtaken by an indicator change is not sent. The departed device is ruled out before the
    // deadline check, since that check itself answers with an error.
    if (m_pendingClccRequest != nullptr && !m_phIndChanged && !isGone(m_pendingClccRequest) &&
        !answeredLate(m_pendingClccRequest, "onListCurrentCalls")) {
        sendCallList(m_callManager.m_callList, m_pendingClccRequest->channel, combined);
    }
}

void HfRouter::finishCollection() {
    // A counted request starts the next run at once and m_callInProg stays set across it, so an
    // AT+CLCC arriving in between waits for that run.
    if (m_callListCountRequests > 0) {
        --m_callListCountRequests;
        listCurrentCalls();
    } else {
        m_callInProg = false;
    }
    // A change is noted only together with a counted request, so another run is already under way
    // here and will answer the waiting AT+CLCC. For example, one indicator change during a run
    // leaves count 1: this run answers nothing and the second one does.
    if (m_phIndChanged) {
        m_phIndChanged = false;  // the pending request waits for the next collection
    } else if (m_pendingClccRequest != nullptr) {
        ATRequest* req = m_pendingClccRequest;
        // Cleared before the request is ended, so the pointer does not outlast it.
        m_pendingClccRequest = nullptr;
        nextAtRequest(req);
    }
}

// No gateway or a lost transport: the collection ends, a waiting AT+CLCC gets its error.
void HfRouter::failCollection(bool clearList) {
    // Counted runs are dropped too, so nothing is collected again until the next callListUpdate.
    m_callInProg = false;
    m_callListCountRequests = 0;
    m_phIndChanged = false;
    if (clearList) {
        m_callManager.m_callList.clear();
    }
    // The error goes out while the request is still pending; only then does nextAtRequest let the
    // queue move on.
    responseCallListWithError(hf::CmeError::noConnection);
    if (m_pendingClccRequest != nullptr) {
        ATRequest* req = m_pendingClccRequest;
        m_pendingClccRequest = nullptr;
        nextAtRequest(req);
    }
}

// Each record lives in its response until the kit hands that back.
void HfRouter::sendCallList(const std::vector<CallListItem>& list, HfgChannel* channel, bool combined) {
    const unsigned ch = index(channel);
    std::vector<Response*> records;
    for (const auto& item : list) {
        OSW_debugOut(1, "HfRouter::%s() item[%s]", __func__, item.toString().c_str());
        Response* r = newResponse();
        r->text = item.number;
        uint8_t callIndex;
        // Indexes of two gateways can collide, for example both using 1, so a combined list shows
        // the head-unit index, which the merge keeps distinct.
        if (combined) {
            callIndex = item.huIndex;
            OSW_debugOut(1, "HfRouter::%s() combined, index[%d]", __func__, callIndex);
        } else {
            callIndex = item.index;
            OSW_debugOut(1, "HfRouter::%s() not combined, index[%d]", __func__, callIndex);
        }
        if (m_privacyMode) {
            r->text.clear();
            OSW_debugOut(1, "HfRouter::%s() number removed - privacy mode", __func__);
        }
        // The record points into the text of its own response, so the text must be final before
        // c_str() is taken and must not change afterwards.
        r->callList = HfgCallListParms{callIndex,          item.dir,        kitState(item.state),
                                       kitMode(item.mode), item.multiparty, r->text.c_str(),
                                       item.type};
        records.push_back(r);
    }
    for (Response* r : records) {
        const BtStatus s =
            finish(r, HFG_SendHfResults(channel, AT_LIST_CURRENT_CALLS,
                                        reinterpret_cast<uintptr_t>(&r->callList), 16, &r->results, false));
        OSW_debugOut(1, "HfRouter::%s() ch[%u] HFG_SendCallListRsp[%s]", __func__, ch,
                     bt::btStatusToString(s));
    }
    // Closes the answer after the last entry. An empty list therefore gives a plain OK without
    // entries.
    answerWithOk(channel);
}

// AT+CLCC: answered from the list, or by the running collection.
void HfRouter::runListCurrentCalls(ATRequest* req) {
    OSW_debugOut(1, "HfRouter::%s() ch[%u] onListCurrentCalls", "onListCurrentCalls", index(req->channel));
    // The id is copied now because the posted task runs later, when the request may have ended and
    // another may stand at the same address.
    const uint64_t id = req->id;
    post([this, req, id] {
        if (!isCurrent(req, id)) {
            return;
        }
        const unsigned ch = index(req->channel);
        if (m_callInProg) {
            OSW_debugOut(1, "HfRouter::%s() ch[%u] onListCurrentCalls, callInProg", "onListCurrentCalls", ch);
            // The request stays the running one and is not ended here; finishCollection or
            // failCollection does that once the collection is over.
            m_pendingClccRequest = req;
            return;
        }
        OSW_debugOut(1, "HfRouter::%s() ch[%u] onListCurrentCalls, list ready", "onListCurrentCalls", ch);
        // Answers from the stored list without asking a gateway. That list is kept fresh by the
        // timer and by callListUpdate. A late request has already had its error, but it must still
        // be ended below or the queue would stand still.
        if (!answeredLate(req, "onListCurrentCalls")) {
            sendCallList(m_callManager.m_callList, req->channel, bothLinked());
        }
        nextAtRequest(req);
    });
}
