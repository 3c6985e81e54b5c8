// The message router's event reports toward the head unit's notification server.
#include <algorithm>
#include <vector>

#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "hu/src/MapRouter.h"

void MapRouter::serverNotifyStaticCallback(MapServerCallbackParms* parms) {
    OSW_ASSERT(m_instance != nullptr);
    m_instance->serverNotifyCallback(parms);
}

std::size_t MapRouter::queuedReports() const {
    std::lock_guard<std::mutex> lock(m_eventOffsetsMutex);
    return m_eventOffsets.size();
}

// Event loop.
void MapRouter::queueReport(ProfileProxyService side, const std::vector<uint8_t>& report) {
    const uint8_t inst = record(side).m_server.masInstanceId;
    if (m_privacyMode) {
        OSW_debugOut(1, "MapRouter::%s() privacy mode enabled - notification ignored", __func__);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_eventOffsetsMutex);
        if (report.size() >= m_eventBuffer.free()) {
            OSW_debugOut(1, "MapRouter::%s() Send event buffer full! Instance [%d]", __func__, inst);
            return;
        }
        m_eventBuffer.write(report.data(), report.size());
        m_eventOffsets.push_back(QueuedReport{static_cast<int32_t>(report.size()), inst});
    }
    bool idle = true;
    if (m_notifyIdle.compare_exchange_strong(idle, false)) {
        sendFrontReport();
    } else {
        OSW_debugOut(1, "MapRouter::%s() Send event in progress - postponed, inst [%d]", __func__, inst);
    }
}

// Starts the front report with its own instance; the caller has made the link busy.
void MapRouter::sendFrontReport() {
    uint8_t inst;
    {
        std::lock_guard<std::mutex> lock(m_eventOffsetsMutex);
        if (m_eventOffsets.empty()) {
            m_notifyIdle = true;
            return;
        }
        inst = m_eventOffsets.front().instance;
        // Before the call: the stack may report on the report at once.
        m_reportInFlight = true;
    }
    const BtStatus s = MAP_ServerSendEvent(&m_notifyClient, inst);
    OSW_debugOut(1, "MapRouter::%s() MAP_ServerSendEvent[%s] instance [%d]", __func__,
                 bt::btStatusToString(s), inst);
    if (s != BT_STATUS_PENDING && s != BT_STATUS_SUCCESS) {
        std::lock_guard<std::mutex> lock(m_eventOffsetsMutex);
        // In progress: a report is on the way still.
        m_reportInFlight = s == BT_STATUS_IN_PROGRESS;
        m_notifyIdle = true;
    }
}

// Under m_eventOffsetsMutex: the front report leaves the queue with the bytes it has not sent.
void MapRouter::dropFrontReport() {
    if (m_eventOffsets.empty()) {
        return;
    }
    std::vector<uint8_t> rest(static_cast<std::size_t>(std::max(m_eventOffsets.front().length, 0)));
    m_eventBuffer.read(rest.data(), rest.size());
    m_eventOffsets.pop_front();
}

// Stack thread.
void MapRouter::serverNotifyCallback(MapServerCallbackParms* parms) {
    OSW_ASSERT(parms);
    OSW_debugOut(1, "MapRouter::%s() notify event[%d][%s] operation[%d][%s]", __func__, parms->event,
                 map::eventToStr(parms->event), parms->oper, map::operToStr(parms->oper));
    switch (parms->event) {
        case MAP_EVENT_SERVER_TP_CONNECTED:
            OSW_debugOut(1, "MapRouter::%s() MAP Server Transport Connection has come up.", __func__);
            break;
        case MAP_EVENT_SERVER_TP_DISCONNECTED: {
            // A report cut by the drop is not sent again: its rest leaves the queue. Between a
            // completed report and the step that sends the next nothing is cut: that step keeps
            // the link busy and decides.
            std::lock_guard<std::mutex> lock(m_eventOffsetsMutex);
            if (m_reportInFlight) {
                dropFrontReport();
                m_reportInFlight = false;
                m_notifyIdle = true;
            }
            OSW_debugOut(1, "MapRouter::%s() MAP Server Transport Layer disconnected, \"%s\".", __func__,
                         map::discReason(parms->u.discReason));
            break;
        }
        case MAP_EVENT_COMPLETE:
            // Only now has the head unit taken the front report.
            if (parms->oper == MAPOP_SEND_EVENT) {
                std::lock_guard<std::mutex> lock(m_eventOffsetsMutex);
                dropFrontReport();
                m_reportInFlight = false;
            }
            // Decided on the event loop, where reports are queued: the link stays busy while
            // reports wait.
            post([this] {
                if (queuedReports() > 0) {
                    sendFrontReport();
                } else {
                    m_notifyIdle = true;
                }
            });
            break;
        case MAP_EVENT_ABORTED: {
            std::lock_guard<std::mutex> lock(m_eventOffsetsMutex);
            m_eventBuffer.clear();
            m_eventOffsets.clear();
            m_reportInFlight = false;
            m_notifyIdle = true;
            break;
        }
        case MAP_EVENT_DATA_REQ: {
            auto& req = parms->u.dataReq;
            if (req.type != MAP_DATA_REQ_READ_FLEX) {
                OSW_debugOut(1, "MapRouter::%s() Provide Data Req: unknown type", __func__);
                break;
            }
            if (parms->oper != MAPOP_SEND_EVENT) {
                break;
            }
            std::lock_guard<std::mutex> lock(m_eventOffsetsMutex);
            const int32_t front = m_eventOffsets.empty() ? 0 : m_eventOffsets.front().length;
            const std::size_t n =
                std::min<std::size_t>(req.len, static_cast<std::size_t>(std::max(front, 0)));
            req.len = static_cast<uint16_t>(m_eventBuffer.read(req.buffer, n));
            req.more = 0;
            if (!m_eventOffsets.empty()) {
                m_eventOffsets.front().length -= req.len;
                req.more = m_eventOffsets.front().length > 0 ? 1 : 0;
            }
            OSW_debugOut(1, "MapRouter::%s() Provide Data Req: buff len[%d], more[%d]", __func__, req.len,
                         req.more);
            break;
        }
        case MAP_EVENT_PROVIDE_PARAMS:
            parms->u.provideParams = 1;
            break;
        case MAP_EVENT_OBJECT_LENGTH_REQ:
            parms->u.objectLength.length = 0;
            break;
        case 8:
        case 9:
        case 10:
            break;
        default:
            OSW_debugOut(1, "MapRouter::%s() MAP Server: MNS Unexpected event", __func__);
            break;
    }
}
