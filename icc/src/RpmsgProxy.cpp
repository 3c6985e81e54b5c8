// The link itself: activation, sending, the receive loop and head-unit broadcasts.
#include "icc/src/RpmsgProxy.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "bt/BtEvents.h"
#include "debug/OSW_debug.h"
#include "icc/src/ExternalSupervisorService.h"
#include "tarn/armi/CallQueueFull.h"
#include "util/SysPath.h"
#include "util/TimeScale.h"
#include "util/event/SystemEvent.h"

using tarn::armi::ErrorCode;

namespace icc {

namespace {

// An incomplete frame is dropped when its rest has not come within this time.
constexpr std::chrono::milliseconds kFrameTimeout{1000};
// Pause before the next read after a failed one, so that a broken device cannot spin the loop.
constexpr std::chrono::milliseconds kReadRetryDelay{100};

}  // namespace

RpmsgProxy::RpmsgProxy(tarn::armi::IoService& io, ExternalSupervisorService& externalSupervisor)
    : m_io(io), m_externalSupervisor(externalSupervisor), m_frameTimer(io), m_retryTimer(io) {
    m_externalSupervisor.setRpmsgProxy(this);
}

RpmsgProxy::~RpmsgProxy() {
    OSW_debugOut(0, "RpmsgProxy::%s() ", "~RpmsgProxy");
    // Calls still waiting complete with an error now; nothing is answered any more.
    m_closing = true;
    m_configProxy.reset();
    m_huProxy.reset();
    m_nadProxy.reset();
    m_wlanProxy.reset();
    m_frameTimer.cancel();
    m_retryTimer.cancel();
    m_devRpmsg.reset();
}

bool RpmsgProxy::initialize(const std::string& devicePath, bool wlanEnabled) {
    int fd = ::open(util::sysPath(devicePath).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        OSW_debugOut(0, "RpmsgProxy::%s() device opened for R/W operation", "initialize");
        m_devRpmsg = std::make_unique<tarn::armi::net::posix::stream_descriptor>(m_io, fd);
    } else {
        OSW_ERROR("failed to open device %s", devicePath.c_str());
    }
    if (wlanEnabled) {
        m_nadProxy = std::make_shared<NadAdapterProxy>(m_io, "NadAdapter");
        if (!m_nadProxy->open()) {
            OSW_debugOut(0, "RpmsgProxy::%s() failed to connect to nad adapter interface (nad service)",
                         "initialize");
            return false;
        }
    } else {
        OSW_debugOut(0, "%s() WLAN not enabled in this device", "initialize");
    }
    m_huProxy = std::make_shared<HuAdapterProxy>(m_io);
    m_huProxy->addServiceListener(this);
    if (wlanEnabled) {
        m_wlanProxy = std::make_shared<WlanConfProxy>(m_io);
    } else {
        OSW_debugOut(0, "%s() WLAN not enabled in this device", "initialize");
    }
    m_configProxy = std::make_shared<ConfigurationProxy>(m_io, "Configuration");
    if (!m_huProxy->open()) {
        OSW_debugOut(0, "RpmsgProxy::%s() failed to connect to hu adapter interface (hu service)",
                     "initialize");
        return false;
    }
    if (m_wlanProxy && !m_wlanProxy->open()) {
        OSW_debugOut(0, "RpmsgProxy::%s() failed to connect to wlan conf interface (net config service)",
                     "initialize");
        return false;
    }
    if (!m_configProxy->open()) {
        OSW_debugOut(0, "RpmsgProxy::%s() failed to connect to wlan configuration interface (config service)",
                     "initialize");
        return false;
    }
    if (m_devRpmsg) {
        notifyAlive();
        sendAppVersionInfo();
        sendSignalStrength();
        sendNetworkSignalInformation();
        sendIpAddressesInformation(0, "0.0.0.0", "");
        receiveMessage();
    } else {
        OSW_ERROR("!!!!!! rpmsg receiver not started !!!!!!");
    }
    return true;
}

bool RpmsgProxy::sendResponse(uint16_t id, uint16_t rSeq, uint16_t rStatus,
                              const std::vector<uint8_t>& payload) {
    OSW_debugOut(0, "RpmsgProxy::%s() id: %u, rSeq: %u, rStatus: %u, dataSize: %u, total size: %u",
                 "sendResponse", id, rSeq, rStatus, static_cast<unsigned>(payload.size()),
                 static_cast<unsigned>(payload.size() + kRpmsgHeaderSize));
    RpmsgHeader header{id, m_sendSeq, rSeq, rStatus, 0};
    ++m_sendSeq;
    std::vector<uint8_t> bytes = encodeFrame(header, payload);
    if (m_devRpmsg) {
        ErrorCode ec;
        tarn::armi::net::write(*m_devRpmsg, tarn::armi::net::buffer(bytes), ec);
        if (ec) {
            throw std::system_error(ec, "write");
        }
        return true;
    }
    OSW_debugOut(0, "RpmsgProxy::%s() m_devRpmsg not available, message dump:", "sendResponse");
    OSW_debugOut(0, "%s() memdump @ %p [%s], size: %u", "sendResponse",
                 static_cast<const void*>(bytes.data()), "msg", static_cast<unsigned>(bytes.size()));
    OSW_debugMemDump(0, bytes.data(), bytes.size());
    return false;
}

void RpmsgProxy::receiveMessage() {
    if (!m_devRpmsg) {
        return;
    }
    m_devRpmsg->async_read_some(tarn::armi::net::buffer(m_rxBuffer),
                                [this](const ErrorCode& ec, size_t bytes) { onReceived(ec, bytes); });
}

void RpmsgProxy::onReceived(const ErrorCode& ec, size_t bytes) {
    if (ec == tarn::armi::net::error::operation_aborted || m_closing) {
        return;
    }
    if (ec) {
        OSW_ERROR("Error on receive: %s", ec.message().c_str());
        m_retryTimer.expires_after(util::scaled(kReadRetryDelay));
        m_retryTimer.async_wait([this](const ErrorCode& e) {
            if (!e && !m_closing) {
                receiveMessage();
            }
        });
        return;
    }
    m_reader.feed(m_rxBuffer.data(), bytes, [this, bytes](RpmsgFrame&& frame) {
        ++m_framesReceived;
        OSW_debugOut(0, "RpmsgProxy::%s() received msg: %u, seq: %u, data len: %u (read %u bytes)",
                     "operator()", frame.header.id, frame.header.seq, frame.header.dataSize,
                     static_cast<unsigned>(bytes));
        handleMessage(frame);
    });
    if (m_closing) {
        return;
    }
    if (m_reader.midFrame()) {
        armFrameTimer();
    }
    receiveMessage();
}

void RpmsgProxy::armFrameTimer() {
    if (m_frameTimerArmed) {
        return;
    }
    m_frameTimerArmed = true;
    uint64_t frame = m_framesReceived;
    m_frameTimer.expires_after(util::scaled(kFrameTimeout));
    m_frameTimer.async_wait([this, frame](const ErrorCode& ec) {
        m_frameTimerArmed = false;
        if (ec || m_closing || !m_reader.midFrame()) {
            return;
        }
        if (frame == m_framesReceived) {
            OSW_ERROR("incomplete message dropped after %u bytes", static_cast<unsigned>(m_reader.pending()));
            m_reader.reset();
        } else {
            armFrameTimer();  // a later frame is under way: it gets its own time
        }
    });
}

void RpmsgProxy::reply(Request request, uint16_t status, const std::vector<uint8_t>& payload) {
    if (m_closing) {
        return;
    }
    sendResponse(request.id, request.seq, status, payload);
}

void RpmsgProxy::handleMessage(const RpmsgFrame& frame) {
    Handler handler = handlerOf(frame.header.id);
    if (handler == nullptr) {
        OSW_ERROR("Unknown message received with ID: %u", frame.header.id);
        reply({frame.header.id, frame.header.seq}, kStatusError);
        return;
    }
    // A service call refused for its full call queue answers the message busy.
    tarn::armi::refuseWhenBusy([&] { (this->*handler)(frame); },
                               [&] {
                                   OSW_debugOut(0, "RpmsgProxy::%s() service busy - message %u refused",
                                                "handleMessage", frame.header.id);
                                   reply({frame.header.id, frame.header.seq}, kStatusBusy);
                               });
}

bool RpmsgProxy::isHuProxyOpen() {
    return m_huProxy && m_huProxy->open();
}

bool RpmsgProxy::huReady(const RpmsgFrame& frame, const char* method) {
    if (!isHuProxyOpen()) {
        reply({frame.header.id, frame.header.seq}, kStatusError);
        return false;
    }
    if (m_huProxy->isCallClosurePending(method)) {
        OSW_debugOut(0, "RpmsgProxy::%s() %s in progress, send result not available", "huReady", method);
        reply({frame.header.id, frame.header.seq}, kStatusError);
        return false;
    }
    return true;
}

void RpmsgProxy::logIoError(const ErrorCode& ec) {
    OSW_ERROR("i/o error %s", ec.message().c_str());
}

void RpmsgProxy::onServiceEvent(const HuEvent& event) {
    if (auto pairing = dynamic_cast<const bt::PairingReqEvent*>(&event)) {
        switch (pairing->getEventId()) {
            case bt::PairingReqEvents::SspPairingReq: {
                const auto& parcels = pairing->getParcels();
                if (!parcels.contains("number")) {
                    OSW_ERROR("pairing request without pass code");
                    return;
                }
                uint32_t code = parcels.get<uint32_t>("number");
                OSW_debugOut(0, "RpmsgProxy::%s() pass code: %u", "onServiceEvent", code);
                sendHuPairingPassCode(code);
                break;
            }
            case bt::PairingReqEvents::LegacyPairingReq:
                OSW_debugOut(0, "RpmsgProxy::%s() legacy pairing request", "onServiceEvent");
                break;
            default:
                OSW_ERROR("pairing request unknown event");
                break;
        }
    } else if (auto system = dynamic_cast<const util::SystemEvent*>(&event)) {
        if (system->getSystemEventId() == util::SystemEvents::privacyMode && system->getOrigin() != this &&
            system->getParcels().contains("mode")) {
            OSW_debugOut(0, "RpmsgProxy::%s() privacy mode changed[%d]", "onServiceEvent",
                         static_cast<int>(system->getParcels().get<bool>("mode")));
        }
    }
}

}  // namespace icc
