// Store of device records of the device database, and its CRC-protected file image.
#pragma once

#include <cstdint>
#include <cstring>
#include <istream>
#include <string>
#include <vector>

#include "bt/BtAddress.h"
#include "bt/DbDevice.h"
#include "debug/OSW_debug.h"
#include "util/Crc32.h"

namespace bt {

// Lets DeviceDatabase work on a store without knowing the record type, the file version or the
// limit, which are template arguments of DbContainer. Pointers handed out refer to elements inside
// the store: adding or removing a device can move them, so they must not be kept across such a
// call.
class DbContainerInterface {
public:
    virtual void clear() = 0;
    virtual unsigned short size() const = 0;
    virtual bool addDevice(const DbDevice* device) = 0;
    virtual bool removeDevice(const BD_ADDR* address) = 0;
    virtual bool removeDevice(unsigned short index) = 0;
    virtual DbDevice* getDeviceByIndex(unsigned short index) = 0;
    virtual DbDevice* findDevice(const BD_ADDR* address) = 0;
    virtual DbDevice* findDevice(unsigned long start, const BtDevAddr* key) = 0;
    virtual DbDevice* findDevice(const BtDevAddr* key, unsigned char crlType) = 0;
    virtual int getDeviceIndex(const DbDevice* device) const = 0;
    virtual std::string deviceAsString(unsigned short index) const = 0;
    virtual void serialize(std::vector<unsigned char>& out) = 0;
    // Stream exceptions of a short file pass to the caller.
    virtual bool deserialize(std::istream& in) = 0;

protected:
    ~DbContainerInterface() = default;
};

namespace detail {
// Address and address type both have to match; findAddress() below compares the address alone.
inline bool sameKey(const BtDeviceRecord& r, const BtDevAddr& key) {
    return std::memcmp(r.bdAddr.addr, key.addr.addr, 6) == 0 && r.addrType == key.addrType;
}
}  // namespace detail

// The file image is a 4-byte checksum, low byte first, then a version byte, a count byte and the
// records. With 77-byte records and 3 devices it takes 6 + 231 = 237 bytes. The count byte limits
// MaxCount to 255 for an image that can be read back.
template <class Record, unsigned char Version, unsigned short MaxCount>
class DbContainer final : public DbContainerInterface {
public:
    static constexpr std::size_t headerSize = 6;
    // The largest file whose checksum can be told: the header and as many records as its count
    // byte can announce.
    static constexpr std::size_t largestFile = headerSize + Record::serializedSize * 255;

    void clear() override {
        m_devices.clear();
        m_crc = 0;
        m_version = Version;
    }

    unsigned short size() const override { return static_cast<unsigned short>(m_devices.size()); }

    bool addDevice(const DbDevice* device) override {
        OSW_ASSERT(device);
        // The address alone decides on a duplicate, whatever the address type, which keeps one
        // record for each address added this way. A full store gives the same answer, so false
        // does not tell the two apart.
        if (findAddress(device->record().bdAddr) != nullptr || m_devices.size() >= MaxCount) {
            OSW_debugOut(1, "%s() Device already exist [%s] or no resources", __func__,
                         BtAddress(device->record().bdAddr).toString().c_str());
            return false;
        }
        Record added;
        // Just the stack's part is copied; what Record adds to it, such as a device type, keeps
        // its default.
        added.record() = device->record();
        m_devices.push_back(added);
        return true;
    }

    bool removeDevice(const BD_ADDR* address) override {
        OSW_ASSERT(address);
        for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
            if (std::memcmp(it->record().bdAddr.addr, address->addr, 6) == 0) {
                m_devices.erase(it);
                return true;
            }
        }
        OSW_debugOut(1, "%s() Device not found [%s]", __func__, BtAddress(*address).toString().c_str());
        return false;
    }

    bool removeDevice(unsigned short index) override {
        if (index >= m_devices.size()) {
            OSW_debugOut(1, "%s() Wrong device index [%d]", __func__, index);
            return false;
        }
        // Later records move down by one, so an index taken before the removal may now name the
        // next device.
        m_devices.erase(m_devices.begin() + index);
        return true;
    }

    DbDevice* getDeviceByIndex(unsigned short index) override {
        if (index >= m_devices.size()) {
            OSW_debugOut(1, "%s() Wrong device index [%d]", __func__, index);
            return nullptr;
        }
        return &m_devices[index];
    }

    DbDevice* findDevice(const BD_ADDR* address) override {
        OSW_ASSERT(address);
        DbDevice* found = findAddress(*address);
        if (!found) {
            OSW_debugOut(1, "%s() Device not found [%s]", __func__, BtAddress(*address).toString().c_str());
        }
        return found;
    }

    DbDevice* findDevice(unsigned long start, const BtDevAddr* key) override {
        OSW_ASSERT(key);
        if (start >= m_devices.size()) {
            OSW_ERROR("Wrong index");
            return nullptr;
        }
        for (std::size_t i = start; i < m_devices.size(); ++i) {
            if (detail::sameKey(m_devices[i].record(), *key)) {
                return &m_devices[i];
            }
        }
        OSW_debugOut(1, "%s() Device not found [%s]", __func__, BtAddress(key->addr).toString().c_str());
        return nullptr;
    }

    DbDevice* findDevice(const BtDevAddr* key, unsigned char crlType) override {
        OSW_ASSERT(key);
        for (auto& d : m_devices) {
            if (detail::sameKey(d.record(), *key) && d.record().crlType == crlType) {
                return &d;
            }
        }
        OSW_debugOut(1, "%s() Device not found [%s]", __func__, BtAddress(key->addr).toString().c_str());
        return nullptr;
    }

    int getDeviceIndex(const DbDevice* device) const override {
        OSW_ASSERT(device);
        for (std::size_t i = 0; i < m_devices.size(); ++i) {
            // Compared by identity, not content: a copy of a stored record gives -1, and the
            // pointer must still be valid, since the log reads through it.
            if (&m_devices[i] == device) {
                return static_cast<int>(i);
            }
        }
        OSW_debugOut(1, "%s() Device not found [%s]", __func__,
                     BtAddress(device->record().bdAddr).toString().c_str());
        return -1;
    }

    std::string deviceAsString(unsigned short index) const override {
        return index < m_devices.size() ? m_devices[index].toString() : std::string();
    }

    void serialize(std::vector<unsigned char>& out) override {
        // Without devices the image still has its 6 header bytes, so an emptied store is a file to
        // write and not an empty buffer.
        std::vector<unsigned char> image(headerSize + Record::serializedSize * m_devices.size(), 0);
        m_version = Version;
        image[4] = Version;
        image[5] = static_cast<unsigned char>(m_devices.size());
        for (std::size_t i = 0; i < m_devices.size(); ++i) {
            m_devices[i].serialize(&image[headerSize + Record::serializedSize * i]);
        }
        // The checksum starts at byte 4, so it covers version, count and records but not itself,
        // and is computed after they are in place.
        m_crc = util::Crc32::calculateExt(&image[4], image.size() - 4, 0);
        for (int i = 0; i < 4; ++i) {
            image[i] = static_cast<unsigned char>(m_crc >> (8 * i));
        }
        out.insert(out.end(), image.begin(), image.end());
    }

    // Appends to the devices already held, so clear() comes first. Nothing is added before both
    // checksum and version have passed. The stream needs its exceptions switched on, because the
    // header is used right after the read.
    bool deserialize(std::istream& in) override {
        unsigned char header[headerSize];
        in.read(reinterpret_cast<char*>(header), headerSize);
        std::vector<unsigned char> body(2 + Record::serializedSize * header[5]);
        // Version and count go back in front of the records, since the checksum was taken over
        // them together.
        body[0] = header[4];
        body[1] = header[5];
        if (body.size() > 2) {
            in.read(reinterpret_cast<char*>(&body[2]), static_cast<std::streamsize>(body.size() - 2));
        }
        const uint32_t stored = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                                static_cast<uint32_t>(header[2]) << 16 |
                                static_cast<uint32_t>(header[3]) << 24;
        if (util::Crc32::calculateExt(body.data(), body.size(), 0) != stored) {
            OSW_ERROR("Wrong crc");
            return false;
        }
        // Checked after the checksum, so a damaged version byte is reported as a wrong checksum,
        // and this message means an intact file of another version.
        if (header[4] != Version) {
            OSW_debugOut(1, "%s() Wrong version [%u]", __func__, header[4]);
            return false;
        }
        m_crc = stored;
        m_version = header[4];
        for (unsigned i = 0; i < header[5]; ++i) {
            // With a count of 12 and a limit of 10, the first 10 records are kept and the call
            // still returns true; the caller sees the cut by comparing size() with the count byte.
            if (m_devices.size() >= MaxCount) {
                OSW_ERROR("max devices limitation reached - device skipped");
                continue;
            }
            m_devices.emplace_back(&body[2 + Record::serializedSize * i]);
        }
        return true;
    }

    // Direct access for the typed operations of the owning database.
    std::vector<Record>& devices() { return m_devices; }

private:
    DbDevice* findAddress(const BD_ADDR& address) {
        for (auto& d : m_devices) {
            if (std::memcmp(d.record().bdAddr.addr, address.addr, 6) == 0) {
                return &d;
            }
        }
        return nullptr;
    }

    uint32_t m_crc = 0;
    unsigned char m_version = Version;
    std::vector<Record> m_devices;
};

}  // namespace bt
