/*
 * Asks a connected phone, one query at a time, which of a list of services it offers.
 * searchServices() stores the list in m_pending and sends the first query; each response handled
 * by handleEvent() removes the front entry and sends the next. The services found gather in
 * m_found and go out in one Services event when the list is empty, while an error ends the search
 * with Failed. A non-empty m_pending marks a running search, and m_query and m_block belong to its
 * current query.
 */
#include "phone/src/BtSdp.h"

#include <algorithm>

#include "debug/OSW_debug.h"

namespace ph {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr BtStatus kBusy = 11;
constexpr BtStatus kInvalidParm = 18;
constexpr uint16_t kMaxRecords = 16;

struct Known {
    bt::SdpServiceClass service;
    const char* logName;
    const char* foundLog;
};

// Only services listed here can be searched; the table also serves to recognise which service a
// response belongs to.
const Known kKnown[] = {
    {bt::SdpServiceClass::SerialPort, "SPP", "SPP"},
    {bt::SdpServiceClass::ObexFileTransfer, "OBEX_FILE_TRANSFER", "OBEX"},
    {bt::SdpServiceClass::HfAudioGateway, "HF Audio Gateway", "HFAG"},
    {bt::SdpServiceClass::SimAccess, "SIM Access", "SIM Access"},
    {bt::SdpServiceClass::PbapServer, "PBAP", "PBAP"},
    {bt::SdpServiceClass::MapServer, "MAP", "MAP"},
};

const Known* known(bt::SdpServiceClass service) {
    for (const auto& k : kKnown) {
        if (k.service == service) {
            return &k;
        }
    }
    return nullptr;
}

}  // namespace

BtSdp::BtSdp() : util::EventEmitter("BtSdp") {}

// Builds the query's parameters and leaves the block untouched for an unknown service. A service
// value of 0x1101 gives 35 03 19 11 01 00 10, high bytes first.
bool BtSdp::parameterBlock(bt::SdpServiceClass service, ParameterBlock& block) {
    if (known(service) == nullptr) {
        return false;
    }
    const auto uuid = static_cast<uint16_t>(service);
    // A sequence of one 16-bit UUID, then the maximum record count.
    block = {0x35,
             0x03,
             0x19,
             static_cast<uint8_t>(uuid >> 8),
             static_cast<uint8_t>(uuid & 0xFF),
             static_cast<uint8_t>(kMaxRecords >> 8),
             static_cast<uint8_t>(kMaxRecords & 0xFF)};
    return true;
}

// PENDING means that one closing event will follow; any other status means that no search was
// started. The phone must already be connected, as the query runs on its existing link.
BtStatus BtSdp::searchServices(const bt::BtAddress& address, const std::vector<bt::SdpServiceClass>& services,
                               BtHandler* handler) {
    Lock lock(m_mutex);
    BtStatus s;
    BtRemoteDevice* remDev = nullptr;
    if (!m_pending.empty()) {
        s = kBusy;
    } else if (services.empty()) {
        s = kInvalidParm;
    } else if (handler == nullptr) {
        s = BT_STATUS_FAILED;
    } else if ((remDev = ME_FindRemoteDeviceP(address.toBdAddr().addr)) == nullptr) {
        s = BT_STATUS_NO_CONNECTION;
    } else {
        m_pending.assign(services.begin(), services.end());
        m_found.clear();
        m_address = address;
        s = requestService(m_pending.front(), remDev, handler->callback);
        if (s != BT_STATUS_PENDING) {
            // Without this the list would look like a running search and later calls would get
            // kBusy.
            m_pending.clear();
        }
    }
    OSW_debugOut(1, "Dsp::%s() status [%s]", __func__, bt::btStatusToString(s));
    return s;
}

BtStatus BtSdp::requestService(bt::SdpServiceClass service, BtRemoteDevice* remDev, BtCallback callback) {
    // The callers hold the mutex already, which is why it has to be recursive.
    Lock lock(m_mutex);
    const Known* k = known(service);
    if (k == nullptr || !parameterBlock(service, m_block)) {
        OSW_debugOut(1, "Dsp::%s() query for service [%s] status [%s]", __func__, "Unknow",
                     bt::btStatusToString(BT_STATUS_FAILED));
        return BT_STATUS_FAILED;
    }
    m_query = SdpQueryToken{};
    m_query.rm = remDev;
    m_query.type = BSQT_SERVICE_SEARCH_REQ;
    // The query keeps a pointer to the parameters, so the block is a member and must stay
    // unchanged until the response has been handled.
    m_query.parms = m_block.data();
    m_query.plen = static_cast<uint16_t>(m_block.size());
    m_query.contState = 0;
    m_query.callback = callback;
    BtStatus s = SDP_Query(&m_query, BSQM_FIRST);
    OSW_debugOut(1, "Dsp::%s() query for service [%s] status [%s]", __func__, k->logName,
                 bt::btStatusToString(s));
    return s;
}

void BtSdp::handleEvent(const ::BtEvent* event) {
    if (event == nullptr) {
        return;
    }
    // Events are collected under the lock and emitted after it is released, so a listener can
    // start the next search from its callback.
    Events events;
    {
        Lock lock(m_mutex);
        const auto* token = static_cast<const SdpQueryToken*>(event->p.family);
        // Drops events of other queries and those that arrive when no search is running.
        if (m_pending.empty() || token != &m_query) {
            return;
        }
        switch (event->eType) {
            case SDEVENT_QUERY_RSP:
                onResponse(*token, events);
                break;
            case SDEVENT_QUERY_ERR:
            case SDEVENT_QUERY_FAILED:
                OSW_debugOut(1, "Dsp::%s() SDP Query Error/Failed", __func__);
                fail(events);
                break;
            default:
                break;
        }
    }
    for (const auto& e : events) {
        emit(*e);
    }
}

void BtSdp::onResponse(const SdpQueryToken& token, Events& events) {
    // The response starts with the record count, high byte first: 00 02 means two records. A
    // missing or shorter result counts as none.
    const uint16_t count = token.results != nullptr && token.rLen >= 2
                               ? static_cast<uint16_t>(token.results[0] << 8 | token.results[1])
                               : 0;
    OSW_debugOut(1, "Dsp::%s() SDEVENT_QUERY_RSP datalen[%u] Services found[%u]", __func__, token.rLen,
                 count);
    if (count > 0) {
        const Known* answered = nullptr;
        for (const auto& k : kKnown) {
            ParameterBlock block;
            // The response does not name its service, so the parameters of the query are compared
            // with the block of each known service.
            if (parameterBlock(k.service, block) && token.plen == block.size() && token.parms != nullptr &&
                std::equal(block.begin(), block.end(), token.parms)) {
                answered = &k;
            }
        }
        if (answered != nullptr) {
            OSW_debugOut(1, "Dsp::%s() %s found", __func__, answered->foundLog);
            m_found.push_back(answered->service);
        } else {
            OSW_debugOut(1, "Dsp::%s() SDP Query responded but with wrong profile", __func__);
        }
    }
    // The entry goes whether or not the service was found; zero records just leave it out of the
    // result.
    m_pending.pop_front();
    if (m_pending.empty()) {
        // Sent even if nothing was found, with an empty list.
        auto done = std::make_shared<bt::BtSdpEvent>(bt::BtSdpEvents::Services);
        done->getParcels().add<bt::BtAddress>("btaddr") = m_address;
        done->getParcels().add<std::vector<bt::SdpServiceClass>>("services") = m_found;
        m_found.clear();
        events.push_back(done);
        return;
    }
    // The token is m_query itself, which requestService() resets; link and callback survive
    // because they are passed by value. If the next query cannot start, the whole search fails.
    if (requestService(m_pending.front(), token.rm, token.callback) != BT_STATUS_PENDING) {
        fail(events);
    }
}

// Services found so far are dropped, and the emptied list lets a new search begin.
void BtSdp::fail(Events& events) {
    m_pending.clear();
    m_found.clear();
    auto failed = std::make_shared<bt::BtSdpEvent>(bt::BtSdpEvents::Failed);
    failed->getParcels().add<bt::BtAddress>("btaddr") = m_address;
    events.push_back(failed);
}

}  // namespace ph
