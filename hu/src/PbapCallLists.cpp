// The phonebook router's merged call histories in phone-and-modem mode.

#include <algorithm>

#include "debug/OSW_debug.h"
#include "hu/src/PbapRouter.h"
#include "util/TimeScale.h"

namespace {
// An id other than ich, och and mch, none included, reads as cch. listText() and getCallList() map
// ids in the same way, so log, text and pull agree.
const char* listName(PbapRouter::CallListId id) {
    switch (id) {
        case PbapRouter::ich:
            return "telecom/ich.vcf";
        case PbapRouter::och:
            return "telecom/och.vcf";
        case PbapRouter::mch:
            return "telecom/mch.vcf";
        default:
            return "telecom/cch.vcf";
    }
}

// Both sides are asked with the same parameters, so their texts can be joined and ordered as one.
// The loop takes 29 of the 32 bits (0 to 31 without 3, 14 and 19) and prop is pushed as the
// thirtieth. With max 30 from offset 0, two sides are asked for at most 60 entries per history.
pbap::PullPbParams mergePullParams(PbapRouter::CallListId id) {
    using B = pbap::VcardSelectorBit;
    pbap::PullPbParams p;
    p.name = listName(id);
    for (unsigned b = 0; b <= 31; ++b) {
        if (b != 3 && b != 14 && b != 19) {
            p.filter.push_back(static_cast<B>(b));
        }
    }
    p.filter.push_back(B::prop);
    p.format = pbap::VcardFormat::f30;
    p.max = 30;
    p.offset = 0;
    p.reset_mc = false;
    p.v_select = {B::ver, B::tel, B::timrstamp};
    p.v_selct_op = pbap::VcardSelectorOper::sAnd;
    return p;
}
}  // namespace

std::string& PbapRouter::listText(CallListId id) {
    switch (id) {
        case ich:
            return m_ichList;
        case och:
            return m_ochList;
        case mch:
            return m_mchList;
        default:
            return m_cchList;
    }
}

// Starts with ich; processCallListResult() moves on when a history is finished. The stalled flags
// are cleared here and not in getCallList(), so a side that times out on ich is left out of the
// later histories of this merge but is asked again in the next merge.
void PbapRouter::startMerge() {
    m_phProxy.m_mergeStalled = false;
    m_nadProxy.m_mergeStalled = false;
    m_nadCallListData = std::make_shared<std::string>();
    m_phCallListData = std::make_shared<std::string>();
    getCallList(ich);
}

void PbapRouter::getCallList(CallListId id) {
    m_nadCallListData = std::make_shared<std::string>();
    m_phCallListData = std::make_shared<std::string>();
    const CallListId list = (id == ich || id == och || id == mch) ? id : cch;
    listText(list).clear();
    m_listSizes[list - 1] = 0;
    m_currentListSize = nullptr;
    OSW_debugOut(1, "PbapRouter::%s() pullPhonebook folder[%s] params: %s", __func__, listName(list),
                 mergePullParams(list).toString().c_str());
    for (PbapProxyInstance* s : {&m_phProxy, &m_nadProxy}) {
        if (s->m_state != util::ConnectionState::connected || !s->usable()) {
            continue;
        }
        // Set even for a stalled side: processCallListResult() reads the id from here, so with
        // both sides stalled the merge still steps on with empty texts instead of ending as if
        // both had dropped.
        s->m_callListId = list;
        if (s->m_mergeStalled) {
            continue;
        }
        s->m_pulling = true;
        pullForMerge(s->m_service, list);
    }
    armMergeTimer();
    // No side left to pull from: the history stays empty.
    if (!m_phProxy.m_pulling && !m_nadProxy.m_pulling) {
        // Posted rather than called, so that histories do not nest: processCallListResult() itself
        // calls getCallList() for the next one. A disconnect may end the merge and release both
        // texts before the task runs, hence the check.
        post([this] {
            if (m_nadCallListData || m_phCallListData) {
                processCallListResult();
            }
        });
    }
}

// A side that still ends a cut operation pulls once that has ended.
void PbapRouter::pullForMerge(ProfileProxyService side, CallListId list) {
    PbapProxyInstance& s = instance(side);
    if (s.m_requests.running()) {
        // A pull of an earlier merge still runs there: it goes first.
        mergeAbort(side, true);
    }
    if (s.m_requests.owing()) {
        OSW_debugOut(1, "PbapRouter::%s() [%s] waiting for the end of the cut operation", __func__,
                     toString(side));
        // The merge may have moved on by the time the old operation ends, so the pull is repeated
        // only if the side is still wanted for the same history and has no request running. A side
        // that timed out meanwhile has m_pulling false and is skipped.
        s.m_requests.whenSettled([this, side, list] {
            PbapProxyInstance& again = instance(side);
            if (again.m_pulling && again.m_callListId == list && !again.m_requests.running() &&
                again.usable()) {
                pullForMerge(side, list);
            }
        });
        return;
    }
    const util::RequestTag tag = s.m_requests.begin();
    tarn::armi::refuseWhenBusy(
        [&] {
            s.m_proxy->pullPhonebook(
                mergePullParams(list), [this, side, tag](const util::Status& st, const ErrorCode& ec) {
                    if (gone(side, "onMergePullAnswer", ec) ||
                        !answerApplies(side, tag, "merge pull answer", st != util::Status::pending)) {
                        return;
                    }
                    onMergePullAnswer(side, st);
                });
        },
        [&] {
            // A cut pull still holds the call: the merge goes on without the side.
            OSW_debugOut(0, "PbapRouter::%s() [%s] service busy - side left out", "pullForMerge",
                         toString(side));
            s.m_requests.end();
            s.m_pulling = false;
            post([this] {
                if (m_nadCallListData || m_phCallListData) {
                    processCallListResult();
                }
            });
        });
}

void PbapRouter::onMergeEvent(ProfileProxyService side, const pbap::PbapEvent& event) {
    using E = pbap::PbapEvents;
    PbapProxyInstance& s = instance(side);
    if (!s.m_requests.taken()) {
        return;  // still waiting to pull, or the side has not answered the pull: not its event
    }
    switch (event.getEventId()) {
        case E::data:
            onMergeData(side, event.getParcels().get<std::vector<uint8_t>>("data"));
            break;
        case E::continueEv: {
            // A side whose text is full has been asked to abort.
            const auto& text = side == ph ? m_phCallListData : m_nadCallListData;
            if (text && text->size() < kBufferSize) {
                proxyContinue(side);
            }
            break;
        }
        case E::complete:
        case E::aborted:
            // Both endings count alike: after aborted, the text received up to then still goes
            // into the merge.
            s.m_requests.end();
            s.m_pulling = false;
            processCallListResult();
            break;
        default:
            break;
    }
}

// A side's text of the history holds at most what the relay buffer holds; at that size the side
// is asked to abort, and its end (aborted) ends its part.
void PbapRouter::onMergeData(ProfileProxyService side, const std::vector<uint8_t>& bytes) {
    PbapProxyInstance& s = instance(side);
    const auto& text = side == ph ? m_phCallListData : m_nadCallListData;
    if (!s.m_pulling || !text || text->size() >= kBufferSize) {
        return;
    }
    // Takes just what fits: with 10 bytes of room and a block of 50, the first 10 are appended and
    // the other 40 are dropped.
    const std::size_t room = kBufferSize - text->size();
    text->append(bytes.begin(), bytes.begin() + static_cast<long>(std::min(room, bytes.size())));
    if (text->size() < kBufferSize) {
        return;
    }
    OSW_debugOut(0, "PbapRouter::%s() [%s] call list longer than %zu bytes - cut", __func__, toString(side),
                 kBufferSize);
    // Without a cut the request stays open, so the side's aborted event still gets through
    // onMergeEvent() and ends the pull there.
    mergeAbort(side, false);
}

void PbapRouter::mergeAbort(ProfileProxyService side, bool cut) {
    PbapProxyInstance& s = instance(side);
    if (!s.m_requests.running()) {
        return;
    }
    // Read before cut(), so that the abort carries the tag of the request being ended.
    const util::RequestTag tag = s.m_requests.tag();
    if (cut) {
        s.m_requests.cut();
    }
    sendAbort(side, tag);
}

// Restarted for each history, so the limit applies to one history and not to the whole merge.
// Cancelling the earlier wait ends it with an error code, which the handler ignores; the weak
// pointer keeps a late call off a destroyed router.
void PbapRouter::armMergeTimer() {
    if (!m_mergeTimer) {
        m_mergeTimer = std::make_unique<tarn::armi::net::steady_timer>(m_ioService);
    }
    m_mergeTimer->cancel();
    m_mergeTimer->expires_after(util::scaled(kMergeTimeout));
    m_mergeTimer->async_wait([this, alive = std::weak_ptr<int>(m_alive)](const ErrorCode& ec) {
        if (!ec && !alive.expired()) {
            onMergeTimeout();
        }
    });
}

// A side that has not ended its pull in time: the merge goes on with what it has, without it.
void PbapRouter::onMergeTimeout() {
    // A merge that ends because both sides dropped leaves the timer running; it then finds no
    // texts and has nothing to do.
    if (!m_phCallListData && !m_nadCallListData) {
        return;
    }
    bool stalled = false;
    for (PbapProxyInstance* s : {&m_phProxy, &m_nadProxy}) {
        if (!s->m_pulling) {
            continue;
        }
        const ProfileProxyService side = s->m_service;
        OSW_debugOut(0, "PbapRouter::%s() [%s] merge pull timed out - go on without it", __func__,
                     toString(side));
        s->m_pulling = false;
        s->m_mergeStalled = true;
        stalled = true;
        mergeAbort(side, true);
    }
    // Called once, after the loop. Inside it, the phone's timeout could finish this history and
    // start the next one, and the loop would then take the modem's new pull for one that has timed
    // out.
    if (stalled) {
        processCallListResult();
    }
}

void PbapRouter::onMergePullAnswer(ProfileProxyService side, const util::Status& status) {
    OSW_debugOut(1, "PbapRouter::%s() [%s] pullPhonebook[%s]", __func__, toString(side),
                 util::toString(status));
    // With pending the pull is under way, and take() lets onMergeEvent() accept the side's events.
    // Any other status ends the side's part here, without waiting for an event.
    if (status == util::Status::pending) {
        instance(side).m_requests.take();
        return;
    }
    instance(side).m_requests.end();
    instance(side).m_pulling = false;
    processCallListResult();
}

void PbapRouter::processCallListResult() {
    // A side that dropped has no list any more; the ones still pulling must agree.
    const CallListId p = m_phProxy.m_callListId, n = m_nadProxy.m_callListId;
    OSW_ASSERT(p == n || p == none || n == none);
    const CallListId id = p != none ? p : n;
    if (m_phProxy.m_pulling || m_nadProxy.m_pulling) {
        OSW_debugOut(1, "PbapRouter::%s() wait - folder[%s]", __func__, listName(id));
        return;
    }
    if (id == none || !m_nadCallListData || !m_phCallListData) {
        // Both sides dropped in the middle of the merge: it ends without result.
        m_nadCallListData.reset();
        m_phCallListData.reset();
        return;
    }
    OSW_debugOut(1, "PbapRouter::%s() finish - folder[%s]", __func__, listName(id));
    OSW_debugOut(1, "PbapRouter::%s() parse", "parseVcards");
    vcard::orderByCallDate(*m_nadCallListData + *m_phCallListData, listText(id), m_listSizes[id - 1]);
    m_phProxy.m_callListId = none;
    m_nadProxy.m_callListId = none;
    // Adding one leads from ich over och and mch to cch, so the enumerators must stay consecutive
    // with cch last. The id less one is also the index into m_listSizes.
    if (id != cch) {
        getCallList(static_cast<CallListId>(id + 1));
        return;
    }
    m_nadCallListData.reset();
    m_phCallListData.reset();
    if (m_mergeTimer) {
        m_mergeTimer->cancel();
    }
    m_calllistsReady = true;
    m_state = 5;
    OSW_debugOut(1, "PbapRouter::%s() calllists merged - ready for HU", __func__);
    // The call lists are announced before the phonebook. A phonebook that became ready while the
    // lists were not is just noted in m_phonebookReady, and its announcement is made up for here.
    emitReady(util::SystemEvents::pbapRouterCalllistsReady);
    if (m_phonebookReady) {
        OSW_debugOut(1, "PbapRouter::%s() phonebook - ready for HU", __func__);
        connectionTriggerResult();
        emitReady(util::SystemEvents::pbapRouterPhonebookReady);
    }
}

// Serves the head unit's operation from the merged text without asking either side. What an
// earlier pull left in the buffer and the waiting flags is cleared first, so the new object starts
// from an empty buffer.
void PbapRouter::startPullingOnMergedCallList() {
    m_pullStarted = true;
    m_paramsRxFlags.clear();
    m_proxyWaiting = false;
    m_serverWaiting = false;
    m_buffer.reset();
    const CallListId id =
        (m_mergedList == ich || m_mergedList == och || m_mergedList == mch) ? m_mergedList : cch;
    const std::string& history = listText(id);
    m_currentListSize = &m_listSizes[id - 1];
    std::string object;
    switch (m_currentOper) {
        case PBAPOP_PULL_PHONEBOOK:
            object = history;
            break;
        case PBAPOP_PULL_VCARD_LISTING:
            vcard::buildListing(history, m_listing, m_listingEntries);
            object = m_listing;
            break;
        case PBAPOP_PULL_VCARD_ENTRY: {
            vcard::buildListing(history, m_listing, m_listingEntries);
            // Handles count from 1: with three entries, handle 3 reads m_listingEntries[2], while
            // 0 and 4 leave the object empty. The listing is built anew just above, so an entry
            // can be pulled without a listing having been asked for before.
            const uint32_t h = vcard::entryHandle(std::get<0>(m_entryParams));
            if (h != 0 && h <= m_listingEntries.size()) {
                const vcard::Span& e = m_listingEntries[h - 1];
                if (e.offset + e.length <= history.size()) {
                    object = history.substr(e.offset, e.length);
                }
            }
            break;
        }
        default:
            OSW_debugOut(1, "PbapRouter::%s() [sr] unsupported operation[%d] - empty object", __func__,
                         m_currentOper);
            break;
    }
    // The whole object is known: it streams into the buffer as the kit drains it.
    m_buffer.setObject(std::move(object));
    m_buffer.setCompleted(true);
    OSW_debugOut(1, "PbapRouter::%s() [sr] oper[%d] folder[%s] size[%d]", __func__, m_currentOper,
                 listName(id), static_cast<int>(history.size()));
}
