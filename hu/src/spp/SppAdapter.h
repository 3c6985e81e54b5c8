// One serial-port-profile server port of the stack kit as a byte stream: its service record,
// one accepted RFCOMM connection, a receive and a transmit ring of its own, and link events
// (SppAdapterEvent) emitted on the stack thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "bluesdk/spp.h"
#include "bt/BtAddress.h"
#include "hu/src/spp/SppIo.h"
#include "util/Status.h"
#include "util/event/EventEmitter.h"

class SppAdapter : public SppIo, public util::EventEmitter {
public:
    // One attribute value of the service record.
    class SdpAttr {
    public:
        void set(const uint8_t* data, uint16_t length);
        uint8_t* data() { return m_buffer.get(); }
        uint16_t length() const { return m_length; }

    private:
        std::unique_ptr<uint8_t[]> m_buffer;
        uint16_t m_length = 0;
    };

    static constexpr std::size_t kUuidSize = 16;

    SppAdapter(uint32_t rxSize, uint32_t txSize);
    ~SppAdapter() override;
    SppAdapter(const SppAdapter&) = delete;
    SppAdapter& operator=(const SppAdapter&) = delete;

    // uuid: the 16 bytes of the service class in written order, or null for the serial port.
    BtStatus activate(const uint8_t* uuid, const std::string& serviceName, const std::string& adapterName);
    BtStatus open();
    BtStatus close();
    BtStatus deactivate();
    util::ConnectionState getConnectionState() const { return m_connState.load(); }
    void clearRxBuffer();
    void clearTxBuffer();
    static const char* discReason(uint16_t reason);

    uint8_t writeData(const uint8_t* data, uint32_t* len, bool logText) override;
    using SppIo::writeData;
    uint32_t getFreeSpace4WriteData() override;
    uint8_t readData(uint8_t* buffer, uint32_t* len) override;

    uint32_t bytesWritten() const { return m_bytesWritten.load(); }
    uint32_t bytesRead() const { return m_bytesRead.load(); }

private:
    enum { kAttrCount = 6 };

    static void staticCallback(SppDev* dev, SppCallbackParms* parms);
    void onKitEvent(const SppCallbackParms& parms);
    void emitLinkEvent(int id, const bt::BtAddress* address);
    void buildRecord(const uint8_t* uuid, const std::string& serviceName);

    std::atomic<bool> m_activated{false};
    RingBuf m_rxRing{};
    RingBuf m_txRing{};
    uint32_t m_rxSize;
    uint32_t m_txSize;
    uint8_t* m_rxStorage;
    uint8_t* m_txStorage;
    SppDev m_dev{};
    BtPacket m_packet{};
    BtRemoteDevice* m_remDev = nullptr;
    bt::BtAddress m_remoteAddress;  // stack thread only
    std::atomic<uint32_t> m_bytesWritten{0};
    std::atomic<uint32_t> m_bytesRead{0};
    std::atomic<util::ConnectionState> m_connState{util::ConnectionState::disconnected};
    std::string m_name;
    SdpAttr m_serviceClassList;
    SdpAttr m_profileDescriptorList;
    SdpAttr m_serviceName;
    SdpAttr m_protocolDescriptorList;
    SdpAttribute m_attributes[kAttrCount]{};
    SppService m_service{};
    SdpRecord m_record{};
};
