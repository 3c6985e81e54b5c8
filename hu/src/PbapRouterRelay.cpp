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
constexpr std::size_t kMaxName = 2100;

std::string nameOf(const GoepUniType* text) {
    std::string out;
    if (text != nullptr) {
        util::goepUniTypeToUtf8(text, kMaxName, out);
    }
    return out;
}

pbap::PropertyMask maskOf(const uint8_t (&bytes)[8]) {
    pbap::PropertyMask mask{};
    std::copy(std::begin(bytes), std::end(bytes), mask.begin());
    return mask;
}

bool isPull(uint32_t oper) {
    return oper == PBAPOP_PULL_PHONEBOOK || oper == PBAPOP_PULL_VCARD_LISTING ||
           oper == PBAPOP_PULL_VCARD_ENTRY;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

void reportIoError(const tarn::armi::ErrorCode& ec) {
    if (ec) {
        std::fprintf(stderr, "i/o error %s\n", ec.message().c_str());
    }
}
}  // namespace

void PbapRouter::serverStaticCallback(PbapServerCallbackParms* parms) {
    OSW_ASSERT(m_instance != nullptr);
    m_instance->serverCallback(parms);
}

// Stack thread.
void PbapRouter::serverCallback(PbapServerCallbackParms* parms) {
    OSW_ASSERT(parms);
    const uint8_t oper = parms->oper;
    OSW_debugOut(1, "PbapRouter::%s() event[%d][%s] operation[%d][%s]", __func__, parms->event,
                 pbap::eventToStr(parms->event), oper, pbap::operToStr(oper));
    switch (parms->event) {
        case PBAP_EVENT_TP_CONNECTED:
            OSW_debugOut(1, "PbapRouter::%s() [sr] transport connection has come up.", __func__);
            post([this] {
                m_currentPath.assign(1, std::string());
                m_setPhonebookQueue.clear();
            });
            break;
        case PBAP_EVENT_TP_DISCONNECTED:
            OSW_debugOut(1, "PbapRouter::%s() [sr] transport Layer disconnected, reason[0x%x][%s]", __func__,
                         parms->u.discReason, pbap::discReason(parms->u.discReason));
            m_eventGroup.considerEvent({4, 2, true});
            post([this] { onHuTransportDown(); });
            break;
        case PBAP_EVENT_COMPLETE:
            post([this, oper] {
                if (oper == m_currentOper) {
                    m_currentOper = 0;
                    OSW_debugOut(1, "PbapRouter::%s() [sr] operation[%s] completed", "serverCallback",
                                 pbap::operToStr(oper));
                }
            });
            break;
        case PBAP_EVENT_ABORTED:
            post([this] { abortTowardSide(); });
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
                post([this, pb] {
                    m_pullPbParams = pb;
                    OSW_debugOut(1, "PbapRouter::%s() [sr] pb params: %s", "serverCallback",
                                 pb.toString().c_str());
                });
            } else if (oper == PBAPOP_PULL_VCARD_LISTING) {
                pbap::PullVcardListingParams l;
                l.folder = nameOf(p.name);
                l.search_attr = pbap::toVcardSearchAttribute(p.searchAttrib);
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
            parms->u.ownParams = 1;
            break;
        case PBAP_EVENT_OBJECT_LENGTH_REQ:
            parms->u.objectLength = 0xFFFFFFFFu;
            break;
        case PBAP_EVENT_DATA_REQ:
            onDataRequest(parms);
            break;
        case PBAP_EVENT_SDP_INFO:
            if (parms->u.profileVersion != 0) {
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
    req.len = static_cast<uint16_t>(m_buffer.read(req.buffer, req.len, more));
    req.more = more ? 1 : 0;
    OSW_debugOut(1, "PbapRouter::%s() [sr] provide data req: buff len[%d], more[%d]", "serverCallback",
                 req.len, req.more);
}

void PbapRouter::onStart(uint8_t oper) {
    if (oper == PBAPOP_CONNECT || oper == PBAPOP_DISCONNECT) {
        return;
    }
    m_currentOper = oper;
    m_pullPbParams.clear();
    m_listingParams.clear();
    std::get<0>(m_entryParams).clear();
    std::get<1>(m_entryParams).clear();
    std::get<2>(m_entryParams) = static_cast<pbap::VcardFormat>(0);
    m_pullStarted = false;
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
    if (m_connMode != util::ConnectionMode::phoneAndNad) {
        m_setPhonebookQueue.push_back(step);
        return;
    }
    // A backup step carries no name; only a reset or a named-less forward step goes to the root.
    if (reset || (name.empty() && !backup)) {
        m_currentPath.assign(1, std::string());
    }
    if (backup) {
        if (m_currentPath.size() > 1) {
            m_currentPath.pop_back();
        }
    } else if (!name.empty()) {
        m_currentPath.push_back(name);
    }
    OSW_debugOut(1, "PbapRouter::%s() [sr] current path[%s]", __func__,
                 pathVectorToString(m_currentPath).c_str());
}

void PbapRouter::refuse() {
    PBAP_ServerAbort(&m_server, kServiceUnavailable);
    PBAP_ServerContinue(&m_server);
}

bool PbapRouter::triggerApplies() const {
    return m_connectionByTriggerAllowed && m_phProxy.m_state == util::ConnectionState::disconnected &&
           (m_connMode == util::ConnectionMode::phoneAndNad ||
            (isPhoneProxyActive() && m_connMode == util::ConnectionMode::phone));
}

void PbapRouter::onContinue(uint8_t oper) {
    if (oper > 2) {
        m_currentOper = oper;
        OSW_debugOut(1, "PbapRouter::%s() [sr] operation actualized[%s]", __func__, pbap::operToStr(oper));
    }
    if (!isPull(oper)) {
        PBAP_ServerContinue(&m_server);
        return;
    }
    if (m_state != 5) {
        OSW_debugOut(
            1,
            "PbapRouter::%s() [sr] state[%d], curr_oper[%d] - router not ready or previous operation in "
            "progress",
            __func__, m_state, m_currentOper);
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
    if (m_pullStarted) {
        m_buffer.feed();
        if (mayServerContinue()) {
            OSW_debugOut(1, "PbapRouter::%s() [sr] server continue", __func__);
            m_serverWaiting = false;
            PBAP_ServerContinue(&m_server);
        } else {
            OSW_debugOut(1, "PbapRouter::%s() [sr] server waiting for continue", __func__);
            m_serverWaiting = true;
        }
        checkProxyContinue();
        return;
    }
    if (m_connMode == util::ConnectionMode::phoneAndNad) {
        m_mergedList = whichMergedCallListRequested();
        m_setPhonebookQueue.clear();
        if (m_mergedList == none) {
            m_setPhonebookQueue.emplace_back(std::string(),
                                             std::vector<pbap::SetPbFlag>{pbap::SetPbFlag::dontCreate}, true);
            for (const auto& element : m_currentPath) {
                if (!element.empty()) {
                    m_setPhonebookQueue.emplace_back(
                        element, std::vector<pbap::SetPbFlag>{pbap::SetPbFlag::dontCreate}, false);
                }
            }
        }
    } else {
        m_mergedList = none;
    }
    if (triggerApplies()) {
        connectingByTrigger();
        checkProxyContinue();
        return;
    }
    if (!m_setPhonebookQueue.empty()) {
        setPhonebookOnProxyServer();
        checkProxyContinue();
        return;
    }
    if (m_privacyMode) {
        if (m_pullPbParams.max == 0) {
            setPbParams(0, 0);
        }
        // Nothing of a side reaches the head unit: the object is empty.
        m_buffer.reset();
        m_buffer.setCompleted(true);
        OSW_debugOut(1, "PbapRouter::%s() Privacy mode -> [sr] server continue", __func__);
        PBAP_ServerContinue(&m_server);
        checkProxyContinue();
        return;
    }
    if (m_mergedList == none) {
        startPullingOnProxyServer();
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
    if (m_pullPbParams.max == 0) {
        setPbParams(0, m_currentListSize != nullptr ? *m_currentListSize : 0);
    }
    OSW_debugOut(1, "PbapRouter::%s() [sr] server continue", __func__);
    PBAP_ServerContinue(&m_server);
    checkProxyContinue();
}

void PbapRouter::setPbParams(uint8_t missed, uint16_t size) {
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

std::string PbapRouter::pathVectorToString(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& e : path) {
        if (!e.empty()) {
            out += (out.empty() ? "" : "/") + e;
        }
    }
    return out;
}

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
    static const char* const names[] = {"none", "ich", "och", "mch", "cch"};
    OSW_debugOut(1, "PbapRouter::%s() oper[%d],path[%s],id[%s]", __func__, m_currentOper, path.c_str(),
                 names[id]);
    return id;
}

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

PbapRouter::ProfileProxyService PbapRouter::currentSide() const {
    if (m_connMode == util::ConnectionMode::phoneAndNad) {
        const int side = proxyForPhoneAndNad();
        if (side < 0) {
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
    if (m_setPhonebookQueue.empty()) {
        OSW_debugOut(1, "PbapRouter::%s() [sr] pending[%d]", __func__, 0);
        return 0;
    }
    const SetPbStep step = m_setPhonebookQueue.front();
    m_setPhonebookQueue.pop_front();
    std::string flagText;
    for (auto f : std::get<1>(step)) {
        flagText += std::string(pbap::toString(f)) + " ";
    }
    OSW_debugOut(1, "PbapRouter::%s() [sr] setPhonebook: name[%s],flags[%s],reset[%d]", __func__,
                 std::get<0>(step).c_str(), flagText.c_str(), std::get<2>(step));
    proxy().setPhonebook(step, [this](const PbapServerInterface::SetPhonebookResult& r, const ErrorCode& ec) {
        if (ioFailed("PbapRouter", "setPhonebookOnProxyServer", ec)) {
            return;
        }
        OSW_debugOut(1, "PbapRouter::%s() [sr] setPhonebook[%s],event[%s],operation[%s]",
                     "setPhonebookOnProxyServer", util::toString(std::get<0>(r)),
                     pbap::toString(std::get<1>(r)), pbap::toString(std::get<2>(r)));
        if (setPhonebookOnProxyServer() == 0) {
            startPullingOnProxyServer();
        }
    });
    OSW_debugOut(1, "PbapRouter::%s() [sr] pending[%d]", __func__, 1);
    return 1;
}

void PbapRouter::startPullingOnProxyServer() {
    m_pullStarted = true;
    m_huOperEnded = false;
    m_paramsRxFlags.clear();
    m_buffer.reset();
    m_serverWaiting = true;
    m_proxyWaiting = false;
    if (whichMergedCallListRequested() == none && !m_phonebookReady) {
        OSW_debugOut(1, "PbapRouter::%s() [sr] pullPhonebook requested but phonebook not ready yet - abort",
                     __func__);
        m_serverWaiting = false;
        refuse();
        OSW_debugOut(1, "PbapRouter::%s() [sr] servers waiting for continue", __func__);
        return;
    }
    auto answer = [this](const char* name) {
        return [this, name](const util::Status& s, const ErrorCode& ec) {
            if (ioFailed("PbapRouter", "startPullingOnProxyServer", ec)) {
                return;
            }
            OSW_debugOut(1, "PbapRouter::%s() [sr] %s[%s]", "startPullingOnProxyServer", name,
                         util::toString(s));
            if (s != util::Status::pending) {
                OSW_debugOut(1, "PbapRouter::%s() [sr] abort", "startPullingOnProxyServer");
                m_serverWaiting = false;
                refuse();
            }
        };
    };
    switch (m_currentOper) {
        case PBAPOP_PULL_PHONEBOOK:
            OSW_debugOut(1, "PbapRouter::%s() [sr] pullPhonebook", __func__);
            proxy().pullPhonebook(m_pullPbParams, answer("pullPhonebook"));
            break;
        case PBAPOP_PULL_VCARD_LISTING:
            proxy().pullVcardListing(m_listingParams, answer("pullVcardListing"));
            break;
        case PBAPOP_PULL_VCARD_ENTRY:
            proxy().pullVcardEntry(m_entryParams, answer("pullVcardEntry"));
            break;
        default:
            OSW_ASSERT(("unsupported operation") == 0);
    }
    OSW_debugOut(1, "PbapRouter::%s() [sr] servers waiting for continue", __func__);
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
    abortTowardSide();
}

bool PbapRouter::mayProxyContinue() const {
    return m_buffer.free() >= kProxyContinueFree && m_buffer.staged() == 0;
}

bool PbapRouter::mayServerContinue() const {
    return m_buffer.size() > kServerContinueFill || m_buffer.completed();
}

void PbapRouter::checkProxyContinue() {
    m_buffer.feed();
    if (!m_proxyWaiting || !mayProxyContinue()) {
        return;
    }
    m_proxyWaiting = false;
    OSW_debugOut(1, "PbapRouter::%s() [sr] proxy continue", __func__);
    proxyContinue(currentSide());
}

// The proxy holds one call of a method: a continue still awaiting its reply is not sent again.
void PbapRouter::proxyContinue(ProfileProxyService side) {
    if (proxy(side).isCallClosurePending("continueOper")) {
        OSW_debugOut(1, "PbapRouter::%s() continueOper in progress, ignore this operation", __func__);
        return;
    }
    proxy(side).continueOper([](const util::Status& s, const ErrorCode& ec) {
        OSW_debugOut(1, "PbapRouter::%s() [sr] proxy continueOper[%s]", "proxyContinue", util::toString(s));
        reportIoError(ec);
    });
}

void PbapRouter::serverRelease(ProfileProxyService side) {
    if (m_serverWaiting && mayServerContinue()) {
        OSW_debugOut(1, "PbapRouter::%s() [%s] server continue", __func__, toString(side));
        m_serverWaiting = false;
        PBAP_ServerContinue(&m_server);
    }
}

void PbapRouter::abortTowardSide() {
    OSW_debugOut(1, "PbapRouter::%s() [sr] proxy abort", __func__);
    if (m_connMode == util::ConnectionMode::phoneAndNad && proxyForPhoneAndNad() < 0) {
        return;
    }
    const ProfileProxyService side = currentSide();
    if (m_abortPending || !instance(side).m_proxy) {
        return;
    }
    m_abortPending = true;
    proxy(side).abortOper([this](const util::Status& s, const ErrorCode& ec) {
        OSW_debugOut(1, "PbapRouter::%s() [sr] abortOper[%s]", "abortTowardSide", util::toString(s));
        m_abortPending = false;
        reportIoError(ec);
    });
}

// The head unit's operation ends with Service Unavailable, once: the object ends here and the kit
// goes on to the abort instead of asking for more.
void PbapRouter::endHuOperation() {
    if (m_huOperEnded) {
        return;
    }
    m_huOperEnded = true;
    PBAP_ServerAbort(&m_server, kServiceUnavailable);
    m_buffer.setCompleted(true);
    if (m_serverWaiting) {
        OSW_debugOut(1, "PbapRouter::%s() [sr] server continue", __func__);
        m_serverWaiting = false;
        PBAP_ServerContinue(&m_server);
    }
}

// A pull of the head unit that the side still has to deliver.
bool PbapRouter::relayingOn(ProfileProxyService side) const {
    return isPull(m_currentOper) && m_pullStarted && m_mergedList == none && !m_huOperEnded &&
           !m_buffer.completed() && currentSide() == side;
}

// The head unit's transport is gone: the side's operation is aborted and the relay forgets it.
void PbapRouter::onHuTransportDown() {
    if (relayingOn(currentSide())) {
        OSW_debugOut(1, "PbapRouter::%s() [sr] operation[%s] cut - proxy abort", __func__,
                     pbap::operToStr(static_cast<uint8_t>(m_currentOper)));
        abortTowardSide();
    }
    m_currentOper = 0;
    m_pullStarted = false;
    m_huOperEnded = true;
    m_serverWaiting = false;
    m_proxyWaiting = false;
    m_setPhonebookQueue.clear();
    m_buffer.reset();
}

void PbapRouter::armDisconnectTimer() {
    if (!m_disconnectTimer) {
        m_disconnectTimer = std::make_unique<tarn::armi::net::steady_timer>(m_ioService);
    }
    m_disconnectTimer->cancel();
    m_disconnectTimer->expires_after(util::scaled(std::chrono::milliseconds(200)));
    m_disconnectTimer->async_wait([this, alive = std::weak_ptr<int>(m_alive)](const ErrorCode& ec) {
        if (ec || alive.expired() || !m_phProxy.m_proxy) {
            return;  // cancelled: a later arming or the router's end
        }
        m_phProxy.m_proxy->disconnectServiceLink([this](const util::Status& s, const ErrorCode& e) {
            if (ioFailed("PbapRouter", "armDisconnectTimer", e)) {
                return;
            }
            OSW_debugOut(1, "PbapRouter::%s() disconnectServiceLinkDelay[ph][%s] addr[%s]",
                         "armDisconnectTimer", util::toString(s), m_address.toString().c_str());
        });
    });
}

// Gateway events ----------------------------------------------------------------------------------

void PbapRouter::onServiceEvent(ProfileProxyService side, const util::Event& event) {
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
    if (id == E::calllistReady || id == E::phonebookReady) {
        PbapProxyInstance& s = instance(side);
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
    const bool merging = m_connMode == util::ConnectionMode::phoneAndNad && m_state == 3 &&
                         (m_nadCallListData || m_phCallListData);
    if (merging) {
        PbapProxyInstance& s = instance(side);
        switch (id) {
            case E::data:
                onMergeData(side, parcels.get<std::vector<uint8_t>>("data"));
                break;
            case E::continueEv: {
                // A side whose text is full has been asked to abort.
                const auto& text = side == ph ? m_phCallListData : m_nadCallListData;
                if (s.m_pulling && text && text->size() < kBufferSize) {
                    proxyContinue(side);
                }
                break;
            }
            case E::complete:
            case E::aborted:
                // Events of a pull the merge no longer waits for change nothing.
                if (s.m_pulling) {
                    s.m_pulling = false;
                    processCallListResult();
                }
                break;
            default:
                break;
        }
        return;
    }
    if (!m_pullStarted && (id == E::data || id == E::continueEv || id == E::complete)) {
        // What a side still sends of an operation the head unit no longer runs.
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
            if (!mayProxyContinue()) {
                OSW_debugOut(1, "PbapRouter::%s() [%s] waiting for continue", __func__, toString(side));
                m_proxyWaiting = true;
            } else {
                m_proxyWaiting = false;
                OSW_debugOut(1, "PbapRouter::%s() [%s] continue", __func__, toString(side));
                proxyContinue(side);
            }
            serverRelease(side);
            break;
        case E::complete:
            m_buffer.setCompleted(true);
            OSW_debugOut(1, "PbapRouter::%s() [%s] complete: data size[%d]", __func__, toString(side),
                         m_dataSize);
            serverRelease(side);
            break;
        case E::aborted:
            OSW_debugOut(1, "PbapRouter::%s() [%s] server abort", __func__, toString(side));
            endHuOperation();
            if (side == ph && m_phProxy.m_state == util::ConnectionState::disconnected) {
                armDisconnectTimer();
            }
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
