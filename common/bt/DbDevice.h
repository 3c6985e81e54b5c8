// One stored device record of the device database and the head-unit record with its type.
#pragma once

#include <cstdint>
#include <string>

#include "bluesdk/btkit.h"
#include "bt/BtTypes.h"

namespace bt {

class DbDevice {
public:
    static constexpr std::size_t recordSize = sizeof(BtDeviceRecord);

    DbDevice();
    explicit DbDevice(const BtDeviceRecord& record) : m_record(record) {}
    virtual ~DbDevice() = default;

    // Derived records define their serialised form; the base versions stop the program.
    virtual void serialize(uint8_t* buffer) const;
    virtual void deserialize(const uint8_t* buffer);
    // The link key is masked.
    virtual std::string toString() const;

    BtDeviceRecord& record() { return m_record; }
    const BtDeviceRecord& record() const { return m_record; }

protected:
    BtDeviceRecord m_record;
};

}  // namespace bt

class HuDeviceDbDevice : public bt::DbDevice {
public:
    static constexpr std::size_t serializedSize = bt::DbDevice::recordSize + 1;

    HuDeviceDbDevice() = default;
    explicit HuDeviceDbDevice(const uint8_t* buffer) { deserialize(buffer); }
    explicit HuDeviceDbDevice(const bt::DbDevice& device) : bt::DbDevice(device.record()) {}

    void clear();
    void serialize(uint8_t* buffer) const override;
    void deserialize(const uint8_t* buffer) override;
    std::string toString() const override;

    bt::RemoteDeviceType type() const { return m_type; }
    void setType(bt::RemoteDeviceType type) { m_type = type; }

private:
    bt::RemoteDeviceType m_type = bt::RemoteDeviceType::undefined;
};
