// The message router's relay of the head unit's operations and its flow control.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "hu/src/MapRouter.h"
#include "util/TextConversion.h"

namespace {
// Bound handed to the name conversion in nameOf. m_msgHandle in the header is created with the
// same number of elements for the opposite direction, when a side's handle text is converted for
// the kit.
constexpr std::size_t kMaxName = 2100;
// The MasInstanceInfoRx branch cuts the side's text to this many bytes before it copies it into
// the kit's parameter struct, so a 250-byte text arrives there as its first 199 bytes.
constexpr std::size_t kMaxInstanceInfo = 199;

// A null name gives an empty string. Callers rely on that: an empty message handle, for example,
// means that none has been received yet.
std::string nameOf(const GoepUniType* text) {
    std::string out;
    if (text != nullptr) {
        util::goepUniTypeToUtf8(text, kMaxName, out);
    }
    return out;
}

// A filter text of the head unit: at most 127 bytes, then the terminator.
void copyFilter(map::TextField& field, const char* text, uint16_t length) {
    // Clearing the whole field first is what terminates the text, because the copy leaves at least
    // the last byte alone. A 15-byte period is followed by zeros, a 200-byte one is cut to 127
    // bytes, and a null text or zero length leaves the field all zero.
    field.fill('\0');
    const std::size_t n = text == nullptr ? 0 : std::min<std::size_t>(length, field.size() - 1);
    if (n > 0) {
        std::memcpy(field.data(), text, n);
    }
}

// Splits a bit mask into a list of flags, lowest bit first, looking only at the first `bits` bits.
// Mask 0x05 with 8 bits calls convert(1) and convert(4). A bit that convert maps to the zero flag
// is left out, so unknown bits do not reach the side.
template <class Flag, class Convert>
std::vector<Flag> bitsOf(uint32_t mask, unsigned bits, Convert convert) {
    std::vector<Flag> out;
    for (unsigned b = 0; b < bits; ++b) {
        if ((mask & (1u << b)) != 0) {
            const Flag f = convert(1u << b);
            if (static_cast<uint32_t>(f) != 0) {
                out.push_back(f);
            }
        }
    }
    return out;
}

// Operations that need an answer from the phone or modem service. The others, connect and set
// folder among them, are continued locally. Set-folder steps are queued instead, and go to the
// side ahead of the next relayed operation.
bool isRelayed(uint8_t oper) {
    switch (oper) {
        case MAPOP_PULL_MESSAGE:
        case MAPOP_PULL_FOLDER_LISTING:
        case MAPOP_PULL_MESSAGE_LISTING:
        case MAPOP_UPDATE_INBOX:
        case MAPOP_PUSH_MESSAGE:
        case MAPOP_SET_REGISTRATION:
        case MAPOP_SET_MESSAGE_STATUS:
        case MAPOP_GET_MAS_INSTANCE:
            return true;
        default:
            return false;
    }
}

// Relayed operations that must wait for router state 4. Registration and the instance query are
// exempt, so they may pass before the sides report ready, though relayStep still wants a usable
// side for them.
bool needsReady(uint8_t oper) {
    return oper != MAPOP_SET_REGISTRATION && oper != MAPOP_GET_MAS_INSTANCE && isRelayed(oper);
}

}  // namespace

// The kit calls a plain function without an object, so the router is found through m_instance. It
// has to be set before a server can report events and stay set for as long as one can.
void MapRouter::serverStaticCallback(MapServerCallbackParms* parms) {
    OSW_ASSERT(m_instance != nullptr);
    m_instance->serverCallback(parms);
}

// Stack thread.
void MapRouter::serverCallback(MapServerCallbackParms* parms) {
    OSW_ASSERT(parms);
    // Operation state belongs to the event loop, so the cases below copy what they need out of
    // parms and post a task. Those tasks capture copies and not parms itself, since they run after
    // this callback may have returned. Only the push count, the handle flag and the relay buffer's
    // read are handled directly on this thread.
    const uint8_t oper = parms->oper;
    // An event without a server counts as instance 0, here and in the other handlers.
    const uint8_t inst = parms->server != nullptr ? parms->server->masInstanceId : 0;
    OSW_debugOut(1, "MapRouter::%s() event[%d][%s] operation[%d][%s]", __func__, parms->event,
                 map::eventToStr(parms->event), oper, map::operToStr(oper));
    switch (parms->event) {
        case MAP_EVENT_TP_CONNECTED:
            OSW_debugOut(1, "MapRouter::%s() MAP Transport Connection has come up.", __func__);
            // Folder steps still queued were meant for the previous transport session and must not
            // be replayed in the new one.
            post([this] { m_setFolderQueue.clear(); });
            break;
        case MAP_EVENT_TP_DISCONNECTED:
            OSW_debugOut(1, "MapRouter::%s() MAP Transport Layer disconnected, reason[0x%x][%s]", __func__,
                         parms->u.discReason, map::discReason(parms->u.discReason));
            m_eventGroup.considerEvent({4, 2, true});
            post([this, inst] { onHuTransportDown(inst); });
            break;
        case MAP_EVENT_COMPLETE:
            OSW_debugOut(1, "MapRouter::%s() Server: MAS %s operation complete.", __func__,
                         map::operToStr(oper));
            // The operation is compared inside the task because another one may have become
            // current by the time it runs, and that one must not be ended. After a normal end at
            // the side cutAtSide finds nothing to do. If the kit finished first, it cuts what the
            // side still runs.
            post([this, oper] {
                if (m_currentOper == oper) {
                    m_currentOper = 0;
                    m_hu.end();
                    cutAtSide();
                }
            });
            break;
        case MAP_EVENT_ABORTED:
            OSW_debugOut(1, "MapRouter::%s() Server: MAS Abort inst: %d", __func__, inst);
            // Cuts only when the aborted instance belongs to the side that runs the current
            // operation. An abort of one instance thus leaves an operation running at the other
            // side alone.
            post([this, inst] {
                if (!isInstanceOutOfBounds(inst) && m_opSide == getProxyService(inst)) {
                    OSW_debugOut(1, "MapRouter::%s() proxy abort", "serverCallback");
                    m_hu.end();
                    cutAtSide();
                }
            });
            break;
        case MAP_EVENT_CONTINUE:
            onMapEventContinue(parms->server, oper, parms->u.finalPacket != 0);
            break;
        case MAP_EVENT_PARAMS_RX:
            onMapEventParamsRx(parms);
            break;
        case MAP_EVENT_START:
            if (oper == MAPOP_NONE) {
                OSW_debugOut(1, "MapRouter::%s() Server: MAS Receiving an operation", __func__);
            }
            // The push limit counts on this thread, where the pushed bytes arrive.
            m_pushReceived = 0;
            // Cleared on this thread, ahead of the posted start, so that the next length request
            // of a pull can tell whether this operation's handle has already been seen.
            m_haveHandle = false;
            post([this, oper, inst] { onMapEventStart(oper, inst); });
            break;
        case MAP_EVENT_DATA_IND:
            onMapEventDataInd(parms);
            break;
        case MAP_EVENT_DATA_REQ:
            onMapEventDataReq(parms);
            break;
        case MAP_EVENT_PRECOMPLETE:
            // A set-folder request is only recorded here. relayStep sends the queued steps to the
            // side one by one before the next relayed operation, so the head unit does not wait
            // for the side at this point.
            if (oper == MAPOP_SET_FOLDER) {
                SetFolderStep step{
                    nameOf(parms->u.precomplete.name),
                    bitsOf<map::SetFolderFlag>(
                        parms->u.precomplete.flags, 8,
                        [](uint32_t v) { return map::toSetFolderFlag(static_cast<uint8_t>(v)); }),
                    parms->u.precomplete.resetFinal == 1};
                post([this, step] {
                    std::string flags;
                    for (auto f : std::get<1>(step)) {
                        flags += std::string(map::toString(f)) + " ";
                    }
                    OSW_debugOut(1, "MapRouter::%s() name[%s], flags[%s], reset[%d]", "serverCallback",
                                 std::get<0>(step).c_str(), flags.c_str(), std::get<2>(step));
                    m_setFolderQueue.push_back(step);
                });
            } else if (oper == MAPOP_PUSH_MESSAGE) {
                OSW_debugOut(1, "MapRouter::%s() final bit[%d], type[%s]", __func__,
                             parms->u.precomplete.resetFinal,
                             parms->u.precomplete.type != nullptr ? parms->u.precomplete.type : "");
                // The kit gets a pointer into m_msgHandle, not a copy. The MessageHandleRx event
                // writes the side's handle into the same storage, so the vector must not be
                // resized or replaced while a push runs.
                if (parms->u.precomplete.resetFinal == 1) {
                    parms->u.precomplete.handle = m_msgHandle.data();
                }
            }
            break;
        case MAP_EVENT_PROVIDE_PARAMS:
            OSW_debugOut(1, "MapRouter::%s() Provide Parameters Event.", __func__);
            parms->u.provideParams = 1;
            break;
        case MAP_EVENT_OBJECT_LENGTH_REQ:
            parms->u.objectLength.length = 0;
            if (oper == MAPOP_PULL_FOLDER_LISTING || oper == MAPOP_PULL_MESSAGE_LISTING ||
                oper == MAPOP_PULL_MESSAGE) {
                parms->u.objectLength.length = 0xFFFFFFFFu;
                // The handle of a pulled message can also arrive as the name in the length
                // request. It is taken from there only if the parameters brought none, and
                // m_haveHandle limits this to once per operation. The text is converted before
                // posting because the name pointer comes with the callback's parms.
                if (oper == MAPOP_PULL_MESSAGE && !m_haveHandle) {
                    m_haveHandle = true;
                    const std::string handle = nameOf(parms->u.objectLength.name);
                    post([this, handle] {
                        // The event loop looks again and keeps a handle that is already set, so
                        // this path only fills a gap.
                        if (std::get<0>(m_getMessageParams).empty()) {
                            std::get<0>(m_getMessageParams) = handle;
                        }
                        OSW_debugOut(1, "MapRouter::%s() Map message params: name[%s]", "serverCallback",
                                     handle.c_str());
                    });
                }
            } else {
                // Lengths are provided only for the three pull operations. A request for another
                // operation is refused with the not-implemented code.
                MAP_ServerAbort(parms->server, kNotImplemented);
                OSW_debugOut(1, "MapRouter::%s() Server: MAS Invalid operation. Aborting...", __func__);
            }
            break;
        default:
            break;
    }
}

// Prepares the event loop's state for a new operation of the head unit. Work left from the
// previous one is ended or cut first, while m_currentServer, m_currentOper and m_opSide still
// describe it. Then everything collected for a request is reset, so that no parameter of one
// operation shows up in the next.
void MapRouter::onMapEventStart(uint8_t oper, uint8_t inst) {
    // The other instance's operation still runs: it is cut, and ends toward the head unit once.
    if (m_hu.running() && m_currentServer != nullptr && m_currentServer != &record(getProxyService(inst))) {
        OSW_debugOut(1, "MapRouter::%s() operation[%s] of the other instance cut", __func__,
                     map::operToStr(m_currentOper));
        endRelayedOnce(*m_currentServer, kServiceUnavailable);
    }
    // What the last operation still runs at a side is not wanted any more.
    cutAtSide();
    // The new scope outdates steps that readyAtSide holds back: each carries the tag of its own
    // operation and runs only while that tag is current.
    m_hu.begin();
    m_currentOper = oper;
    record(getProxyService(inst)).m_dataSize = 0;
    // Without this reset endOperation and endRelayedOnce would take the new operation for one
    // already ended and send nothing.
    record(getProxyService(inst)).m_ended = false;
    m_folderListingParams = {0, 0};
    m_msgListingParams.clear();
    m_getMessageParams = {std::string(), false, map::CharsetFlags::invalid, map::FractionReqFlags::none};
    m_pushMsgParams = map::PushMsgParams();
    m_pushFirst = true;
    // False makes relayStep forward the request to the side. Once it is true, further continues
    // only move data.
    m_operRelayed = false;
    m_registration = false;
    m_setMsgStatusParams = {std::string(), map::SetMsgStatusFlags::invalid, false};
    m_pushData = MapServerInterface::MessageDataArgs(std::vector<uint8_t>(), false);
    m_masInstance = 0;
}

// Runs on the stack thread. It turns the kit's raw fields into the proxy's argument types and
// posts them. relayStep reads them when the kit's continue is handled, so this depends on posted
// tasks running in the order they were posted: start, parameters, continue.
void MapRouter::onMapEventParamsRx(MapServerCallbackParms* parms) {
    const auto& p = parms->u.paramsRx;
    switch (parms->oper) {
        case MAPOP_PULL_FOLDER_LISTING: {
            const MapServerInterface::FolderListingArgs args{p.maxListCount, p.listStartOffset};
            post([this, args] {
                m_folderListingParams = args;
                OSW_debugOut(1, "MapRouter::%s() Map list params: maxlistCount[%u]offset[%u]",
                             "onMapEventParamsRx", std::get<0>(args), std::get<1>(args));
            });
            break;
        }
        case MAPOP_PULL_MESSAGE_LISTING: {
            map::GetMsgListingParams l;
            l.folderName = nameOf(p.name);
            l.maxListCount = p.maxListCount;
            l.listStartOffset = p.listStartOffset;
            l.subjectLen = p.subjectLength;
            // The parameter mask is examined over 32 bits and the message type filter over 8. Each
            // set bit becomes one list entry, so a zero mask gives an empty list.
            l.parameterMask = bitsOf<map::MapParameterFlags>(p.parameterMask, 32, map::toMapParemeterFlags);
            l.filterMsgType = bitsOf<map::MapMsgTypeFlags>(p.filterMessageType, 8, [](uint32_t v) {
                return map::toMapMsgTypeFlags(static_cast<uint8_t>(v));
            });
            l.filterReadStatus = map::toMapReadStatusFlags(p.filterReadStatus);
            l.filterPriority = map::toMapPriorityFlags(p.filterPriority);
            copyFilter(l.filterBegin, p.filterPeriodBegin, p.filterPeriodBeginLen);
            copyFilter(l.filterEnd, p.filterPeriodEnd, p.filterPeriodEndLen);
            copyFilter(l.filterRecipient, p.filterRecipient, p.filterRecipientLen);
            copyFilter(l.filterOriginator, p.filterOriginator, p.filterOriginatorLen);
            post([this, l] {
                m_msgListingParams = l;
                OSW_debugOut(1, "MapRouter::%s() Map list params: %s", "onMapEventParamsRx",
                             l.toString().c_str());
            });
            break;
        }
        case MAPOP_PULL_MESSAGE: {
            const MapServerInterface::GetMessageArgs args{nameOf(p.name), p.attachment != 0,
                                                          map::toCharsetFlags(p.charset),
                                                          map::toFractionReqFlags(p.fractionRequest)};
            // Set here and not in the task: a length request that follows on this thread must see
            // at once that the handle is known.
            m_haveHandle = !std::get<0>(args).empty();
            post([this, args] {
                m_getMessageParams = args;
                OSW_debugOut(1,
                             "MapRouter::%s() Map msg params: name[%s]attachment[%d]charset[%s]fraction[%s]",
                             "onMapEventParamsRx", std::get<0>(args).c_str(), std::get<1>(args),
                             map::toString(std::get<2>(args)), map::toString(std::get<3>(args)));
            });
            break;
        }
        case MAPOP_PUSH_MESSAGE: {
            map::PushMsgParams push;
            push.name = nameOf(p.name);
            push.transparent = map::toMapTransparentFlags(p.transparent != 0 ? 1 : 0);
            push.retry = map::toMapRetryFlags(p.retry != 0 ? 1 : 0);
            push.charset = map::toCharsetFlags(p.charset);
            // The length is not among these parameters. onMapEventDataInd adds the size of each
            // piece, so the total is there when the final packet forwards the push.
            push.messageLen = 0;
            post([this, push] {
                m_pushMsgParams = push;
                OSW_debugOut(1, "MapRouter::%s() Map push msg params, here length is not available: %s",
                             "onMapEventParamsRx", push.toString().c_str());
            });
            break;
        }
        case MAPOP_SET_REGISTRATION: {
            const bool value = p.notificationStatus != 0;
            // Privacy mode is checked in the task, on the event loop. It turns a registration into
            // a deregistration toward the side, while relayStep still lets the request through.
            // The head unit gets a regular answer and the side is told to send no notifications.
            post([this, value] {
                if (m_privacyMode) {
                    OSW_debugOut(1,
                                 "MapRouter::%s() Privacy mode -> registration value false, HU value: [%s]",
                                 "onMapEventParamsRx", value ? "true" : "false");
                    m_registration = false;
                } else {
                    OSW_debugOut(1, "MapRouter::%s() Map set registration value: [%s]", "onMapEventParamsRx",
                                 value ? "true" : "false");
                    m_registration = value;
                }
            });
            break;
        }
        case MAPOP_SET_MESSAGE_STATUS: {
            const MapServerInterface::MessageStatusArgs args{
                nameOf(p.name), map::toSetMsgStatusFlags(p.statusIndicator), p.statusValue != 0};
            post([this, args] { m_setMsgStatusParams = args; });
            break;
        }
        case MAPOP_GET_MAS_INSTANCE: {
            // Kept until the side answers. MasInstanceInfoRx then compares it with the answering
            // server's own id.
            const uint8_t asked = p.masInstanceId;
            post([this, asked] {
                m_masInstance = asked;
                OSW_debugOut(1, "MapRouter::%s() Get mas instance params: instance[%u]", "onMapEventParamsRx",
                             asked);
            });
            break;
        }
        default:
            break;
    }
}

// Stack thread: the fill and the completion are read together.
void MapRouter::onMapEventDataReq(MapServerCallbackParms* parms) {
    auto& req = parms->u.dataReq;
    if (req.type == MAP_DATA_REQ_READ) {
        OSW_debugOut(1, "MapRouter::%s() Provide Data Req: buff len[%d]", __func__, req.len);
        return;
    }
    if (req.type != MAP_DATA_REQ_READ_FLEX) {
        OSW_debugOut(1, "MapRouter::%s() Provide Data Req: unknown type", __func__);
        return;
    }
    const uint8_t inst = parms->server != nullptr ? parms->server->masInstanceId : 0;
    // The record is chosen by the instance the kit names, not by m_currentServer, which belongs to
    // the event loop.
    MapProxyParams& rec = record(getProxyService(inst));
    bool more = true;
    // One call returns the number of bytes copied and, through `more`, whether others follow.
    // Asking for the end separately could miss a completion that the event loop sets in between.
    // With more set, the kit comes back with a continue, which relayStep holds until enough data
    // is there.
    req.len = static_cast<uint16_t>(rec.m_buffer.read(req.buffer, req.len, more));
    req.more = more ? 1 : 0;
    OSW_debugOut(1, "MapRouter::%s() Provide Data Req: buff len[%d], more[%d]", __func__, req.len, req.more);
}

// Stack thread: the limit counts every byte the kit indicated, before any is posted.
void MapRouter::onMapEventDataInd(MapServerCallbackParms* parms) {
    if (parms->oper != MAPOP_PUSH_MESSAGE) {
        return;
    }
    const uint16_t len = parms->u.dataInd.len;
    OSW_debugOut(1, "MapRouter::%s() pushMessage data ind, len: %d", __func__, len);
    // Exactly kPushLimit bytes are still accepted. With 39000 counted, a piece of 1200 would make
    // 40200, so the push is refused with the not-acceptable code. The sum cannot overflow: the
    // counter stays at or below 40001 and a piece is at most 65535 bytes.
    if (m_pushReceived + len > kPushLimit) {
        OSW_debugOut(1, "MapRouter::%s() buffer to small for a message - server abort", __func__);
        // One above the limit, so that whatever the kit still indicates for this push is refused
        // as well, even an empty piece. Only the next start sets the count back.
        m_pushReceived = kPushLimit + 1;
        // Posted rather than done here, so that it comes after the tasks that append the earlier
        // pieces.
        post([this] { std::get<0>(m_pushData).clear(); });
        MAP_ServerAbort(parms->server, kNotAcceptable);
        return;
    }
    m_pushReceived += len;
    // A copy, because the indicated buffer is the kit's and the append happens later on the event
    // loop.
    std::vector<uint8_t> bytes(parms->u.dataInd.buffer, parms->u.dataInd.buffer + len);
    post([this, bytes] {
        // The length counts the whole message, whereas m_pushData is emptied with each part sent.
        // Pieces of 500 and 300 bytes give 800 here even if they go to the side in two parts.
        m_pushMsgParams.messageLen += static_cast<uint32_t>(bytes.size());
        auto& data = std::get<0>(m_pushData);
        data.insert(data.end(), bytes.begin(), bytes.end());
    });
}

// Entry for each continue of the kit. The answer to a set-folder call uses it too, to run the held
// step again. Operations are not handled in the call itself but posted, so relayStep runs on the
// event loop in both cases.
void MapRouter::onMapEventContinue(MapServerSession* server, uint8_t oper, bool final) {
    const uint8_t inst = server != nullptr ? server->masInstanceId : 0;
    const ProfileProxyService side = getProxyService(inst);
    OSW_debugOut(1, "MapRouter::%s() Service [%s], instance %d", __func__, side == nad ? "nad" : "phone",
                 inst);
    // No side serves such an instance. The abort supplies the code and the continue lets the kit
    // go on. Wherever the relay calls both, the abort comes first.
    if (isInstanceOutOfBounds(inst)) {
        MAP_ServerAbort(server, kServiceUnavailable);
        MAP_ServerContinue(server);
        post([this, side] { checkProxyContinue(side); });
        return;
    }
    // Connecting needs nothing from a side, so it is answered directly on the calling thread. An
    // instance mismatch is only logged.
    if (oper == MAPOP_CONNECT) {
        if (server != &record(side).m_server) {
            OSW_debugOut(1, "MapRouter::%s() Instances differ: proxy masId[%d]", __func__,
                         record(side).m_server.masInstanceId);
        }
        MAP_ServerContinue(server);
        return;
    }
    // If the side's service refuses the call as busy, the second function ends the operation, so
    // the head unit gets service unavailable instead of waiting for an answer.
    post([this, oper, final, side] {
        tarn::armi::refuseWhenBusy([&] { relayStep(oper, final, side); },
                                   [this, side] {
                                       OSW_debugOut(1, "MapRouter::%s() service busy - operation refused",
                                                    "onMapEventContinue");
                                       endOperation(record(side), kServiceUnavailable);
                                   });
    });
}

void MapRouter::serverContinue(MapProxyParams& rec) {
    OSW_debugOut(1, "MapRouter::%s() server continue", __func__);
    // Clearing the mark makes each wait release the kit once. A later completion or abort then
    // finds no wait and does not continue it a second time.
    rec.m_serverWaiting = false;
    MAP_ServerContinue(&rec.m_server);
}

// Ends the operation toward the head unit when the kit is known to be waiting for its continue, so
// it is continued unconditionally. endRelayedOnce is the variant for callers that do not know. In
// both, m_ended makes a repeated end do nothing until a new operation clears it.
void MapRouter::endOperation(MapProxyParams& rec, uint8_t code) {
    if (rec.m_ended) {
        return;
    }
    rec.m_ended = true;
    rec.m_serverWaiting = false;
    // Completion tells the data request that no more bytes will come. Without it a reader would be
    // told to expect more.
    rec.m_buffer.setCompleted(true);
    MAP_ServerAbort(&rec.m_server, code);
    MAP_ServerContinue(&rec.m_server);
}

// Ends the head unit's operation once; the kit is continued only when it waits.
void MapRouter::endRelayedOnce(MapProxyParams& rec, uint8_t code) {
    if (rec.m_ended) {
        return;
    }
    rec.m_ended = true;
    MAP_ServerAbort(&rec.m_server, code);
    rec.m_buffer.setCompleted(true);
    if (rec.m_serverWaiting) {
        serverContinue(rec);
    }
}

// The head unit's transport of a server is gone: the side's operation is cut and the relay forgets
// it.
void MapRouter::onHuTransportDown(uint8_t inst) {
    if (isInstanceOutOfBounds(inst)) {
        return;
    }
    const ProfileProxyService side = getProxyService(inst);
    MapProxyParams& rec = record(side);
    // The cut comes before the records are reset, since it needs m_opSide and may still send an
    // abort to the side. Only the head unit's transport is gone here, the side's link may well be
    // up.
    if (m_opSide == side) {
        OSW_debugOut(1, "MapRouter::%s() operation[%s] cut", __func__, map::operToStr(m_currentOper));
        cutAtSide();
    }
    // The running operation is forgotten only if it belongs to the lost transport. One on the
    // other instance goes on.
    if (m_currentServer == &rec) {
        m_currentServer = nullptr;
        m_currentOper = 0;
        m_operRelayed = false;
        std::get<0>(m_pushData).clear();
        m_hu.end();
    }
    // Marks the operation as ended so that late answers and events from the side no longer call
    // the kit for a transport that is gone.
    rec.m_ended = true;
    rec.m_serverWaiting = false;
    rec.m_proxyWaiting = false;
    rec.m_buffer.reset();
    m_setFolderQueue.clear();
    // The folder the head unit had set at the side was its session's.
    instance(side).m_folder = setpath::root();
    rec.m_replay.clear();
}

// The head unit's operation at a side -------------------------------------------------------------

bool MapRouter::readyAtSide(uint8_t oper, bool final, ProfileProxyService side) {
    // The operation is already bound to this side. This is the usual case when a step runs again
    // after a set-folder answer, and the same request scope goes on.
    if (m_opSide == side) {
        return true;
    }
    cutAtSide();
    util::RequestScope& requests = instance(side).m_requests;
    if (requests.owing()) {
        // Nothing of the cut operation may reach this one: it starts once that has ended.
        OSW_debugOut(1, "MapRouter::%s() [%s] waiting for the end of the cut operation", __func__,
                     toString(side));
        // Marks the kit as waiting, so that endRelayedOnce also continues it if the operation is
        // ended before the side has settled.
        record(side).m_serverWaiting = true;
        // The step is repeated with its original arguments once the side has settled, but only if
        // the head unit's operation is still the same. Otherwise a late settlement would start a
        // request that nobody waits for.
        requests.whenSettled([this, oper, final, side, op = m_hu.tag()] {
            if (m_hu.isCurrent(op)) {
                tarn::armi::refuseWhenBusy([&] { relayStep(oper, final, side); },
                                           [&] { endOperation(record(side), kServiceUnavailable); });
            }
        });
        return false;
    }
    m_opSide = side;
    // Binding alone gives the side nothing to abort. relayStep sets this flag when it sends the
    // request itself, not for a set-folder step.
    m_opAtSide = false;
    // A new scope at the side gives the coming calls a tag of their own, by which answerApplies
    // tells their answers from those of earlier operations.
    requests.begin();
    return true;
}

// The regular end: the side has answered or reported the end and owes nothing, unlike after
// cutAtSide. Calling it with no operation bound only sets the same values again.
void MapRouter::endAtSide() {
    if (m_opSide >= 0) {
        instance(static_cast<ProfileProxyService>(m_opSide)).m_requests.end();
    }
    m_opSide = -1;
    m_opAtSide = false;
}

// The side owes the cut operation's end: its aborted once it runs the operation, else the answer
// still out.
void MapRouter::cutAtSide() {
    if (m_opSide < 0) {
        return;
    }
    const auto side = static_cast<ProfileProxyService>(m_opSide);
    util::RequestScope& requests = instance(side).m_requests;
    // Taken before cut() because the abort's answer is later matched against exactly this
    // operation.
    const util::RequestTag cut = requests.tag();
    const bool abort = m_opAtSide;
    m_opSide = -1;
    m_opAtSide = false;
    requests.cut();
    OSW_debugOut(1, "MapRouter::%s() [%s] operation cut%s", __func__, toString(side),
                 abort ? " - proxy abort" : "");
    // An abort is sent only for a request whose end comes as an event. If only a set-folder or a
    // non-final data part is out, its own answer settles the scope through answerApplies.
    if (abort) {
        sendAbort(side, cut);
    }
}

void MapRouter::sendAbort(ProfileProxyService side, const util::RequestTag& cut) {
    Instance& s = instance(side);
    // An unusable side will not report an end, so the debt is settled right away. Otherwise a step
    // waiting in whenSettled would be stuck.
    if (!s.usable()) {
        s.m_requests.settle();
        return;
    }
    // One abort on its way is enough; its answer and the side's aborted event still arrive.
    if (proxy(side).isCallClosurePending("abortOper")) {
        OSW_debugOut(1, "MapRouter::%s() abortOper in progress, ignore this operation", "proxyAbort");
        return;
    }
    proxy(side).abortOper([this, side, cut](const util::Status& st, const ErrorCode& ec) {
        OSW_debugOut(1, "MapRouter::%s() abortOper[%s]", "proxyAbort", util::toString(st));
        if (gone(side, "proxyAbort", ec)) {
            return;
        }
        // Nothing was left to abort: no end follows.
        util::RequestScope& requests = instance(side).m_requests;
        // The owedBy check is needed because the debt may have changed before this answer came:
        // the cut operation may have ended and a later one been cut. Settling then would let a new
        // operation start too early.
        if (st != util::Status::success && st != util::Status::pending && requests.owedBy(cut)) {
            requests.settle();
        }
    });
}

bool MapRouter::answerApplies(ProfileProxyService side, const util::RequestTag& tag, const char* what,
                              bool final) {
    // Decides whether an answer still belongs to the side's current operation. `final` says that
    // the side owes nothing after this answer. A set-folder answer is final. A pending answer to
    // getMessage is not, because a complete or aborted event still follows it.
    util::RequestScope& requests = instance(side).m_requests;
    if (requests.isCurrent(tag)) {
        return true;
    }
    requests.dropped(what, tag);
    if (final && requests.owedBy(tag)) {
        requests.settle();
    }
    return false;
}

// An operation's event while the side owes a cut one's end: that end settles it, the rest goes.
bool MapRouter::eventOfCutOperation(ProfileProxyService side, const map::MapEvent& event) {
    using E = map::MapEvents;
    util::RequestScope& requests = instance(side).m_requests;
    if (!requests.owing()) {
        return false;
    }
    // Data, continues and parameters of the cut operation are consumed here. Passed on, they could
    // land in the buffer or the answer of whatever the head unit asks next. Other events, such as
    // ready, go through to normal handling.
    switch (event.getEventId()) {
        case E::complete:
        case E::aborted:
            // Before the side took the cut operation on, an end is an earlier one's.
            if (requests.cutTaken()) {
                OSW_debugOut(1, "MapRouter::%s() [%s] end of the cut operation", __func__, toString(side));
                requests.settle();
            } else {
                OSW_debugOut(1, "MapRouter::%s() [%s] end of an earlier operation - dropped", __func__,
                             toString(side));
            }
            return true;
        case E::data:
        case E::continueEv:
        case E::ClientParamsRx:
        case E::MasInstanceInfoRx:
        case E::MessageHandleRx:
            OSW_debugOut(1, "MapRouter::%s() [%s] event of the cut operation - dropped", __func__,
                         toString(side));
            return true;
        default:
            return false;
    }
}

// Runs on the event loop for each continue of the kit, and again when a held step resumes. The
// order of checks matters: local operations, privacy mode, readiness and connection by trigger, a
// usable side, folder steps, and only then the request. The first pass that gets through forwards
// the request; later ones only control the flow of data.
void MapRouter::relayStep(uint8_t oper, bool final, ProfileProxyService side) {
    m_currentOper = oper;
    MapProxyParams& rec = record(side);
    m_currentServer = &rec;
    if (!isRelayed(oper)) {
        MAP_ServerContinue(&rec.m_server);
        return;
    }
    // An operation forwarded before privacy mode came on is not answered here. Its next data event
    // makes the side abort it. Registration passes, its value having been forced to false when the
    // parameters came in.
    if (m_privacyMode && !m_operRelayed && oper != MAPOP_SET_REGISTRATION) {
        m_serverParams = MapServerMsgParams{};
        rec.m_buffer.reset();
        // An empty, completed buffer makes a listing read as zero bytes with nothing to follow,
        // without the side being asked.
        rec.m_buffer.setCompleted(true);
        if (oper == MAPOP_PULL_FOLDER_LISTING || oper == MAPOP_PULL_MESSAGE_LISTING) {
            const bool folders = oper == MAPOP_PULL_FOLDER_LISTING;
            const uint16_t max =
                folders ? std::get<0>(m_folderListingParams) : m_msgListingParams.maxListCount;
            // A maximum count of zero asks for the size of the listing only. The parameters were
            // just zeroed, so setting the flag alone reports a size of 0.
            if (max == 0) {
                m_serverParams.flags =
                    folders ? MAP_SERVER_PARAM_FOLDER_LISTING_SIZE : MAP_SERVER_PARAM_MESSAGE_LISTING_SIZE;
                const BtStatus s = MAP_ServerSetMsgParams(&rec.m_server, &m_serverParams);
                OSW_debugOut(1,
                             folders ? "MapRouter::%s() MAP_ServerSetMsgParams [%s], folderListingSize[%d]"
                                     : "MapRouter::%s() MAP_ServerSetMsgParams [%s], messageListingSize[%d]",
                             __func__, bt::btStatusToString(s), 0);
            }
        } else {
            MAP_ServerAbort(&rec.m_server, kServiceUnavailable);
        }
        OSW_debugOut(1, "MapRouter::%s() privacy mode enabled -> server continue", __func__);
        MAP_ServerContinue(&rec.m_server);
        checkProxyContinue(side);
        return;
    }
    // Only the phone side can be connected on demand, and only while its link is fully down and
    // the trigger is allowed.
    const bool triggerable = m_connectionByTriggerAllowed && side == ph &&
                             m_phProxy.m_state == util::ConnectionState::disconnected;
    if (m_state != 4 && needsReady(oper)) {
        OSW_debugOut(1, "MapRouter::%s() [sr] state[%d], curr_oper[%d] - router not ready for this operation",
                     __func__, m_state, m_currentOper);
        if (triggerable) {
            // The kit is not continued here. The final flag is kept because the step runs again
            // with it once the connection attempt has a result.
            m_deferredFinal = final;
            connectingByTrigger();
            return;
        }
        OSW_debugOut(1, "MapRouter::%s() Service unavailable - aborting", __func__);
        endOperation(rec, kServiceUnavailable);
        checkProxyContinue(side);
        return;
    }
    // Reached by registration and the instance query before state 4, and by the other relayed
    // operations in state 4 while the phone link is down. They too wait for the connection by
    // trigger.
    if (triggerable) {
        m_deferredFinal = final;
        connectingByTrigger();
        return;
    }
    if (!instance(side).usable()) {
        endOperation(rec, kServiceUnavailable);
        return;
    }
    // What a restart replays of the side's folder goes first, then the head unit's steps.
    std::list<SetFolderStep>& steps = rec.m_replay.empty() ? m_setFolderQueue : rec.m_replay;
    if (!steps.empty()) {
        if (!readyAtSide(oper, final, side)) {
            return;
        }
        // Copied before the pop, which destroys the list element. The answer below needs the step
        // again.
        const SetFolderStep step = steps.front();
        steps.pop_front();
        OSW_debugOut(1, "MapRouter::%s() setFolder: name[%s],flags[%zu],reset[%d]", __func__,
                     std::get<0>(step).c_str(), std::get<1>(step).size(), std::get<2>(step));
        m_deferredFinal = final;
        // The kit stays held until the side answers, and each answer runs relayStep again, so
        // folder steps go out one at a time. Two queued steps followed by a listing request make
        // three passes: setFolder, setFolder, getFolderListing.
        rec.m_serverWaiting = true;
        const util::RequestTag tag = instance(side).m_requests.tag();
        proxy(side).setFolder(
            step, [this, side, tag, step](const MapServerInterface::SetFolderResult& r, const ErrorCode& ec) {
                if (gone(side, "relayStep", ec) || !answerApplies(side, tag, "setFolder answer", true)) {
                    return;
                }
                OSW_debugOut(1, "MapRouter::%s() setFolder[%s],event[%s],operation[%s]", "relayStep",
                             util::toString(std::get<0>(r)), map::toString(std::get<1>(r)),
                             map::toString(std::get<2>(r)));
                // The recorded folder follows only the steps the side accepted. A failed step is
                // not repeated; the remaining ones and the operation still go on.
                if (std::get<0>(r) == util::Status::success) {
                    setpath::apply(instance(side).m_folder, step, map::SetFolderFlag::backup);
                }
                if (m_currentServer != nullptr) {
                    m_currentServer->m_server.parms.event = MAP_EVENT_CONTINUE;
                    m_currentServer->m_server.parms.oper = m_currentOper;
                    // Resumes as if the kit had sent its continue again, with the current
                    // operation and the final flag kept above. This only posts the next pass, so
                    // the answer handler returns first.
                    onMapEventContinue(&m_currentServer->m_server, m_currentOper, m_deferredFinal);
                }
            });
        return;
    }
    // The request is already out, so this continue only asks for more data. Staged bytes move into
    // the buffer first, because the fill decides whether the kit goes on now or waits for the
    // side's next event.
    if (m_operRelayed) {
        rec.m_buffer.feed();
        if (mayServerContinue(side)) {
            serverContinue(rec);
        } else {
            OSW_debugOut(1, "MapRouter::%s() server waiting for continue ", __func__);
            rec.m_serverWaiting = true;
        }
        // The kit has probably drained some of the buffer since the last pass, so a side held back
        // for lack of room may now be continued.
        checkProxyContinue(side);
        return;
    }
    // False only for a push with no bytes gathered. No call to the side is made then, so the side
    // need not be claimed either.
    const bool sends = oper != MAPOP_PUSH_MESSAGE || !std::get<0>(m_pushData).empty();
    if (sends && !readyAtSide(oper, final, side)) {
        return;
    }
    m_operRelayed = true;
    rec.m_ended = false;
    // Reset before the request goes out, so that neither bytes nor the completion mark of the
    // previous operation reach this one.
    rec.m_buffer.reset();
    rec.m_proxyWaiting = false;
    rec.m_serverWaiting = true;
    // Read after readyAtSide, which may have begun a new scope. An earlier tag would make the
    // answers to this request look outdated.
    const util::RequestTag tag = instance(side).m_requests.tag();
    auto common = [this, side, tag](const char* name) {
        return [this, side, tag, name](const util::Status& s, const ErrorCode& ec) {
            if (gone(side, "proxyCommonResult", ec)) {
                return;
            }
            util::RequestScope& requests = instance(side).m_requests;
            // Pending means that the side took the request and will report its end as an event. If
            // the operation was cut meanwhile, takeCut notes this, so eventOfCutOperation can
            // recognize the coming end as the cut operation's. Another status is itself the last
            // answer.
            if (!answerApplies(side, tag, name, s != util::Status::pending)) {
                if (s == util::Status::pending) {
                    requests.takeCut(tag);
                }
                return;
            }
            // From here on onServiceMapEvent accepts the side's data and end for this operation.
            // Before that they count as an earlier operation's.
            requests.take();
            proxyCommonResult(name, s);
        };
    };
    // Whatever the side answers the data of a push, the data end there.
    auto pushed = [this, side, tag](bool last) {
        // For a non-final part the answer itself releases the kit, so the head unit sends the next
        // part only after the side took this one. For the last part success does nothing, as the
        // outcome comes with pushMessage.
        return [this, side, tag, last](const util::Status& s, const ErrorCode& ec) {
            if (gone(side, "relayStep", ec) || !answerApplies(side, tag, "pushMessageData answer", !last)) {
                return;
            }
            OSW_debugOut(1, "MapRouter::%s() pushMessageData[%s]", "relayStep", util::toString(s));
            if (m_currentServer == nullptr) {
                return;
            }
            if (s != util::Status::success) {
                OSW_debugOut(1, "MapRouter::%s() server abort", "relayStep");
                // If the last part fails, the answer to pushMessage may still come. It then finds
                // m_ended set and sends no second end.
                endOperation(*m_currentServer, static_cast<uint8_t>(map::statusToRespCode(s)));
            } else if (!last) {
                OSW_debugOut(1, "MapRouter::%s() push message data - server continue", "relayStep");
                m_currentServer->m_serverWaiting = false;
                MAP_ServerContinue(&m_currentServer->m_server);
            }
        };
    };
    MapServerProxy& p = proxy(side);
    // Tells cutAtSide whether to abort. A non-final push part is only data with an answer of its
    // own, so a cut waits for that answer instead.
    m_opAtSide = sends && (oper != MAPOP_PUSH_MESSAGE || final);
    switch (oper) {
        case MAPOP_PULL_FOLDER_LISTING:
            OSW_debugOut(1, "MapRouter::%s() getFolderListing", __func__);
            p.getFolderListing(m_folderListingParams, common("getFolderListing"));
            break;
        case MAPOP_PULL_MESSAGE_LISTING:
            OSW_debugOut(1, "MapRouter::%s() getMessagesListing", __func__);
            p.getMessagesListing(m_msgListingParams, common("getMessagesListing"));
            break;
        case MAPOP_PULL_MESSAGE:
            OSW_debugOut(1, "MapRouter::%s() getMessage", __func__);
            p.getMessage(m_getMessageParams, common("getMessage"));
            break;
        case MAPOP_UPDATE_INBOX:
            OSW_debugOut(1, "MapRouter::%s() updateInbox", __func__);
            p.updateInbox(common("updateInbox"));
            break;
        case MAPOP_PUSH_MESSAGE: {
            if (!sends) {
                OSW_debugOut(1, "MapRouter::%s() push message - server continue", __func__);
                rec.m_serverWaiting = false;
                // With no bytes gathered and more packets to come, the mark is taken back. The
                // next continue then reaches the forwarding code again, not the flow control
                // branch.
                if (!final) {
                    m_operRelayed = false;
                }
                MAP_ServerContinue(&rec.m_server);
                return;
            }
            // Tells the side where a message starts: three parts go out with true, false, false.
            std::get<1>(m_pushData) = m_pushFirst;
            m_pushFirst = false;
            const auto data = m_pushData;
            // Cleared after the copy, so that the next part holds only the bytes that arrive from
            // now on.
            std::get<0>(m_pushData).clear();
            if (!final) {
                m_operRelayed = false;
                p.pushMessageData(data, pushed(false));
                return;
            }
            OSW_debugOut(1, "MapRouter::%s() pushMessage final bit", __func__);
            // The last bytes go ahead of pushMessage, which carries the parameters and the total
            // length and starts the actual push at the side.
            p.pushMessageData(data, pushed(true));
            p.pushMessage(m_pushMsgParams, common("pushMessage"));
            break;
        }
        case MAPOP_SET_REGISTRATION:
            OSW_debugOut(1, "MapRouter::%s() registerNotification", __func__);
            p.registerNotification(m_registration, common("registerNotification"));
            break;
        case MAPOP_SET_MESSAGE_STATUS:
            OSW_debugOut(1, "MapRouter::%s() setMessageStatus", __func__);
            p.setMessageStatus(m_setMsgStatusParams, common("setMessageStatus"));
            break;
        case MAPOP_GET_MAS_INSTANCE:
            OSW_debugOut(1, "MapRouter::%s() getMassInstanceInfo", __func__);
            p.getMasInstanceInfo(m_masInstance, common("getMassInstanceInfo"));
            break;
        default:
            break;
    }
    OSW_debugOut(1, "MapRouter::%s() server waiting for continue - proxy true", __func__);
    checkProxyContinue(side);
}

void MapRouter::proxyCommonResult(const char* name, const util::Status& status) {
    OSW_debugOut(1, "MapRouter::%s() %s[%s]", __func__, name, util::toString(status));
    // Pending is no result yet: the operation stays bound and its end comes as an event. With
    // another status no event is expected, so the side is released and the head unit gets the
    // mapped response code.
    if (status == util::Status::pending || m_currentServer == nullptr) {
        return;
    }
    OSW_debugOut(1, "MapRouter::%s() server abort", __func__);
    endAtSide();
    endOperation(*m_currentServer, static_cast<uint8_t>(map::statusToRespCode(status)));
}

// Flow control ------------------------------------------------------------------------------------

bool MapRouter::mayProxyContinue(ProfileProxyService side) {
    const RelayBuffer& buffer = record(side).m_buffer;
    // The side may send more only with at least 8000 bytes free and nothing staged. With a buffer
    // of 300000 it is held back once more than about 292000 bytes are in it.
    return buffer.free() >= kProxyContinueFree && buffer.staged() == 0;
}

bool MapRouter::mayServerContinue(ProfileProxyService side) {
    const RelayBuffer& buffer = record(side).m_buffer;
    // Large data are collected up to 240000 bytes before the kit goes on, while a 10000-byte
    // listing goes on when the side completes it. The threshold must stay below the fill at which
    // the side is held back, about 292000. Above that, the kit and the side would wait for each
    // other.
    return buffer.size() >= kServerContinueFill || buffer.completed();
}

void MapRouter::proxyContinue(ProfileProxyService side) {
    if (!instance(side).usable()) {
        return;
    }
    // A second continue while one is unanswered is dropped, not queued, so the side has at most
    // one outstanding from here.
    if (proxy(side).isCallClosurePending("continueOper")) {
        OSW_debugOut(1, "MapRouter::%s() continueOper in progress, ignore this operation", __func__);
        return;
    }
    proxy(side).continueOper([this, side](const util::Status& s, const ErrorCode& ec) {
        OSW_debugOut(1, "MapRouter::%s() continueOper[%s]", "proxyContinue", util::toString(s));
        gone(side, "proxyContinue", ec);
    });
}

// The side's current operation is to end; its aborted follows.
void MapRouter::proxyAbort(ProfileProxyService side) {
    // Unlike cutAtSide this leaves the operation bound. The aborted event is therefore handled as
    // the operation's own and also ends it toward the head unit.
    sendAbort(side, instance(side).m_requests.tag());
}

void MapRouter::checkProxyContinue(ProfileProxyService side) {
    MapProxyParams& rec = record(side);
    // Feeding comes first because staged bytes alone keep mayProxyContinue false, whatever room
    // the buffer has.
    rec.m_buffer.feed();
    if (rec.m_proxyWaiting && mayProxyContinue(side)) {
        rec.m_proxyWaiting = false;
        OSW_debugOut(1, "MapRouter::%s() proxy continue", __func__);
        proxyContinue(side);
    }
}

// Gateway events ------------------------------------------------------------------------------------

void MapRouter::onServiceMapEvent(ProfileProxyService side, const map::MapEvent& event) {
    using E = map::MapEvents;
    MapProxyParams& rec = record(side);
    OSW_debugOut(1, "MapRouter::%s() [%s] event[%s]", __func__, toString(side), event.getEventIdAsStr());
    const auto& parcels = event.getParcels();
    const auto id = event.getEventId();
    // Event reports and their sends belong to no operation of the head unit.
    const bool report = (id == E::data && parcels.get<std::string>("name") == "event") ||
                        (id == E::aborted && parcels.contains("oper") &&
                         parcels.get<map::OperId>("oper") == map::OperId::sendEvent);
    // The filters run in a fixed order: the end of a registration set again after a restart, then
    // events of a cut operation, then events without a matching request. What passes belongs to
    // the operation running at this side. Reports skip all three, as they may arrive at any time.
    if (!report) {
        if (endOfRenotify(side, event) || eventOfCutOperation(side, event)) {
            return;
        }
        const bool ofOperation = id == E::data || id == E::continueEv || id == E::complete ||
                                 id == E::aborted || id == E::ClientParamsRx || id == E::MasInstanceInfoRx ||
                                 id == E::MessageHandleRx;
        // Before the side has answered the operation's request, an end is an earlier one's.
        if (ofOperation && (m_opSide != side || !instance(side).m_requests.taken())) {
            OSW_debugOut(1, "MapRouter::%s() [%s] no operation - ignored", __func__, toString(side));
            return;
        }
    }
    switch (id) {
        case E::data: {
            const auto bytes = parcels.get<std::vector<uint8_t>>("data");
            OSW_debugOut(1, "MapRouter::%s() data len [%d]", __func__, static_cast<int>(bytes.size()));
            // Reports go to their own queue and need no current server, so this comes before the
            // operation checks.
            if (parcels.get<std::string>("name") == "event") {
                queueReport(side, bytes);
                return;
            }
            if (m_currentServer == nullptr) {
                OSW_debugOut(1, "MapRouter::%s() no operation - ignored", __func__);
                return;
            }
            // Privacy mode came on during a running pull. The bytes are discarded and the side is
            // asked to abort; the head unit's operation ends when the aborted event arrives.
            if (m_privacyMode) {
                OSW_debugOut(1, "MapRouter::%s() proxy abort operation - privacy mode enabled", __func__);
                proxyAbort(side);
                return;
            }
            rec.m_dataSize += static_cast<uint32_t>(bytes.size());
            // What does not fit is staged and goes in as the kit drains; only an overrun of the
            // staging itself ends the operation.
            if (!rec.m_buffer.put(bytes)) {
                OSW_debugOut(0, "MapRouter::%s() buffer overrun - abort", __func__);
                endOperation(rec, kServiceUnavailable);
                cutAtSide();
            }
            break;
        }
        case E::continueEv:
            if (m_currentServer == nullptr) {
                OSW_debugOut(1, "MapRouter::%s() no operation - ignored", __func__);
                return;
            }
            // The side pauses after a piece until it is continued. If there is no room,
            // m_proxyWaiting remembers the pause and checkProxyContinue resumes the side once the
            // kit has drained enough.
            if (!mayProxyContinue(side)) {
                OSW_debugOut(1, "MapRouter::%s() proxy waiting for continue", __func__);
                rec.m_proxyWaiting = true;
            } else {
                rec.m_proxyWaiting = false;
                OSW_debugOut(1, "MapRouter::%s() proxy continue", __func__);
                proxyContinue(side);
            }
            // The same event can release the other direction: a kit held for lack of data goes on
            // once 240000 bytes have gathered.
            if (rec.m_serverWaiting && mayServerContinue(side)) {
                serverContinue(rec);
            }
            break;
        case E::complete:
            // Released first, so that the kit's own complete event, which calls cutAtSide, finds
            // nothing left to cut.
            endAtSide();
            if (m_currentOper == MAPOP_SET_REGISTRATION) {
                // Recorded only when the side has completed the registration, so a refused or
                // aborted request leaves the earlier value in place.
                rec.m_notifying = m_registration;
            }
            // Set before the kit is continued: its next data request must be able to see the end,
            // or it would be told that more bytes follow.
            rec.m_buffer.setCompleted(true);
            OSW_debugOut(1, "MapRouter::%s() data size[%u]", __func__, rec.m_dataSize);
            if (rec.m_serverWaiting) {
                serverContinue(rec);
            }
            break;
        case E::aborted: {
            const auto oper = parcels.contains("oper") ? parcels.get<map::OperId>("oper") : map::OperId::none;
            // The abort concerns the sending of an event report, so only the notification client
            // is aborted. The head unit's running operation is left untouched.
            if (oper == map::OperId::sendEvent) {
                MAP_ServerAbortNotify(&m_notifyClient);
                break;
            }
            endAtSide();
            // The head unit already has its answer, so no second code is sent. The buffer is still
            // completed and a waiting kit released below.
            if (rec.m_ended) {
                OSW_debugOut(1, "MapRouter::%s() operation already ended", __func__);
            } else if (m_privacyMode) {
                OSW_debugOut(1, "MapRouter::%s() server abort operation - privacy mode enabled", __func__);
                rec.m_ended = true;
                MAP_ServerAbort(&rec.m_server, kServiceUnavailable);
            } else {
                // Either side: the head unit's operation ends with the side's code.
                const auto reason = parcels.contains("reason")
                                        ? parcels.get<map::MapResponseCode>("reason")
                                        : static_cast<map::MapResponseCode>(kServiceUnavailable);
                OSW_debugOut(1, "MapRouter::%s() server abort, reason [%s]", __func__, map::toString(reason));
                rec.m_ended = true;
                MAP_ServerAbort(&rec.m_server, static_cast<uint8_t>(reason));
            }
            rec.m_buffer.setCompleted(true);
            if (rec.m_serverWaiting) {
                serverContinue(rec);
            }
            break;
        }
        case E::ClientParamsRx: {
            const auto params = parcels.get<map::ClientParamsRx>("clientParams");
            OSW_debugOut(1, "MapRouter::%s() flags[%s]", __func__, params.toString().c_str());
            m_serverParams = MapServerMsgParams{};
            // In privacy mode the size is forced to 0: the struct was just zeroed and only the
            // flag for the matching kind of listing is set.
            if (m_privacyMode &&
                (m_currentOper == MAPOP_PULL_FOLDER_LISTING || m_currentOper == MAPOP_PULL_MESSAGE_LISTING)) {
                OSW_debugOut(1, "MapRouter::%s() privacy enabled - force value 0", __func__);
                m_serverParams.flags = m_currentOper == MAPOP_PULL_FOLDER_LISTING
                                           ? MAP_SERVER_PARAM_FOLDER_LISTING_SIZE
                                           : MAP_SERVER_PARAM_MESSAGE_LISTING_SIZE;
                MAP_ServerSetMsgParams(&rec.m_server, &m_serverParams);
            }
            break;
        }
        case E::MasInstanceInfoRx: {
            std::string info = parcels.get<std::string>("instInfo");
            OSW_debugOut(1, "MapRouter::%s() instanceInfo[%s]", __func__, info.c_str());
            info.resize(std::min(info.size(), kMaxInstanceInfo));
            // The text describes the server that answers, so it is returned only if the head unit
            // asked for that very instance. Another id is answered with not found.
            if (m_masInstance == rec.m_server.masInstanceId) {
                MapServerMsgParams params{};
                params.flags = MAP_SERVER_PARAM_MAS_INSTANCE_INFO;
                std::memcpy(params.masInstanceInfo, info.data(), info.size());
                MAP_ServerSetMsgParams(&rec.m_server, &params);
            } else {
                MAP_ServerAbort(&rec.m_server, kNotFound);
            }
            break;
        }
        case E::ready: {
            Instance& s = instance(side);
            // Readiness counts only on an established link; a report outside of one changes
            // nothing.
            if (s.m_state != util::ConnectionState::connected) {
                return;
            }
            if (!parcels.get<bool>("ready")) {
                s.m_ready = false;
                // Losing one side's readiness takes the whole router from 4 back to 3: still
                // connected, but operations that need readiness are refused or wait for a
                // connection by trigger.
                if (m_state == 4) {
                    m_state = 3;
                }
                return;
            }
            s.m_ready = true;
            applyReadiness(false);
            break;
        }
        case E::MessageHandleRx: {
            const std::string handle = parcels.get<std::string>("msgHandle");
            OSW_debugOut(1, "MapRouter::%s() msgHandle[%s]", __func__, handle.c_str());
            // Converted into the member and not a local, because params.msgHandle only points to
            // the text and the push's precomplete event hands out the same storage.
            util::utf8ToGoepUniType(m_msgHandle.data(), m_msgHandle.size(), handle);
            MapServerMsgParams params{};
            params.flags = MAP_SERVER_PARAM_MSG_HANDLE;
            params.msgHandle = m_msgHandle.data();
            MAP_ServerSetMsgParams(&rec.m_server, &params);
            break;
        }
        default:
            break;
    }
}
