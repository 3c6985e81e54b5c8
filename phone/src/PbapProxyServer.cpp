/*
 * Runs the phonebook client against the kit's PBAP API and turns the kit's callbacks into answers
 * and broadcasts. A request fills a zeroed parameter struct, calls the kit and answers at once
 * with the call's status, while the outcome arrives later through onPbapEvent(). That handler runs
 * on the kit's thread, copies what it needs out of the callback block and posts the rest to m_io,
 * where the pending folder change and the running pull are tracked. setPhonebook() is the
 * exception: its completion is stored and answered when the kit reports the end or the link drops.
 * activate() has to come before any request, and deactivate() waits for the link to go down before
 * it deregisters.
 */
#include "phone/src/PbapProxyServer.h"

#include <algorithm>

#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "hf/pbap/PbapEvent.h"
#include "phone/src/BtAdapter.h"
#include "util/TextConversion.h"

namespace {

using tarn::armi::ErrorCode;
using Status = util::Status;

// Event group type shared by deactivate() and onPbapEvent(); both must use the same value or the
// wait never matches the signal.
constexpr uint8_t kKitEventType = 0;
// Upper limit on how long deactivate() blocks when the kit leaves the disconnect pending.
constexpr uint16_t kDisconnectWaitMs = 5000;
constexpr uint8_t kTransportBluetooth = 4;
// Serves both as the operation code and as the key in m_pendingOpers, so the map holds at most one
// folder change.
constexpr unsigned kSetPhonebookOper = PBAPOP_SET_PHONEBOOK;
// Put into a SetPhonebookResult that no complete or aborted event of the kit stands behind: busy,
// refused at the call, or link lost.
constexpr auto kNoEvent = static_cast<pbap::EventId>(255);

const char* status(unsigned long s) {
    return bt::btStatusToString(s);
}

// A name for the kit, converted into OBEX Unicode; lives as long as the object.
class KitName {
public:
    // The buffer size goes along as the limit for the conversion. Keep the object as a named local
    // across the kit call, because the parameter struct holds only a pointer into it.
    explicit KitName(const std::string& text) : m_empty(text.empty()) {
        util::utf8ToGoepUniType(m_units.data(), m_units.size(), text);
    }
    // An empty name becomes a null pointer, not a pointer to an empty string, so the kit sees the
    // field as not given.
    const GoepUniType* get() const { return m_empty ? nullptr : m_units.data(); }

private:
    bool m_empty;
    std::array<GoepUniType, PbapProxyServer::kNameUnits> m_units{};
};

// Decides which complete and aborted events are broadcast as the end of a pull; an operation
// missing here would end without any broadcast.
bool isPull(unsigned oper) {
    return oper == PBAPOP_PULL || oper == PBAPOP_PULL_PHONEBOOK || oper == PBAPOP_PULL_VCARD_LISTING ||
           oper == PBAPOP_PULL_VCARD_ENTRY;
}

// Joins the names for the log, with the blank before or after each one; an empty list gives an
// empty string.
template <class T>
std::string names(const std::vector<T>& values, bool leadingBlank) {
    std::string out;
    for (T v : values) {
        out += leadingBlank ? std::string(" ") + pbap::toString(v) : std::string(pbap::toString(v)) + " ";
    }
    return out;
}

// At most 255 bytes of the search value, cut before a character that would not fit whole.
std::size_t searchValueLength(const std::string& value) {
    constexpr std::size_t kMax = 255;
    if (value.size() <= kMax) {
        return value.size();
    }
    std::size_t length = kMax;
    // value[length] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx)
    // the cut is inside a character, so it moves back. With a three-byte character at bytes 254 to
    // 256, byte 255 is a continuation and byte 254 is not, so the result is 254 and the whole
    // character is dropped. Reading value[255] is in range because the size is above 255 here.
    while (length > 0 && (static_cast<unsigned char>(value[length]) & 0xC0) == 0x80) {
        --length;
    }
    return length;
}

// The copy runs to the end of the mask, so a PropertyMask must not hold more than the 8 bytes of
// the kit's field.
void copyMask(uint8_t (&out)[8], const std::vector<pbap::VcardSelectorBit>& bits) {
    const pbap::PropertyMask mask = pbap::toPropertyMask(bits);
    std::copy(mask.begin(), mask.end(), out);
}

}  // namespace

PbapProxyServer::PbapProxyServer(tarn::armi::Acceptor& acceptor, asio::io_service& io)
    : util::EventEmitter("pbap"),
      PbapServerServiceBase(acceptor),
      SingleInstance("PbapProxyServer"),
      m_io(io) {
    OSW_debugOut(0, "PbapSr::%s() ", "PbapProxyServer");
}

PbapProxyServer::~PbapProxyServer() {
    // m_client starts zeroed, so a null callback means there is no registration to take back.
    if (m_client.callback != nullptr) {
        PBAP_DeregisterClient(&m_client);
    }
}

bool PbapProxyServer::activate() {
    // The registered function is static and carries no object pointer; staticOnPbapEvent() finds
    // the object through get().
    PbapRegistration registration{&PbapProxyServer::staticOnPbapEvent};
    BtStatus s = PBAP_RegisterClientEx(&m_client, &registration);
    OSW_debugOut(2, "PbapSr::%s() PBAP_RegisterClientEx[%s]", __func__, status(s));
    return s == BT_STATUS_SUCCESS;
}

bool PbapProxyServer::deactivate() {
    // Old state is dropped and the event armed before the disconnect is requested. The kit may
    // report the disconnection from its own thread before wait() is reached, and arming afterwards
    // could lose that report.
    m_eventGroup.cancel();
    m_eventGroup.setEvents(false, {{kKitEventType, PBAP_EVENT_TP_DISCONNECTED, false}});
    BtStatus s = PBAP_ClientDisconnect(&m_client);
    OSW_debugOut(2, "PbapSr::%s() PBAP_ClientDisconnect[%s]", __func__, status(s));
    // Only a pending disconnect is waited for; with any other status no event needs to follow. A
    // timeout is logged and deregistration still goes ahead.
    if (s == BT_STATUS_PENDING && !m_eventGroup.wait(kDisconnectWaitMs)) {
        OSW_ERROR("PBAP - disconnection failed");
    }
    m_eventGroup.cancel();
    s = PBAP_DeregisterClient(&m_client);
    OSW_debugOut(2, "PbapSr::%s() PBAP_DeregisterClient[%s]", __func__, status(s));
    // The result is that of the deregistration alone; a failed or timed-out disconnect does not
    // make it false.
    return s == BT_STATUS_SUCCESS;
}

void PbapProxyServer::createServiceLink(const std::string& address, Completion<Status> done) {
    const bt::BtAddress parsed(address);
    // m_target is a member because it is needed after this call: the connection broadcasts and the
    // remote name request take the phone's address from it.
    m_target.type = kTransportBluetooth;
    m_target.addr = parsed.toBdAddr();
    BtStatus s = PBAP_ClientConnect(&m_client, &m_target);
    OSW_debugOut(2, "PbapSr::%s() PBAP_ClientConnect[%s] addr[%s]", __func__, status(s),
                 parsed.toString().c_str());
    // This answers only how the kit took the request. The established link is announced by the
    // Connected broadcast once PBAPOP_CONNECT completes.
    done(bt::toStatus(s), ErrorCode());
}

void PbapProxyServer::disconnectServiceLink(Completion<Status> done) {
    BtStatus s = PBAP_ClientDisconnect(&m_client);
    OSW_debugOut(2, "PbapSr::%s() PBAP_ClientDisconnect[%s]", __func__, status(s));
    done(bt::toStatus(s), ErrorCode());
}

void PbapProxyServer::getProfileFeatures(Completion<FeaturesResult> done) {
    // Without a link the caller gets noConnection with version 0 and empty lists, even though the
    // members still hold the values of the previous connection.
    FeaturesResult result{Status::noConnection, 0, {}, {}};
    if (m_transportConnected) {
        result = FeaturesResult{Status::success, m_version, m_repositories, m_features};
    }
    OSW_debugOut(2, "PbapSr::%s() [%s]", __func__, util::toString(std::get<0>(result)));
    done(result, ErrorCode());
}

void PbapProxyServer::setPhonebook(const SetPhonebookArgs& args, Completion<SetPhonebookResult> done) {
    const auto& [folder, flags, reset] = args;
    if (m_pendingOpers.count(kSetPhonebookOper) != 0) {
        // One folder change at a time; another client's call does not wait for it.
        done(SetPhonebookResult{Status::busy, kNoEvent, pbap::OperId::setPhonebook}, ErrorCode());
        return;
    }
    const KitName name(folder);
    PbapSetPbParms parms{};
    // The name object lives to the end of the method, so the pointer stays valid throughout
    // PBAP_SetPhonebook().
    parms.folderName = name.get();
    for (auto f : flags) {
        // The flags are OR-ed into one byte, so their order and duplicates do not matter and an
        // empty list gives 0.
        parms.flags = static_cast<uint8_t>(parms.flags | static_cast<uint8_t>(f));
    }
    parms.reset = reset;
    auto oper = std::make_shared<PbapOper>();
    oper->operation = kSetPhonebookOper;
    // The completion is moved into the entry, so from here on done must not be called; every
    // answer goes through answerSetPhonebook(). The ClosureResult base lets PbapOper hold it
    // without knowing its type.
    oper->result = std::make_unique<ClosureResultType<Completion<SetPhonebookResult>>>(std::move(done));
    m_pendingOpers.emplace(kSetPhonebookOper, oper);
    BtStatus s = PBAP_SetPhonebook(&m_client, &parms);
    OSW_debugOut(2, "PbapSr::%s() PBAP_SetPhonebook[%s] folder[%s] flags[%s] reset[%d]", __func__, status(s),
                 folder.c_str(), names(flags, false).c_str(), reset);
    // Any status but pending means no event will settle this call, so it is answered now, which
    // also removes the entry and lets the next folder change in.
    if (s != BT_STATUS_PENDING) {
        answerSetPhonebook({bt::toStatus(s), kNoEvent, pbap::OperId::setPhonebook});
    }
}

void PbapProxyServer::answerSetPhonebook(const SetPhonebookResult& result) {
    auto it = m_pendingOpers.find(kSetPhonebookOper);
    // Nothing pending is a normal case: a lost link calls this whether or not a folder change was
    // running, and an entry already answered is not answered twice.
    if (it == m_pendingOpers.end()) {
        return;
    }
    // The copied shared_ptr keeps the closure alive after the erase. Erasing first means that a
    // completion which calls setPhonebook() again finds the slot free instead of getting busy.
    const auto oper = it->second;
    m_pendingOpers.erase(it);
    auto* cl = dynamic_cast<ClosureResultType<Completion<SetPhonebookResult>>*>(oper->result.get());
    OSW_ASSERT(cl);
    cl->closure(result, ErrorCode());
}

void PbapProxyServer::pullPhonebook(const pbap::PullPbParams& params, Completion<Status> done) {
    const KitName name(params.name);
    PbapPullPbParms parms{};
    parms.objectName = name.get();
    copyMask(parms.filter, params.filter);
    // The kit takes the format as a number: 0 for f21 and 1 for every other value.
    parms.format = params.format == pbap::VcardFormat::f21 ? 0 : 1;
    parms.maxListCount = params.max;
    parms.listStartOffset = params.offset;
    parms.resetMissedCalls = params.reset_mc;
    copyMask(parms.vcardSelector, params.v_select);
    parms.vcardSelectorOp = params.v_selct_op != pbap::VcardSelectorOper::sOr ? 1 : 0;
    BtStatus s = PBAP_PullPhonebook(&m_client, &parms);
    // Noted after the kit call because only then is the status known. An end reported meanwhile on
    // the kit's thread is posted to the event loop, so pullEnded() still runs after this.
    pullStarted(PBAPOP_PULL_PHONEBOOK, s);
    OSW_debugOut(2, "PbapSr::%s() PBAP_PullPhonebook[%s] params[%s]", __func__, status(s),
                 params.toString().c_str());
    done(bt::toStatus(s), ErrorCode());
}

void PbapProxyServer::pullVcardListing(const pbap::PullVcardListingParams& params, Completion<Status> done) {
    const KitName folder(params.folder);
    PbapPullVcardListingParms parms{};
    parms.folderName = folder.get();
    const auto attribute = static_cast<uint8_t>(params.search_attr);
    // Only 1 and 2 are passed on as they are; any other attribute, for example 3, is sent as 0.
    parms.searchAttrib = attribute == 1 || attribute == 2 ? attribute : 0;
    // For an empty search value the pointer stays null and the length 0 from the zeroed struct.
    // Otherwise the pointer refers to the caller's string, and the cast to one byte loses nothing
    // because searchValueLength() never exceeds 255.
    if (!params.search_val.empty()) {
        parms.searchValue = reinterpret_cast<const uint8_t*>(params.search_val.data());
        parms.searchValueLen = static_cast<uint8_t>(searchValueLength(params.search_val));
    }
    // Sort order as the kit's number: indexed is 0, alpha is 1 and anything else is 2.
    parms.order = params.order == pbap::VcardSortOrder::indexed ? 0
                  : params.order == pbap::VcardSortOrder::alpha ? 1
                                                                : 2;
    parms.maxListCount = params.max;
    parms.listStartOffset = params.offset;
    parms.resetMissedCalls = params.reset_mc;
    copyMask(parms.vcardSelector, params.v_select);
    parms.vcardSelectorOp = params.v_selct_op != pbap::VcardSelectorOper::sOr ? 1 : 0;
    BtStatus s = PBAP_PullVcardListing(&m_client, &parms);
    pullStarted(PBAPOP_PULL_VCARD_LISTING, s);
    OSW_debugOut(2, "PbapSr::%s() PBAP_PullVcardListing[%s] params[%s]", __func__, status(s),
                 params.toString().c_str());
    done(bt::toStatus(s), ErrorCode());
}

void PbapProxyServer::pullVcardEntry(const VcardEntryArgs& args, Completion<Status> done) {
    const auto& [entry, filter, format] = args;
    const KitName name(entry);
    PbapPullVcardEntryParms parms{};
    parms.objectName = name.get();
    copyMask(parms.filter, filter);
    // Same mapping as in pullPhonebook(): f21 is 0, everything else 1.
    parms.format = format == pbap::VcardFormat::f21 ? 0 : 1;
    BtStatus s = PBAP_PullVcardEntry(&m_client, &parms);
    pullStarted(PBAPOP_PULL_VCARD_ENTRY, s);
    OSW_debugOut(2, "PbapSr::%s() PBAP_PullVcardEntry[%s] name[%s] filter[%s] format[%s]", __func__,
                 status(s), entry.c_str(), names(filter, false).c_str(), pbap::toString(format));
    done(bt::toStatus(s), ErrorCode());
}

void PbapProxyServer::continueOper(Completion<Status> done) {
    BtStatus s = PBAP_ClientContinue(&m_client);
    OSW_debugOut(2, "PbapSr::%s() PBAP_ClientContinue[%s]", __func__, status(s));
    done(bt::toStatus(s), ErrorCode());
}

// Neither the running pull nor a pending folder change is touched here. They are settled when the
// kit's aborted event arrives, or when the link is lost.
void PbapProxyServer::abortOper(Completion<Status> done) {
    BtStatus s = PBAP_ClientAbort(&m_client);
    OSW_debugOut(2, "PbapSr::%s() PBAP_ClientAbort[%s]", __func__, status(s));
    done(bt::toStatus(s), ErrorCode());
}

// Readiness is nothing more than the transport flag, here and in isPhonebookReady(). The flag
// follows the transport event while the ready broadcasts follow the end of PBAPOP_CONNECT, so the
// two can differ for a moment.
void PbapProxyServer::areCalllistsReady(Completion<bool> done) {
    done(m_transportConnected, ErrorCode());
}

void PbapProxyServer::isPhonebookReady(Completion<bool> done) {
    done(m_transportConnected, ErrorCode());
}

void PbapProxyServer::onConnected(tarn::armi::Transport&) {}

void PbapProxyServer::onConnectionError(tarn::armi::Transport&, const ErrorCode& ec) {
    OSW_debugOut(0, "PbapSr::%s() armi connection error: %s", __func__, ec.message().c_str());
}

void PbapProxyServer::onAcceptError(const ErrorCode& ec) {
    OSW_debugOut(0, "PbapSr::%s() armi accept error: %s", __func__, ec.message().c_str());
}

// Entry point on the kit's thread. The single instance has to exist for as long as the client is
// registered.
void PbapProxyServer::staticOnPbapEvent(PbapClientCallbackParms* parms) {
    get().onPbapEvent(parms);
}

// The id comes as a plain int and is cast back to the event enum, so pass only
// bt::ConnectionEvents values.
void PbapProxyServer::broadcastConnection(int id) {
    broadcastEvent(bt::makeConnectionEvent(static_cast<bt::ConnectionEvents::EventId>(id),
                                           bt::BtAddress(m_target.addr), 0, 0, bt::BtProfile::PBAP,
                                           bt::RemoteDeviceType::mobile));
}

void PbapProxyServer::broadcastOper(pbap::PbapEvents::EventId id, pbap::OperId oper) {
    pbap::PbapEvent event(id);
    event.getParcels().add<pbap::OperId>("oper") = oper;
    broadcastEvent(event);
}

void PbapProxyServer::pullStarted(unsigned oper, BtStatus status) {
    // A pull the kit did not leave pending gets no later end event, so it must not be remembered:
    // losing the link would then broadcast an abort for a pull that never ran.
    if (status == BT_STATUS_PENDING) {
        m_runningPull = oper;
    }
}

void PbapProxyServer::pullEnded(pbap::PbapEvents::EventId id, unsigned oper) {
    // Cleared before the broadcast, so a later loss of the link does not report the same pull
    // again.
    m_runningPull = 0;
    broadcastOper(id, pbap::toOperId(static_cast<uint8_t>(oper)));
}

void PbapProxyServer::onTransportConnected(uint16_t version, uint8_t repositories, uint32_t features) {
    m_version = version;
    m_repositories = pbap::toPhonebooks(repositories);
    // Only the low ten bits are turned into features, so 0x7FF is read as 0x3FF; the log line
    // below still shows the full value.
    m_features = pbap::toSuppFeatures(features & 0x3FF);
    // Raised after the three values are filled, because getProfileFeatures() hands them out once
    // it sees the flag.
    m_transportConnected = true;
    OSW_debugOut(2, "PbapSr::%s() version[0x%x] honebooks[0x%x][%s] features[0x%x][%s]", __func__, version,
                 repositories, names(m_repositories, true).c_str(), features,
                 names(m_features, true).c_str());
}

// Runs on the kit's thread. Which member of parms->u may be read depends on the event, and
// anything a posted lambda needs is copied out first, since the lambda runs after the callback may
// have returned. The lambdas capture this, so the object has to outlive them.
void PbapProxyServer::onPbapEvent(PbapClientCallbackParms* parms) {
    OSW_ASSERT(parms);
    const unsigned oper = parms->oper;
    OSW_debugOut(2, "PbapSr::%s() event[%d][%s] operation[%d][%s]", __func__, parms->event,
                 pbap::eventToStr(parms->event), oper, pbap::operToStr(oper));
    switch (parms->event) {
        case PBAP_EVENT_TP_CONNECTED: {
            const auto version = parms->u.connect.profileVersion;
            const auto repositories = parms->u.connect.suppRepositories;
            const auto features = parms->u.connect.suppFeatures;
            m_io.post([this, version, repositories, features] {
                onTransportConnected(version, repositories, features);
            });
            break;
        }
        case PBAP_EVENT_TP_DISCONNECTED:
            OSW_debugOut(2, "PbapSr::%s() disc_reason[%d]", __func__, parms->u.discReason);
            m_transportConnected = false;
            // Signalled directly and not from the posted part: if deactivate() is waiting on the
            // event loop, a posted signal could not run until the wait had timed out.
            m_eventGroup.considerEvent({kKitEventType, PBAP_EVENT_TP_DISCONNECTED, true});
            m_io.post([this] {
                // A folder change the phone will never finish is answered now.
                answerSetPhonebook({Status::busy, kNoEvent, pbap::OperId::setPhonebook});
                // So is a pull the kit ended without a word.
                if (m_runningPull != 0) {
                    // The method name is spelled out because __func__ inside a lambda names the
                    // lambda's call operator.
                    OSW_debugOut(0, "PbapSr::%s() link lost - operation[%s] aborted", "onPbapEvent",
                                 pbap::operToStr(m_runningPull));
                    // The operation is passed by value, so pullEnded() can zero m_runningPull and
                    // still name the pull in its broadcast.
                    pullEnded(pbap::PbapEvents::aborted, m_runningPull);
                }
                // Comes last, so clients see their own operation end before they learn that the
                // link is gone.
                broadcastConnection(bt::ConnectionEvents::Disconnected);
            });
            break;
        case PBAP_EVENT_COMPLETE:
            if (oper == PBAPOP_CONNECT) {
                // Asks for the phone's name once the profile connection stands; the return value
                // is not used here.
                ph::BtAdapter::get().getRemoteName(bt::BtAddress(m_target.addr));
                m_io.post([this] {
                    OSW_debugOut(0, "PbapSr::%s() PBAPOP_CONNECT: addr[%s]", "onPbapEvent",
                                 bt::BtAddress(m_target.addr).toString().c_str());
                    broadcastConnection(bt::ConnectionEvents::Connected);
                    // Sent after Connected, so a listener knows of the link before it is told that
                    // call lists and phonebook are ready.
                    for (auto id : {pbap::PbapEvents::calllistReady, pbap::PbapEvents::phonebookReady}) {
                        pbap::PbapEvent ready(id);
                        ready.getParcels().add<bool>("ready") = true;
                        broadcastEvent(ready);
                    }
                });
            } else if (oper == PBAPOP_SET_PHONEBOOK) {
                // A folder change is answered through its stored completion, whereas the end of a
                // pull is broadcast to all listeners.
                m_io.post([this] {
                    answerSetPhonebook(
                        {Status::success, pbap::EventId::complete, pbap::OperId::setPhonebook});
                });
            } else if (isPull(oper)) {
                m_io.post([this, oper] { pullEnded(pbap::PbapEvents::complete, oper); });
            }
            break;
        case PBAP_EVENT_ABORTED:
            // The reason is only logged; the answer and the broadcast below carry no abort code.
            if (oper == PBAPOP_SET_PHONEBOOK || isPull(oper)) {
                OSW_debugOut(0, "PbapSr::%s() abort_reason[%d][%s]", __func__, parms->u.abortReason,
                             pbap::respCodeToStr(parms->u.abortReason));
            }
            if (oper == PBAPOP_SET_PHONEBOOK) {
                m_io.post([this] {
                    // An abort by the kit gives failed with the aborted event, which lets the
                    // caller tell it from a lost link, answered as busy with kNoEvent.
                    answerSetPhonebook({Status::failed, pbap::EventId::aborted, pbap::OperId::setPhonebook});
                });
            } else if (isPull(oper)) {
                m_io.post([this, oper] { pullEnded(pbap::PbapEvents::aborted, oper); });
            }
            break;
        case PBAP_EVENT_CONTINUE:
            m_io.post([this] { broadcastEvent(pbap::PbapEvent(pbap::PbapEvents::continueEv)); });
            break;
        case PBAP_EVENT_PARAMS_RX: {
            // The presence mask tells which fields the phone sent. A field may be read only when
            // its bit is set, which is why both counters start at 0.
            const auto& rx = parms->u.paramsRx;
            pbap::ParamsRxFlags flags;
            flags.newMissedCalls = 0;
            flags.pbkSize = 0;
            for (unsigned i = 0; i <= 16; ++i) {
                const unsigned bit = 1u << i;
                const pbap::ParamsRxFlag flag = pbap::toParamsRxFlag(static_cast<uint8_t>(bit & 0xFF));
                // A flag is listed only when its bit is set and the conversion gives a nonzero
                // flag; the list follows rising bit order.
                if ((rx.presence & bit) != 0 && static_cast<unsigned>(flag) != 0) {
                    flags.flags.push_back(flag);
                }
            }
            if (rx.presence & PBAP_PARAM_NEW_MISSED_CALLS) {
                flags.newMissedCalls = rx.newMissedCalls;
            }
            if (rx.presence & PBAP_PARAM_PHONEBOOK_SIZE) {
                flags.pbkSize = rx.phonebookSize;
            }
            // This copy and the two after it take the kit's whole array, so each destination must
            // be at least as long as its source.
            if (rx.presence & PBAP_PARAM_DATABASE_ID) {
                std::copy(std::begin(rx.databaseId), std::end(rx.databaseId), flags.dbIdentifier.begin());
            }
            if (rx.presence & PBAP_PARAM_PRIMARY_VERSION) {
                std::copy(std::begin(rx.primaryVersion), std::end(rx.primaryVersion),
                          flags.primaryCounter.begin());
            }
            if (rx.presence & PBAP_PARAM_SECONDARY_VERSION) {
                std::copy(std::begin(rx.secondaryVersion), std::end(rx.secondaryVersion),
                          flags.secondaryCounter.begin());
            }
            m_io.post([this, flags] {
                OSW_debugOut(0, "PbapSr::%s() rx flags: %s", "onPbapEvent", flags.toString().c_str());
                pbap::PbapEvent event(pbap::PbapEvents::paramsRxFlags);
                event.getParcels().add<pbap::ParamsRxFlags>("flags") = flags;
                broadcastEvent(event);
            });
            break;
        }
        case PBAP_EVENT_DATA_IND: {
            OSW_debugOut(2, "PbapSr::%s() data[%u bytes]", __func__, parms->rawLen);
            const auto* data = parms->u.dataInd.buffer;
            std::vector<uint8_t> bytes;
            // A null buffer gives an empty vector, and the event is still broadcast. The bytes are
            // copied here because the posted lambda may run after the kit has reused its buffer.
            if (data != nullptr) {
                bytes.assign(data, data + parms->u.dataInd.len);
            }
            // Each indication becomes one event; the pieces of a longer response are not joined
            // here.
            m_io.post([this, bytes] {
                pbap::PbapEvent event(pbap::PbapEvents::data);
                event.getParcels().add<std::string>("name") = "todo";
                event.getParcels().add<std::vector<uint8_t>>("data") = bytes;
                broadcastEvent(event);
            });
            break;
        }
        default:
            break;
    }
}
