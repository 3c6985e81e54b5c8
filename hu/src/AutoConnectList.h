// The ordered list of devices the head-unit side connects by itself, most preferred first,
// with a cursor for walking it and per-run denied flags that are never saved.
#pragma once

#include <cstddef>
#include <istream>
#include <list>
#include <ostream>
#include <string>
#include <vector>

#include <cereal/cereal.hpp>
#include <cereal/types/list.hpp>
#include <cereal/types/string.hpp>

#include "bt/BtAddress.h"

class AutoConnectList {
public:
    static constexpr std::uint32_t classVersion = 1;

    class Device {
    public:
        Device() = default;
        explicit Device(const bt::BtAddress& address) : address(address) {}
        Device(const bt::BtAddress& address, const std::string& name) : address(address), name(name) {}
        // A copy is never denied.
        Device(const Device& other) : address(other.address), name(other.name) {}
        Device& operator=(const Device& other) {
            address = other.address;
            name = other.name;
            denied = false;
            return *this;
        }
        std::string toString() const;

        template <class Archive>
        void serialize(Archive& ar) {
            ar(address, name);
        }

        bt::BtAddress address;
        std::string name;
        bool denied = false;
    };

    AutoConnectList() : m_cursor(m_devices.end()) {}
    AutoConnectList(const AutoConnectList&) = delete;
    AutoConnectList& operator=(const AutoConnectList&) = delete;

    Device* getTopDevice();
    Device* getNextDevice();
    std::size_t size() const { return m_devices.size(); }
    bool isTopDev(const bt::BtAddress& address) const;
    bool isNadDeviceOnList() const;
    bool isDenied(const bt::BtAddress& address) const;
    bool setDenied(const bt::BtAddress& address);
    bool moveToTop(const bt::BtAddress& address, const std::string& name);
    bool removeDevice(const bt::BtAddress& address);
    bool synchronizeDeviceList(const std::vector<bt::BtAddress>& paired);
    void clone(AutoConnectList& target) const;
    void clear();
    void removeAllDevice() { clear(); }
    std::string toString() const;

    template <class Archive>
    void save(Archive& ar, std::uint32_t) const {
        ar(m_devices);
    }
    // Another version than 1 leaves the list empty. Devices read before a failure stay.
    template <class Archive>
    void load(Archive& ar, std::uint32_t version) {
        clear();
        if (version == classVersion) {
            ar(m_devices);
        }
        m_cursor = m_devices.begin();
    }

private:
    std::list<Device>::iterator find(const bt::BtAddress& address);
    std::list<Device>::const_iterator find(const bt::BtAddress& address) const;

    std::list<Device> m_devices;
    std::list<Device>::iterator m_cursor;
};

CEREAL_CLASS_VERSION(AutoConnectList, AutoConnectList::classVersion)

std::ostream& operator<<(std::ostream& out, const AutoConnectList::Device& device);
std::ostream& operator<<(std::ostream& out, const AutoConnectList& list);

// The list's file: cereal XML, written atomically.
namespace autoconnect {

// No file of the list is larger: a larger one is damage (not read), and a list whose file would be
// larger is not saved.
constexpr std::size_t kFileLimit = std::size_t(1) << 20;
// Nor do its elements nest deeper (the writer's nest 7 deep).
constexpr std::size_t kMaxDepth = 64;

// False with an error line when the file cannot be written; the old file then stays.
bool save(const AutoConnectList& list, const std::string& path);
// False when the file is missing, malformed, nested deeper than kMaxDepth, larger than kFileLimit,
// unreadable, or not the very text the writer writes for what it holds (another class version reads
// as an empty list); list holds what was read. Such a file, or a FIFO or folder in its place, is
// kept aside (tarn_file_keep_aside).
bool load(AutoConnectList& list, const std::string& path);
// The same from a stream.
bool parse(AutoConnectList& list, std::istream& in);

}  // namespace autoconnect
