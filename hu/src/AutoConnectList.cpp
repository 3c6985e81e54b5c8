#include "hu/src/AutoConnectList.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <cereal/archives/xml.hpp>

#include "debug/OSW_debug.h"
#include "util/SysPath.h"
#include "util/tarn_file.h"

std::string AutoConnectList::Device::toString() const {
    return "addr[" + address.toString() + "] name[" + name + "]";
}

std::list<AutoConnectList::Device>::iterator AutoConnectList::find(const bt::BtAddress& address) {
    for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
        if (it->address == address) {
            return it;
        }
    }
    return m_devices.end();
}

std::list<AutoConnectList::Device>::const_iterator AutoConnectList::find(const bt::BtAddress& address) const {
    for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
        if (it->address == address) {
            return it;
        }
    }
    return m_devices.end();
}

AutoConnectList::Device* AutoConnectList::getTopDevice() {
    m_cursor = m_devices.begin();
    return m_devices.empty() ? nullptr : &*m_cursor;
}

AutoConnectList::Device* AutoConnectList::getNextDevice() {
    if (m_devices.empty()) {
        return nullptr;
    }
    if (m_cursor == m_devices.end()) {
        m_cursor = m_devices.begin();
    } else {
        ++m_cursor;
    }
    return m_cursor == m_devices.end() ? nullptr : &*m_cursor;
}

bool AutoConnectList::isTopDev(const bt::BtAddress& address) const {
    return !m_devices.empty() && m_devices.front().address == address;
}

bool AutoConnectList::isNadDeviceOnList() const {
    bool found = false;
    for (const auto& device : m_devices) {
        found = found || device.address.isTarnPoolAddress();
    }
    OSW_debugOut(1, "AuConnList::%s() [%d]", __func__, found);
    return found;
}

bool AutoConnectList::isDenied(const bt::BtAddress& address) const {
    const auto it = find(address);
    return it != m_devices.end() && it->denied;
}

bool AutoConnectList::setDenied(const bt::BtAddress& address) {
    const auto it = find(address);
    const bool found = it != m_devices.end();
    if (found) {
        it->denied = true;
    }
    OSW_debugOut(1, "AuConnList::%s() [%d] addr[%s]", __func__, found, address.toString().c_str());
    return found;
}

bool AutoConnectList::moveToTop(const bt::BtAddress& address, const std::string& name) {
    bool changed = true;
    const auto it = find(address);
    const bool rename = !name.empty() && it != m_devices.end() && it->name != name;
    if (it == m_devices.end()) {
        m_devices.emplace_front(address, name);
    } else if (it == m_devices.begin()) {
        changed = rename;
        if (rename) {
            it->name = name;
        }
    } else {
        Device copy(*it);
        if (rename) {
            copy.name = name;
        }
        m_devices.erase(it);
        m_devices.push_front(copy);
    }
    m_cursor = m_devices.begin();
    OSW_debugOut(1, "AuConnList::%s() [%d] addr[%s]", __func__, changed, address.toString().c_str());
    return changed;
}

bool AutoConnectList::removeDevice(const bt::BtAddress& address) {
    const auto it = find(address);
    const bool found = it != m_devices.end();
    if (found) {
        const bool wasFirst = it == m_devices.begin();
        auto before = it;
        if (!wasFirst) {
            --before;
        }
        m_devices.erase(it);
        m_cursor = wasFirst ? m_devices.begin() : before;
    }
    OSW_debugOut(1, "AuConnList::%s() [%d] addr[%s]", __func__, found, address.toString().c_str());
    return found;
}

bool AutoConnectList::synchronizeDeviceList(const std::vector<bt::BtAddress>& paired) {
    bool removed = false;
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        const auto& address = it->address;
        bool keep = address.isTarnPoolAddress() || address.isZero();
        for (const auto& p : paired) {
            keep = keep || p == address;
        }
        if (keep) {
            ++it;
            continue;
        }
        OSW_debugOut(1, "AuConnList::%s() removed address[%s]", __func__, address.toString().c_str());
        m_devices.erase(it);
        removed = true;
        it = m_devices.begin();
        m_cursor = it;
    }
    OSW_debugOut(1, "AuConnList::%s() [%d]", __func__, removed);
    return removed;
}

void AutoConnectList::clone(AutoConnectList& target) const {
    target.m_devices.assign(m_devices.begin(), m_devices.end());
    target.m_cursor = target.m_devices.begin();
}

void AutoConnectList::clear() {
    m_devices.clear();
    m_cursor = m_devices.end();
}

std::string AutoConnectList::toString() const {
    std::string text;
    for (const auto& device : m_devices) {
        text += "dev[" + device.toString() + "] ";
    }
    return text;
}

std::ostream& operator<<(std::ostream& out, const AutoConnectList::Device& device) {
    return out << device.toString();
}

std::ostream& operator<<(std::ostream& out, const AutoConnectList& list) {
    return out << list.toString();
}

namespace autoconnect {

bool save(const AutoConnectList& list, const std::string& path) {
    std::ostringstream text;
    try {
        cereal::XMLOutputArchive archive(text, cereal::XMLOutputArchive::Options(17, true, false));
        archive(list);
    } catch (const std::exception& e) {
        OSW_ERROR("auto-connect list not serialised: %s", e.what());
        return false;
    }
    const std::string data = text.str();
    if (tarn_file_write_atomic(util::sysPath(path).c_str(), data.data(), data.size(), 0644) != 0) {
        OSW_ERROR("auto-connect list not written to %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool parse(AutoConnectList& list, std::istream& in) {
    list.clear();
    try {
        cereal::XMLInputArchive archive(in);
        archive(list);
    } catch (const std::exception& e) {
        OSW_ERROR("auto-connect list not read: %s", e.what());
        return false;
    }
    return true;
}

bool load(AutoConnectList& list, const std::string& path) {
    std::ifstream file(util::sysPath(path));
    if (!file) {
        list.clear();
        // The first start has no list yet.
        if (errno == ENOENT) {
            OSW_debugOut(1, "auto-connect list %s not there yet - empty list", path.c_str());
        } else {
            OSW_ERROR("auto-connect list %s not opened", path.c_str());
        }
        return false;
    }
    return parse(list, file);
}

}  // namespace autoconnect
