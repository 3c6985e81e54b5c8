// The phonebook router's relay of the head unit's operations: kit server events, the choice of
// side, set-phonebook steps and the flow-controlled buffer between a side and the kit.
#include <algorithm>
#include <cstdio>

#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "hu/src/PbapRouter.h"
#include "util/TextConversion.h"
#include "util/TimeScale.h"

namespace {
// Relays the head unit's phonebook operations between the kit's server session and the phone or
// modem side. Kit callbacks decode their parameters on the stack thread and post tasks that change
// the relay's state; data requests are answered there and then from the shared buffer. A pull
// clears the old state at its start, stores its parameters, and on its first continue picks a
// side, replays the path and sends the pull. The side's events then fill the buffer, while two
// waiting flags record which end is held back. Request tags tell answers of the current operation
// from late ones of an operation already cut.
constexpr std::size_t kMaxName = 2100;

// A null name gives the empty string, so callers pass the kit's pointer unchecked. The result is a
// copy of its own, which a posted task can hold after the callback has returned.
std::string nameOf(const GoepUniType* text) {
    std::string out;
    if (text != nullptr) {
        util::goepUniTypeToUtf8(text, kMaxName, out);
    }
    return out;
}

// Taking the array by reference fixes its length at eight: a field of another size does not
// compile, instead of being copied short or read past its end.
pbap::PropertyMask maskOf(const uint8_t (&bytes)[8]) {
    pbap::PropertyMask mask{};
    std::copy(std::begin(bytes), std::end(bytes), mask.begin());
    return mask;
}

// These three operations need an object from a side or from a merged list; onContinue hands the
// others straight back to the kit.
bool isPull(uint32_t oper) {
    return oper == PBAPOP_PULL_PHONEBOOK || oper == PBAPOP_PULL_VCARD_LISTING ||
           oper == PBAPOP_PULL_VCARD_ENTRY;
}

// Matches anywhere in the text and with exact case: "ich" is found in "telecom/ich" as well as in
// "telecom/ich.vcf".
bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// A static callback has no object of its own, so m_instance must be set for as long as the kit may
// call here.
void PbapRouter::serverStaticCallback(PbapServerCallbackParms* parms) {
    OSW_ASSERT(m_instance != nullptr);
    m_instance->serverCallback(parms);
}

// Stack thread.
void PbapRouter::serverCallback(PbapServerCallbackParms* parms) {
    OSW_ASSERT(parms);
    // Copied out because the posted tasks run later: they capture this value and the decoded
    // parameters, not the kit's parameter block.
    const uint8_t oper = parms->oper;
    OSW_debugOut(1, "PbapRouter::%s() event[%d][%s] operation[%d][%s]", __func__, parms->event,
                 pbap::eventToStr(parms->event), oper, pbap::operToStr(oper));
    switch (parms->event) {
        case PBAP_EVENT_TP_CONNECTED:
            OSW_debugOut(1, "PbapRouter::%s() [sr] transport connection has come up.", __func__);
            post([this] {
                // One empty element stands for the root folder. A new transport session starts
                // there, with no steps left to replay, and newSession makes tags of the earlier
                // session stale.
                m_currentPath.assign(1, std::string());
                m_setPhonebookQueue.clear();
                m_hu.newSession();
            });
            break;
        case PBAP_EVENT_TP_DISCONNECTED:
            OSW_debugOut(1, "PbapRouter::%s() [sr] transport Layer disconnected, reason[0x%x][%s]", __func__,
                         parms->u.discReason, pbap::discReason(parms->u.discReason));
            // Reported at once from this callback, while the relay's own cleanup follows in the
            // posted task.
            m_eventGroup.considerEvent({4, 2, true});
            post([this] { onHuTransportDown(); });
            break;
        case PBAP_EVENT_COMPLETE:
            post([this, oper] {
                // Compared when the task runs: an end reported for a different operation than the
                // current one must not cut what the current one runs at a side.
                if (oper == m_currentOper) {
                    OSW_debugOut(1, "PbapRouter::%s() [sr] operation[%s] completed", "serverCallback",
                                 pbap::operToStr(oper));
                    onHuOperationOver();
                }
            });
            break;
        case PBAP_EVENT_ABORTED:
            post([this, oper] {
                if (oper == m_currentOper) {
                    OSW_debugOut(1, "PbapRouter::%s() [sr] operation[%s] aborted", "serverCallback",
                                 pbap::operToStr(oper));
                    onHuOperationOver();
                }
            });
            break;
        case PBAP_EVENT_CONTINUE:
            post([this, oper] { onContinue(oper); });
            break;
        case PBAP_EVENT_PARAMS_RX: {
            OSW_debugOut(1, "PbapRouter::%s() [sr] received client app parameters.", __func__);
            const auto& p = parms->u.paramsRx;
            if (oper == PBAPOP_PULL_PHONEBOOK) {
                pbap::PullPbParams pb;
                pb.name = nameOf(p.name);
                pb.filter = pbap::toSelectorBits(maskOf(p.filter));
                pb.format = p.format != 0 ? pbap::VcardFormat::f30 : pbap::VcardFormat::f21;
                pb.max = p.maxListCount;
                pb.offset = p.listStartOffset;
                pb.reset_mc = p.resetMissedCalls == 1;
                pb.v_select = pbap::toSelectorBits(maskOf(p.vcardSelector));
                pb.v_selct_op =
                    p.vcardSelectorOp != 0 ? pbap::VcardSelectorOper::sAnd : pbap::VcardSelectorOper::sOr;
                // Decoded in the callback but stored by a task, like the clearing in onStart and
                // the reading in onContinue, so the strings are not written while those use them.
                post([this, pb] {
                    m_pullPbParams = pb;
                    OSW_debugOut(1, "PbapRouter::%s() [sr] pb params: %s", "serverCallback",
                                 pb.toString().c_str());
                });
            } else if (oper == PBAPOP_PULL_VCARD_LISTING) {
                pbap::PullVcardListingParams l;
                l.folder = nameOf(p.name);
                l.search_attr = pbap::toVcardSearchAttribute(p.searchAttrib);
                // The search value comes with a length of its own, so it is copied by that length
                // and not up to a terminator. With a zero length or no pointer it stays empty.
                if (p.searchValueLen != 0 && p.searchValue != nullptr) {
                    l.search_val.assign(reinterpret_cast<const char*>(p.searchValue), p.searchValueLen);
                }
                l.order = pbap::toVcardSortOrder(p.order);
                l.max = p.maxListCount;
                l.offset = p.listStartOffset;
                l.reset_mc = p.resetMissedCalls == 1;
                l.v_select = pbap::toSelectorBits(maskOf(p.vcardSelector));
                l.v_selct_op =
                    p.vcardSelectorOp != 0 ? pbap::VcardSelectorOper::sAnd : pbap::VcardSelectorOper::sOr;
                post([this, l] {
                    m_listingParams = l;
                    OSW_debugOut(1, "PbapRouter::%s() [sr] pb list params: %s", "serverCallback",
                                 l.toString().c_str());
                });
            } else if (oper == PBAPOP_PULL_VCARD_ENTRY) {
                EntryParams e{nameOf(p.name), pbap::toSelectorBits(maskOf(p.filter)),
                              p.format != 0 ? pbap::VcardFormat::f30 : pbap::VcardFormat::f21};
                post([this, e] {
                    m_entryParams = e;
                    OSW_debugOut(1, "PbapRouter::%s() [sr] pb set params: %s %zu %s", "serverCallback",
                                 std::get<0>(e).c_str(), std::get<1>(e).size(),
                                 pbap::toString(std::get<2>(e)));
                });
            }
            break;
        }
        case PBAP_EVENT_PRECOMPLETE:
            if (oper == PBAPOP_SET_PHONEBOOK) {
                std::vector<pbap::SetPbFlag> flags;
                // Splits the flag byte into single flags. With 0x03, bits 0 and 1 are looked up
                // and the other six skipped; a set bit that maps to none is dropped.
                for (unsigned b = 0; b < 8; ++b) {
                    const pbap::SetPbFlag f = pbap::toSetPbFlag(static_cast<uint8_t>(1u << b));
                    if ((parms->u.setPb.flags & (1u << b)) != 0 && f != pbap::SetPbFlag::none) {
                        flags.push_back(f);
                    }
                }
                SetPbStep step{nameOf(parms->u.setPb.name), flags, parms->u.setPb.reset == 1};
                post([this, step] { onSetPhonebookStep(step); });
            }
            break;
        case PBAP_EVENT_START:
            if (oper == PBAPOP_NONE) {
                OSW_debugOut(1, "PbapRouter::%s() [sr] uknown operation", __func__);
            }
            OSW_debugOut(1, "PbapRouter::%s() [sr] router state[%d] operation[%s]", __func__, m_state,
                         pbap::operToStr(oper));
            post([this, oper] { onStart(oper); });
            break;
        case PBAP_EVENT_PROVIDE_PARAMS:
            OSW_debugOut(1, "PbapRouter::%s() [sr] provide Parameters Event.", __func__);
            // This answer, like the two cases below, is written into the kit's own block during
            // the callback; a posted task would come too late for it.
            parms->u.ownParams = 1;
            break;
        case PBAP_EVENT_OBJECT_LENGTH_REQ:
            // The relay has no real length to offer here: a side's object still arrives in chunks
            // while the kit is already sending it.
            parms->u.objectLength = 0xFFFFFFFFu;
            break;
        case PBAP_EVENT_DATA_REQ:
            onDataRequest(parms);
            break;
        case PBAP_EVENT_SDP_INFO:
            if (parms->u.profileVersion != 0) {
                // The high byte is the major and the low byte the minor version: 0x0102 is printed
                // as 1.2.
                OSW_debugOut(1, "PbapRouter::%s() [sr] client profile version %x.%x", __func__,
                             parms->u.profileVersion >> 8, parms->u.profileVersion & 0xFF);
            }
            break;
        default:
            break;
    }
}

// Stack thread: the next packet of the object. The fill and the end of the object are read
// together, so bytes written just before the end is marked are never left behind.
void PbapRouter::onDataRequest(PbapServerCallbackParms* parms) {
    auto& req = parms->u.dataReq;
    if (req.type == PBAP_DATA_REQ_READ) {
        OSW_debugOut(1, "PbapRouter::%s() [sr] provide data req: buff len[%d]", "serverCallback", req.len);
        return;
    }
    if (req.type != PBAP_DATA_REQ_READ_FLEX) {
        OSW_debugOut(1, "PbapRouter::%s() [sr] provide data req: unknown type", "serverCallback");
        return;
    }
    bool more = true;
    // req.len goes in as the room in the kit's packet and comes back as the number of bytes
    // written to it.
    req.len = static_cast<uint16_t>(m_buffer.read(req.buffer, req.len, more));
    req.more = more ? 1 : 0;
    OSW_debugOut(1, "PbapRouter::%s() [sr] provide data req: buff len[%d], more[%d]", "serverCallback",
                 req.len, req.more);
}

void PbapRouter::onStart(uint8_t oper) {
    // Connecting and disconnecting also report a start, but they carry no object and must leave
    // the relay's state alone.
    if (oper == PBAPOP_CONNECT || oper == PBAPOP_DISCONNECT) {
        return;
    }
    // What the last operation still runs at a side is not wanted any more.
    cutAtSide();
    // Makes the previous operation's tag stale, so a step of it still parked in onContinue does
    // nothing when it finally runs.
    m_hu.begin();
    m_currentOper = oper;
    // Cleared so that an operation for which the head unit sends no parameters cannot run with
    // those of the one before.
    m_pullPbParams.clear();
    m_listingParams.clear();
    std::get<0>(m_entryParams).clear();
    std::get<1>(m_entryParams).clear();
    std::get<2>(m_entryParams) = static_cast<pbap::VcardFormat>(0);
    m_pullStarted = false;
    // Opens the way for one abort toward the kit in this operation. After a lost transport the
    // flag stays set until this point, which keeps endHuOperation silent in between.
    m_huOperEnded = false;
    m_dataSize = 0;
    m_mergedList = none;
}

void PbapRouter::onSetPhonebookStep(const SetPbStep& step) {
    const auto& [name, flags, reset] = step;
    std::string flagText;
    bool backup = false;
    for (auto f : flags) {
        flagText += std::string(pbap::toString(f)) + " ";
        backup = backup || f == pbap::SetPbFlag::backup;
    }
    OSW_debugOut(1, "PbapRouter::%s() [sr] name[%s], flags[%s], reset[%d]", __func__, name.c_str(),
                 flagText.c_str(), reset);
    // With a single side the step is queued and sent on as it came, ahead of the next pull. With
    // two sides the target is not known until a pull names its path, so the step just moves
    // m_currentPath, which onContinue later replays at the chosen side.
    if (m_connMode != util::ConnectionMode::phoneAndNad) {
        m_setPhonebookQueue.push_back(step);
        return;
    }
    setpath::apply(m_currentPath, name, backup, reset);
    OSW_debugOut(1, "PbapRouter::%s() [sr] current path[%s]", __func__,
                 pathVectorToString(m_currentPath).c_str());
}

// The kit waits for the operation's next step: it ends with Service Unavailable, once.
void PbapRouter::refuse() {
    // Must come first: endHuOperation continues the kit only while this flag is set. Some paths in
    // onContinue get here without having set it, and the kit would then wait for its step for
    // good.
    m_serverWaiting = true;
    endHuOperation();
}

// With both sides configured a disconnected phone is enough, even when the path belongs to the
// modem. In phone mode the phone is the side anyway, and in modem-only mode this is false.
bool PbapRouter::triggerApplies() const {
    return m_connectionByTriggerAllowed && m_phProxy.m_state == util::ConnectionState::disconnected &&
           (m_connMode == util::ConnectionMode::phoneAndNad ||
            (isPhoneProxyActive() && m_connMode == util::ConnectionMode::phone));
}

void PbapRouter::onContinue(uint8_t oper) {
    // The continue's operation replaces the one noted at the start, because pullOperationPath and
    // the choice of the pull call go by m_currentOper. Codes up to 2 leave it unchanged.
    if (oper > 2) {
        m_currentOper = oper;
        OSW_debugOut(1, "PbapRouter::%s() [sr] operation actualized[%s]", __func__, pbap::operToStr(oper));
    }
    if (!isPull(oper)) {
        PBAP_ServerContinue(&m_server);
        return;
    }
    // No pull is begun outside state 5. The kit's step is left open while a connection trigger
    // runs or is started here, and is refused otherwise.
    if (m_state != 5) {
        OSW_debugOut(
            1,
            "PbapRouter::%s() [sr] state[%d], curr_oper[%d] - router not ready or previous operation in "
            "progress",
            __func__, m_state, m_currentOper);
        // Returns without continuing the kit: the step stays open, and a second trigger must not
        // be started on top of the first.
        if (m_triggerInProgress) {
            return;
        }
        if (triggerApplies()) {
            connectingByTrigger();
            return;
        }
        refuse();
        checkProxyContinue();
        return;
    }
    // Later steps of a running pull need flow control alone; the choice of side and the path
    // replay below belong to the first step.
    if (m_pullStarted) {
        // Comes before the test because staged bytes moved into the buffer can lift the fill over
        // the kit's threshold.
        m_buffer.feed();
        if (mayServerContinue()) {
            OSW_debugOut(1, "PbapRouter::%s() [sr] server continue", __func__);
            m_serverWaiting = false;
            PBAP_ServerContinue(&m_server);
        } else {
            OSW_debugOut(1, "PbapRouter::%s() [sr] server waiting for continue", __func__);
            // The kit is held until serverRelease, run on the side's continue or complete event,
            // finds enough data or the end of the object.
            m_serverWaiting = true;
        }
        checkProxyContinue();
        return;
    }
    if (m_connMode == util::ConnectionMode::phoneAndNad) {
        m_mergedList = whichMergedCallListRequested();
        // Rebuilt from nothing on each pass, as a step parked below runs this method again and
        // would otherwise replay the path twice. For a merged list the queue stays empty, since no
        // side is asked.
        m_setPhonebookQueue.clear();
        if (m_mergedList == none) {
            m_setPhonebookQueue = setpath::replay(m_currentPath, pbap::SetPbFlag::dontCreate);
        }
    } else {
        // Merging needs two sides. With one side, its call histories are pulled from it like any
        // other object.
        m_mergedList = none;
    }
    // Being ready does not prove that the phone's link is up, so this is tested again here. The
    // kit's step stays open meanwhile.
    if (triggerApplies()) {
        connectingByTrigger();
        checkProxyContinue();
        return;
    }
    // Queued path steps go to the side even in privacy mode, which keeps its folder in line with
    // the head unit's; startPullingOnProxyServer then serves an empty object instead of pulling.
    // Without queued steps, privacy and merged lists are handled further down.
    if (!m_setPhonebookQueue.empty() || (!m_privacyMode && m_mergedList == none)) {
        const ProfileProxyService side = currentSide();
        util::RequestScope& requests = instance(side).m_requests;
        // The kit waits for this step until the side has answered.
        m_serverWaiting = true;
        if (requests.owing()) {
            // Nothing of the cut operation may reach this one: it starts once that has ended.
            OSW_debugOut(1, "PbapRouter::%s() [%s] waiting for the end of the cut operation", __func__,
                         toString(side));
            requests.whenSettled([this, oper, op = m_hu.tag()] {
                // If the head unit has begun another operation or lost its transport meanwhile,
                // the parked step is dropped. Otherwise the whole decision is taken again, because
                // links, readiness and privacy may have changed during the wait.
                if (m_hu.isCurrent(op)) {
                    tarn::armi::refuseWhenBusy([&] { onContinue(oper); }, [this] { refuse(); });
                }
            });
            return;
        }
        // Tested before beginAtSide, so that a refused operation leaves nothing open at the side
        // that would have to be cut later.
        if (!instance(side).usable()) {
            OSW_debugOut(1, "PbapRouter::%s() [%s] service gone - abort", __func__, toString(side));
            refuse();
            return;
        }
        // Must precede the next call, which takes its side from m_huSide and its tag from the
        // scope begun here.
        beginAtSide(side);
        // Zero means that no path step was left to send and the pull can go out now. One means
        // that a step is on its way, and its answer carries the sequence on to the pull.
        if (setPhonebookOnProxyServer() == 0) {
            startPullingOnProxyServer();
        }
        checkProxyContinue();
        return;
    }
    // Stands ahead of the merged lists, so that these are withheld in privacy mode as well.
    if (m_privacyMode) {
        serveEmpty();
        checkProxyContinue();
        return;
    }
    if (m_mergedList == cch) {
        OSW_debugOut(1, "PbapRouter::%s() [sr] cch not available - abort", __func__);
        refuse();
        checkProxyContinue();
        return;
    }
    startPullingOnMergedCallList();
    // In PBAP a maximum count of zero asks for the size alone. It is set before the continue
    // below, which lets the kit go on with its response.
    if (m_pullPbParams.max == 0) {
        setPbParams(0, m_currentListSize != nullptr ? *m_currentListSize : 0);
    }
    OSW_debugOut(1, "PbapRouter::%s() [sr] server continue", __func__);
    PBAP_ServerContinue(&m_server);
    checkProxyContinue();
}

void PbapRouter::setPbParams(uint8_t missed, uint16_t size) {
    // The whole block is reset so that no field of an earlier response remains. It is a member, so
    // the pointer handed to the kit stays valid after this method returns.
    m_serverParams = PbapServerPbParams{};
    m_serverParams.flags = PBAP_SERVER_PARAM_PHONEBOOK_SIZE;
    m_serverParams.newMissedCalls = missed;
    m_serverParams.phonebookSize = size;
    const BtStatus s = PBAP_ServerSetPbParams(&m_server, &m_serverParams);
    OSW_debugOut(1, "PbapRouter::%s() PBAP_ServerSetPbParams [%s], phonebookSize[%d]", "onContinue",
                 bt::btStatusToString(s), size);
}

// Choice of side --------------------------------------------------------------------------------

std::string PbapRouter::pullOperationPath() const {
    // The path the side is chosen by. The first two operations name it in their parameters; a
    // single entry is named relative to the current folder, so the path walked by the
    // set-phonebook steps is used. That path is advanced only in phone-and-modem mode.
    switch (m_currentOper) {
        case PBAPOP_PULL_PHONEBOOK:
            return m_pullPbParams.name;
        case PBAPOP_PULL_VCARD_LISTING:
            return m_listingParams.folder;
        case PBAPOP_PULL_VCARD_ENTRY:
            return pathVectorToString(m_currentPath);
        default:
            OSW_debugOut(1, "%s() unsupported operation: [%d]", __func__, m_currentOper);
            return std::string();
    }
}

// Empty elements are skipped, so the root leaves no leading slash: {"", "telecom", "pb"} gives
// "telecom/pb", and {""} gives the empty string.
std::string PbapRouter::pathVectorToString(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& e : path) {
        if (!e.empty()) {
            out += (out.empty() ? "" : "/") + e;
        }
    }
    return out;
}

// Tells whether the operation is for a call history, and which. SIM1 paths are the modem's own and
// are not merged: "telecom/mch.vcf" gives mch, "SIM1/telecom/mch.vcf" gives none.
// startPullingOnProxyServer also uses it in single-side modes, just to tell histories from
// phonebooks.
PbapRouter::CallListId PbapRouter::whichMergedCallListRequested() const {
    const std::string path = pullOperationPath();
    CallListId id = none;
    if (!contains(path, "SIM1")) {
        if (contains(path, "ich")) {
            id = ich;
        } else if (contains(path, "och")) {
            id = och;
        } else if (contains(path, "mch")) {
            id = mch;
        } else if (contains(path, "cch")) {
            id = cch;
        }
    }
    // Indexed by the id, so the order must follow CallListId.
    static const char* const names[] = {"none", "ich", "och", "mch", "cch"};
    OSW_debugOut(1, "PbapRouter::%s() oper[%d],path[%s],id[%s]", __func__, m_currentOper, path.c_str(),
                 names[id]);
    return id;
}

// SIM1 is tested first so that the modem's own histories are not taken for merged ones.
// "SIM1/telecom/ich.vcf" goes to the modem, "telecom/pb.vcf" to the phone, and "telecom/ich.vcf"
// gives -1 because neither side alone has the merged list.
int PbapRouter::proxyForPhoneAndNad() const {
    const std::string path = pullOperationPath();
    if (contains(path, "SIM1")) {
        return nad;
    }
    for (const char* list : {"ich.vcf", "och.vcf", "mch.vcf", "cch.vcf"}) {
        if (contains(path, list)) {
            OSW_debugOut(1, "%s() not allowed - use merged call-list", __func__);
            return -1;
        }
    }
    return ph;
}

bool PbapRouter::isPhoneProxyActive() const {
    if (m_connMode == util::ConnectionMode::phoneAndNad) {
        return proxyForPhoneAndNad() == ph;
    }
    return m_connMode == util::ConnectionMode::phone;
}

// In phone-and-modem mode the result follows the current operation's parameters and can change
// with them. beginAtSide therefore records it in m_huSide, and the later steps of the operation
// use that record instead of asking again.
PbapRouter::ProfileProxyService PbapRouter::currentSide() const {
    if (m_connMode == util::ConnectionMode::phoneAndNad) {
        const int side = proxyForPhoneAndNad();
        if (side < 0) {
            // onContinue does not get here: a path with "ich.vcf" also contains "ich" and was
            // taken for a merged list before.
            OSW_debugOut(1, "%s() default nad proxy", "proxy");
            return nad;
        }
        return static_cast<ProfileProxyService>(side);
    }
    return m_connMode == util::ConnectionMode::phone ? ph : nad;
}

PbapServerProxy& PbapRouter::proxy() {
    return proxy(currentSide());
}

// Relay on a side -------------------------------------------------------------------------------

int PbapRouter::setPhonebookOnProxyServer() {
    // Sends one queued path step; its answer sends the next, so the side gets them strictly in
    // order. Zero tells the caller to start the pull itself.
    if (m_setPhonebookQueue.empty() || m_huSide < 0) {
        OSW_debugOut(1, "PbapRouter::%s() [sr] pending[%d]", __func__, 0);
        return 0;
    }
    // Copied and removed before the call, since the queue may be cleared or rebuilt for another
    // operation while the answer is still out.
    const SetPbStep step = m_setPhonebookQueue.front();
    m_setPhonebookQueue.pop_front();
    std::string flagText;
    for (auto f : std::get<1>(step)) {
        flagText += std::string(pbap::toString(f)) + " ";
    }
    OSW_debugOut(1, "PbapRouter::%s() [sr] setPhonebook: name[%s],flags[%s],reset[%d]", __func__,
                 std::get<0>(step).c_str(), flagText.c_str(), std::get<2>(step));
    const auto side = static_cast<ProfileProxyService>(m_huSide);
    const util::RequestTag tag = instance(side).m_requests.tag();
    proxy(side).setPhonebook(step, [this, side, tag, step](const PbapServerInterface::SetPhonebookResult& r,
                                                           const ErrorCode& ec) {
        // A transport error is handled first, as it takes the whole link down. The answer is
        // final: if the operation was cut during the path replay, this is the end the side still
        // owed.
        if (gone(side, "setPhonebookOnProxyServer", ec) ||
            !answerApplies(side, tag, "setPhonebook answer", true)) {
            return;
        }
        OSW_debugOut(1, "PbapRouter::%s() [sr] setPhonebook[%s],event[%s],operation[%s]",
                     "setPhonebookOnProxyServer", util::toString(std::get<0>(r)),
                     pbap::toString(std::get<1>(r)), pbap::toString(std::get<2>(r)));
        if (std::get<0>(r) != util::Status::success) {
            // The head unit's path does not exist at the side: its pull cannot be served.
            OSW_debugOut(1, "PbapRouter::%s() [sr] path replay failed - abort", "setPhonebookOnProxyServer");
            endHuOperation();
            endAtSide();
            return;
        }
        setpath::apply(instance(side).m_folder, step, pbap::SetPbFlag::backup);
        // The cut operation's call may still hold the method: the pull then cannot go out.
        tarn::armi::refuseWhenBusy(
            [this] {
                // With two steps queued, the first answer sends the second step and gets 1; the
                // second answer finds the queue empty, gets 0 and starts the pull.
                if (setPhonebookOnProxyServer() == 0) {
                    startPullingOnProxyServer();
                }
            },
            [this] {
                // Closed at the side before the refusal: no pull has gone out, so there is nothing
                // to abort there.
                endAtSide();
                refuse();
            });
    });
    OSW_debugOut(1, "PbapRouter::%s() [sr] pending[%d]", __func__, 1);
    return 1;
}

// The object is empty: nothing of a side reaches the head unit.
void PbapRouter::serveEmpty() {
    if (m_pullPbParams.max == 0) {
        setPbParams(0, 0);
    }
    m_buffer.reset();
    // Marked after the reset: an empty buffer without its end marked would leave the kit asking
    // for more.
    m_buffer.setCompleted(true);
    m_serverWaiting = false;
    OSW_debugOut(1, "PbapRouter::%s() Privacy mode -> [sr] server continue", "onContinue");
    PBAP_ServerContinue(&m_server);
}

void PbapRouter::startPullingOnProxyServer() {
    // From here on the kit's further continues take the flow-control branch of onContinue.
    m_pullStarted = true;
    m_paramsRxFlags.clear();
    m_buffer.reset();
    m_serverWaiting = true;
    m_proxyWaiting = false;
    // Reached in privacy mode after queued path steps have been replayed. The operation is closed
    // at the side without a pull.
    if (m_privacyMode) {
        endAtSide();
        serveEmpty();
        return;
    }
    // Call histories may be pulled before the phonebook is ready; anything else is refused until
    // then.
    if (whichMergedCallListRequested() == none && !m_phonebookReady) {
        OSW_debugOut(1, "PbapRouter::%s() [sr] pullPhonebook requested but phonebook not ready yet - abort",
                     __func__);
        endAtSide();
        endHuOperation();
        OSW_debugOut(1, "PbapRouter::%s() [sr] servers waiting for continue", __func__);
        return;
    }
    if (m_huSide < 0) {
        endHuOperation();
        return;
    }
    const auto side = static_cast<ProfileProxyService>(m_huSide);
    const util::RequestTag tag = instance(side).m_requests.tag();
    // Builds the answer handler shared by the three pull calls. The tag is taken now, so an answer
    // that comes after the operation was cut or replaced is recognized as late.
    auto answer = [this, side, tag](const char* name) {
        return [this, side, tag, name](const util::Status& s, const ErrorCode& ec) {
            if (gone(side, "startPullingOnProxyServer", ec) ||
                !answerApplies(side, tag, name, s != util::Status::pending)) {
                return;
            }
            OSW_debugOut(1, "PbapRouter::%s() [sr] %s[%s]", "startPullingOnProxyServer", name,
                         util::toString(s));
            // Pending is the answer that keeps the pull running: the object and its end then come
            // as events. With any other status, success included, the operation is over at both
            // ends.
            if (s != util::Status::pending) {
                OSW_debugOut(1, "PbapRouter::%s() [sr] abort", "startPullingOnProxyServer");
                endAtSide();
                endHuOperation();
            }
        };
    };
    // Set before the call: from here the side's events are accepted for this operation, even ahead
    // of the answer, and a cut has to send an abort.
    m_pullAtSide = true;
    switch (m_currentOper) {
        case PBAPOP_PULL_PHONEBOOK:
            OSW_debugOut(1, "PbapRouter::%s() [sr] pullPhonebook", __func__);
            proxy(side).pullPhonebook(m_pullPbParams, answer("pullPhonebook"));
            break;
        case PBAPOP_PULL_VCARD_LISTING:
            proxy(side).pullVcardListing(m_listingParams, answer("pullVcardListing"));
            break;
        case PBAPOP_PULL_VCARD_ENTRY:
            proxy(side).pullVcardEntry(m_entryParams, answer("pullVcardEntry"));
            break;
        default:
            OSW_debugOut(1, "PbapRouter::%s() [sr] unsupported operation[%d] - abort", __func__,
                         m_currentOper);
            endAtSide();
            endHuOperation();
            return;
    }
    OSW_debugOut(1, "PbapRouter::%s() [sr] servers waiting for continue", __func__);
}

// The head unit's operation at a side -----------------------------------------------------------

util::RequestTag PbapRouter::beginAtSide(ProfileProxyService side) {
    m_huSide = side;
    // The path replay comes first, so a cut at this stage waits for the step's answer instead of
    // sending an abort.
    m_pullAtSide = false;
    return instance(side).m_requests.begin();
}

void PbapRouter::endAtSide() {
    // The normal end, after which the side owes nothing. With no operation at a side it changes
    // nothing, so a repeated call is harmless.
    if (m_huSide >= 0) {
        instance(static_cast<ProfileProxyService>(m_huSide)).m_requests.end();
    }
    m_huSide = -1;
    m_pullAtSide = false;
}

// The side owes the cut operation's end: its aborted after a pull, else the answer still out.
void PbapRouter::cutAtSide() {
    if (m_huSide < 0) {
        return;
    }
    const auto side = static_cast<ProfileProxyService>(m_huSide);
    util::RequestScope& requests = instance(side).m_requests;
    // Taken before the cut, because sendAbort later needs it to recognize whose end is still owed.
    const util::RequestTag cut = requests.tag();
    const bool abort = m_pullAtSide;
    m_huSide = -1;
    m_pullAtSide = false;
    // Must precede sendAbort, which settles the debt at once when the side's service is gone.
    requests.cut();
    OSW_debugOut(1, "PbapRouter::%s() [%s] operation cut%s", __func__, toString(side),
                 abort ? " - proxy abort" : "");
    if (abort) {
        sendAbort(side, cut);
    }
}

void PbapRouter::sendAbort(ProfileProxyService side, const util::RequestTag& cut) {
    PbapProxyInstance& s = instance(side);
    if (!s.usable()) {
        // No end can come from a side that is gone; left unsettled, a step parked in onContinue
        // would wait for it for good.
        s.m_requests.settle();
        return;
    }
    // An abort already on its way is not doubled. The debt stays open until the side's end event.
    if (s.m_proxy->isCallClosurePending("abortOper")) {
        OSW_debugOut(1, "PbapRouter::%s() [%s] abortOper in progress", __func__, toString(side));
        return;
    }
    s.m_proxy->abortOper([this, side, cut](const util::Status& st, const ErrorCode& ec) {
        OSW_debugOut(1, "PbapRouter::%s() [%s] abortOper[%s]", "sendAbort", toString(side),
                     util::toString(st));
        if (gone(side, "sendAbort", ec)) {
            return;
        }
        // Nothing was left to abort: no end follows.
        util::RequestScope& requests = instance(side).m_requests;
        // The debt is settled only if it still belongs to this cut; a late answer must not release
        // the debt of a later one.
        if (st != util::Status::success && st != util::Status::pending && requests.owedBy(cut)) {
            requests.settle();
        }
    });
}

bool PbapRouter::answerApplies(ProfileProxyService side, const util::RequestTag& tag, const char* what,
                               bool final) {
    util::RequestScope& requests = instance(side).m_requests;
    if (requests.isCurrent(tag)) {
        return true;
    }
    requests.dropped(what, tag);
    // A pull's pending answer is not final: the debt stays until its aborted or complete event. A
    // set-phonebook answer, or a failed pull, settles it here.
    if (final && requests.owedBy(tag)) {
        requests.settle();
    }
    return false;
}

bool PbapRouter::eventOfCutOperation(ProfileProxyService side, pbap::PbapEvents::EventId id) {
    using E = pbap::PbapEvents;
    util::RequestScope& requests = instance(side).m_requests;
    if (!requests.owing()) {
        return false;
    }
    // Complete counts as well, since the side may have finished its object before the abort
    // reached it.
    if (id == E::complete || id == E::aborted) {
        OSW_debugOut(1, "PbapRouter::%s() [%s] end of the cut operation", __func__, toString(side));
        requests.settle();
        return true;
    }
    // Dropped so that bytes, continues and sizes of the old object do not mix into the next one.
    if (id == E::data || id == E::continueEv || id == E::paramsRxFlags) {
        OSW_debugOut(1, "PbapRouter::%s() [%s] event of the cut operation - dropped", __func__,
                     toString(side));
        return true;
    }
    return false;
}

// The kit ended the head unit's operation (completed or aborted).
void PbapRouter::onHuOperationOver() {
    // Zeroed so that a second end event for the same operation no longer matches. If the side has
    // already completed, the cut below finds nothing to do.
    m_currentOper = 0;
    m_hu.end();
    cutAtSide();
}

// Flow control ----------------------------------------------------------------------------------

// Event loop: a side's chunk goes into the buffer; what does not fit is staged and holds the
// side back until the kit has drained room for it.
void PbapRouter::storeData(const std::vector<uint8_t>& bytes) {
    if (m_buffer.put(bytes)) {
        return;
    }
    // More than the buffer can ever take: the operation cannot be delivered whole.
    OSW_debugOut(0, "PbapRouter::%s() [sr] object data overrun - abort", __func__);
    endHuOperation();
    // A cut and not a plain end: the side is still in the middle of its pull and has to be told to
    // stop.
    cutAtSide();
}

bool PbapRouter::mayProxyContinue() const {
    // With 292000 of the 300000 bytes filled, exactly 8000 are free and the side may go on; one
    // byte more holds it. Staged bytes hold it too, as they have to enter the buffer first.
    return m_buffer.free() >= kProxyContinueFree && m_buffer.staged() == 0;
}

bool PbapRouter::mayServerContinue() const {
    // 10000 bytes release the kit, 9999 do not, which spares it many small packets. The end of the
    // object lifts the limit; otherwise an object of 500 bytes would never be sent.
    return m_buffer.size() > kServerContinueFill || m_buffer.completed();
}

void PbapRouter::checkProxyContinue() {
    // Run first because mayProxyContinue requires the staging to be empty. The kit's reads make
    // the room, so onContinue calls this after its own handling.
    m_buffer.feed();
    if (!m_proxyWaiting || !mayProxyContinue() || m_huSide < 0) {
        return;
    }
    // Cleared before the call, so that each continue event of the side is answered once.
    m_proxyWaiting = false;
    OSW_debugOut(1, "PbapRouter::%s() [sr] proxy continue", __func__);
    proxyContinue(static_cast<ProfileProxyService>(m_huSide));
}

// The proxy holds one call of a method: a continue still awaiting its reply is not sent again.
void PbapRouter::proxyContinue(ProfileProxyService side) {
    if (!instance(side).usable()) {
        return;
    }
    // See the note above: the flag m_proxyWaiting is already cleared here, and the call still out
    // stands for this one too.
    if (proxy(side).isCallClosurePending("continueOper")) {
        OSW_debugOut(1, "PbapRouter::%s() continueOper in progress, ignore this operation", __func__);
        return;
    }
    proxy(side).continueOper([this, side](const util::Status& s, const ErrorCode& ec) {
        OSW_debugOut(1, "PbapRouter::%s() [sr] proxy continueOper[%s]", "proxyContinue", util::toString(s));
        gone(side, "proxyContinue", ec);
    });
}

void PbapRouter::serverRelease(ProfileProxyService side) {
    // Called after the side's events; it does nothing unless the kit has asked and been held, so
    // the kit gets no continue it did not wait for.
    if (m_serverWaiting && mayServerContinue()) {
        OSW_debugOut(1, "PbapRouter::%s() [%s] server continue", __func__, toString(side));
        m_serverWaiting = false;
        PBAP_ServerContinue(&m_server);
    }
}

// The head unit's operation ends with Service Unavailable, once: the object ends here and the kit
// goes on to the abort instead of asking for more.
void PbapRouter::endHuOperation() {
    if (m_huOperEnded) {
        return;
    }
    m_huOperEnded = true;
    PBAP_ServerAbort(&m_server, kServiceUnavailable);
    // Also satisfies mayServerContinue, so a further continue from the kit is not held for data
    // that will no longer come.
    m_buffer.setCompleted(true);
    if (m_serverWaiting) {
        OSW_debugOut(1, "PbapRouter::%s() [sr] server continue", __func__);
        m_serverWaiting = false;
        PBAP_ServerContinue(&m_server);
    }
}

// The head unit's transport is gone: the side's operation is cut and the relay forgets it.
void PbapRouter::onHuTransportDown() {
    cutAtSide();
    // What the head unit had set at the sides was its session's.
    m_phProxy.m_folder = setpath::root();
    m_nadProxy.m_folder = setpath::root();
    m_currentOper = 0;
    m_pullStarted = false;
    // Set although no abort is sent: a side failing after this must not cause one on a transport
    // that is gone. onStart clears it again.
    m_huOperEnded = true;
    m_serverWaiting = false;
    m_proxyWaiting = false;
    m_setPhonebookQueue.clear();
    m_buffer.reset();
    // Makes the tag of any parked step stale, so it does not run into the next session.
    m_hu.newSession();
}

void PbapRouter::armDisconnectTimer() {
    if (!m_disconnectTimer) {
        m_disconnectTimer = std::make_unique<tarn::armi::net::steady_timer>(m_ioService);
    }
    // Arming again restarts the delay: the earlier wait ends with an error, and its handler
    // returns at once.
    m_disconnectTimer->cancel();
    m_disconnectTimer->expires_after(util::scaled(std::chrono::milliseconds(200)));
    // It acts on the link it was armed for: one set up since is left alone.
    const util::RequestTag link = m_phProxy.m_requests.sessionTag();
    m_disconnectTimer->async_wait([this, alive = std::weak_ptr<int>(m_alive), link](const ErrorCode& ec) {
        // The order matters: the handler may run after the router is destroyed, so the weak
        // pointer is tested before any member is touched.
        if (ec || alive.expired() || !m_phProxy.usable()) {
            return;  // cancelled: a later arming or the router's end
        }
        if (!m_phProxy.m_requests.isCurrent(link)) {
            m_phProxy.m_requests.dropped("delayed disconnection", link);
            return;
        }
        m_phProxy.release([this](const util::Status& s, const ErrorCode& e) {
            if (gone(ph, "armDisconnectTimer", e)) {
                return;
            }
            OSW_debugOut(1, "PbapRouter::%s() disconnectServiceLinkDelay[ph][%s] addr[%s]",
                         "armDisconnectTimer", util::toString(s), m_address.toString().c_str());
        });
    });
}

// Gateway events ----------------------------------------------------------------------------------

void PbapRouter::onServiceEvent(ProfileProxyService side, const util::Event& event) {
    // Connection events and phonebook events are the two classes handled; others are ignored. The
    // class id is checked before the cast, so a failed cast is a programming error and asserts.
    if (event.getClassId() == bt::ConnectionEvent::classId) {
        onConnectionEvent(side, event);
        return;
    }
    if (event.getClassId() != pbap::PbapEvent::classId) {
        return;
    }
    const auto* pbapEv = dynamic_cast<const pbap::PbapEvent*>(&event);
    OSW_ASSERT(pbapEv != nullptr);
    onServicePbapEvent(side, *pbapEv);
}

void PbapRouter::onServicePbapEvent(ProfileProxyService side, const pbap::PbapEvent& event) {
    using E = pbap::PbapEvents;
    OSW_debugOut(1, "PbapRouter::%s() [%s] event[%s]", __func__, toString(side), event.getEventIdAsStr());
    const auto id = event.getEventId();
    const auto& parcels = event.getParcels();
    // Readiness belongs to the link and not to an operation, so it is handled before the tests
    // below can drop the event.
    if (id == E::calllistReady || id == E::phonebookReady) {
        PbapProxyInstance& s = instance(side);
        // A report of "not ready", or one from a side that is not connected, changes nothing here.
        if (!parcels.get<bool>("ready") || s.m_state != util::ConnectionState::connected) {
            return;
        }
        if (id == E::calllistReady) {
            s.m_calllistsReady = true;
            processServerCalllistsReady();
        } else {
            s.m_phonebookReady = true;
            processServerPhonebookReady();
        }
        return;
    }
    // The phone's end of an operation while its link is down: its link goes too.
    if (id == E::aborted && side == ph && m_phProxy.m_state == util::ConnectionState::disconnected) {
        // Does not return: the event still has to end the cut operation, the merge pull or the
        // head unit's pull below.
        armDisconnectTimer();
    }
    // Must stand before the merge and relay branches, or late bytes of a cut pull would end up in
    // the history or object that runs now.
    if (eventOfCutOperation(side, id)) {
        return;
    }
    PbapProxyInstance& s = instance(side);
    if (s.m_pulling) {
        onMergeEvent(side, event);
        return;
    }
    // The side alone is not enough: during the path replay no pull runs there yet, so object
    // events cannot belong to it.
    if (m_huSide != side || !m_pullAtSide) {
        // What a side sends of no operation the relay runs there.
        OSW_debugOut(1, "PbapRouter::%s() [%s] no operation - ignored", __func__, toString(side));
        return;
    }
    switch (id) {
        case E::data: {
            const auto bytes = parcels.get<std::vector<uint8_t>>("data");
            OSW_debugOut(1, "PbapRouter::%s() [%s] data len [%d]", __func__, toString(side),
                         static_cast<int>(bytes.size()));
            m_dataSize += static_cast<uint32_t>(bytes.size());
            storeData(bytes);
            break;
        }
        case E::continueEv:
            // The side waits after this event. It is continued now if there is room; otherwise the
            // flag lets checkProxyContinue do so once the kit has drained the buffer.
            if (!mayProxyContinue()) {
                OSW_debugOut(1, "PbapRouter::%s() [%s] waiting for continue", __func__, toString(side));
                m_proxyWaiting = true;
            } else {
                m_proxyWaiting = false;
                OSW_debugOut(1, "PbapRouter::%s() [%s] continue", __func__, toString(side));
                proxyContinue(side);
            }
            // The kit is released here and on complete, not on each data event.
            serverRelease(side);
            break;
        case E::complete:
            // Marked before serverRelease, so that an object shorter than the kit's threshold is
            // still sent.
            m_buffer.setCompleted(true);
            endAtSide();
            OSW_debugOut(1, "PbapRouter::%s() [%s] complete: data size[%d]", __func__, toString(side),
                         m_dataSize);
            serverRelease(side);
            break;
        case E::aborted:
            OSW_debugOut(1, "PbapRouter::%s() [%s] server abort", __func__, toString(side));
            // Closed at the side first, as the side has ended by itself and owes nothing; the head
            // unit then gets Service Unavailable.
            endAtSide();
            endHuOperation();
            break;
        case E::paramsRxFlags: {
            const auto flags = parcels.get<pbap::ParamsRxFlags>("flags");
            OSW_debugOut(1, "PbapRouter::%s() [%s] flags[%s]", __func__, toString(side),
                         flags.toString().c_str());
            m_paramsRxFlags = flags;
            m_serverParams = PbapServerPbParams{};
            m_serverParams.flags = PBAP_SERVER_PARAM_PHONEBOOK_SIZE;
            m_serverParams.newMissedCalls = flags.newMissedCalls;
            m_serverParams.phonebookSize = flags.pbkSize;
            // Privacy may have been switched on since the pull began, and the sizes alone would
            // still tell the head unit something.
            if (m_privacyMode) {
                OSW_debugOut(
                    1, "PbapRouter::%s() privacy enabled - force phonebookSize and newMissedCalls value as 0",
                    __func__);
                m_serverParams.newMissedCalls = 0;
                m_serverParams.phonebookSize = 0;
            }
            const BtStatus s = PBAP_ServerSetPbParams(&m_server, &m_serverParams);
            OSW_debugOut(1, "PbapRouter::%s() [%s] PBAP_ServerSetPbParams [%s], request.maxListCount[%d]",
                         __func__, toString(side), bt::btStatusToString(s), m_server.requestMaxListCount);
            break;
        }
        default:
            break;
    }
}
