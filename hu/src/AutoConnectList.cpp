#include "hu/src/AutoConnectList.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include <cereal/archives/xml.hpp>

#include "debug/OSW_debug.h"
#include "hu/src/XmlDepth.h"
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

namespace {

using XmlNode = cereal::rapidxml::xml_node<>;

// Element children, as the archive counts them.
std::size_t children(const XmlNode* node) {
    std::size_t n = 0;
    for (const XmlNode* child = node->first_node(); child != nullptr; child = child->next_sibling()) {
        ++n;
    }
    return n;
}

// The archive reads through every node it expects without checking that it exists: each one must
// be there. The archive's version tag is found by name; the device list follows it.
bool wellShapedDevice(const XmlNode* device) {
    const XmlNode* address = device->first_node();
    if (address == nullptr || address->next_sibling() == nullptr) {
        return false;  // no address, or no name behind it
    }
    const XmlNode* octets = address->first_node();
    return octets != nullptr && children(octets) >= 6;
}

bool wellShaped(const std::string& text) {
    std::vector<char> data(text.begin(), text.end());
    data.push_back('\0');
    cereal::rapidxml::xml_document<> doc;
    try {
        // The archive's own parse flags, so that both see the same nodes.
        doc.parse<cereal::rapidxml::parse_trim_whitespace | cereal::rapidxml::parse_no_data_nodes |
                  cereal::rapidxml::parse_declaration_node>(data.data());
    } catch (const cereal::rapidxml::parse_error&) {
        return false;
    }
    const XmlNode* root = doc.first_node("cereal");
    const XmlNode* object = root != nullptr ? root->first_node() : nullptr;
    const XmlNode* version = object != nullptr ? object->first_node("cereal_class_version") : nullptr;
    if (version == nullptr) {
        return false;
    }
    char* end = nullptr;
    const unsigned long number = std::strtoul(version->value(), &end, 10);
    // Read as the archive does: a 32-bit number.
    if (end == version->value() || static_cast<std::uint32_t>(number) != AutoConnectList::classVersion) {
        return end != version->value();  // another version is read as an empty list
    }
    const XmlNode* devices = version->next_sibling();
    if (devices == nullptr) {
        return false;
    }
    for (const XmlNode* device = devices->first_node(); device != nullptr; device = device->next_sibling()) {
        if (!wellShapedDevice(device)) {
            return false;
        }
    }
    return true;
}

// The file's text for the list, as the writer lays it out; false when it cannot be made.
bool serialise(const AutoConnectList& list, std::string& data) {
    std::ostringstream text;
    try {
        cereal::XMLOutputArchive archive(text, cereal::XMLOutputArchive::Options(17, true, false));
        archive(list);
    } catch (const std::exception& e) {
        OSW_ERROR("auto-connect list not serialised: %s", e.what());
        return false;
    }
    data = text.str();
    return true;
}

}  // namespace

bool save(const AutoConnectList& list, const std::string& path) {
    std::string data;
    if (!serialise(list, data)) {
        return false;
    }
    if (data.size() > kFileLimit) {
        // A load would not read it.
        OSW_ERROR("auto-connect list not written to %s: larger than the file may be", path.c_str());
        return false;
    }
    const int written = tarn_file_write_atomic(util::sysPath(path).c_str(), data.data(), data.size(), 0644);
    if (written == TARN_FILE_NOT_STORED) {
        OSW_ERROR("auto-connect list not written to %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    if (written == TARN_FILE_NOT_DURABLE) {
        OSW_ERROR("auto-connect list written to %s, durability unknown: %s", path.c_str(),
                  std::strerror(errno));
    }
    return true;
}

bool parse(AutoConnectList& list, std::istream& in) {
    list.clear();
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The archive's parser descends once per element: deeper text is damage, never parsed.
    if (xmlElementDepth(text, kMaxDepth) > kMaxDepth) {
        OSW_ERROR("auto-connect list nests deeper than %zu elements - the list starts empty", kMaxDepth);
        return false;
    }
    if (!wellShaped(text)) {
        OSW_ERROR("auto-connect list malformed - the list starts empty");
        return false;
    }
    std::istringstream shaped(text);
    try {
        cereal::XMLInputArchive archive(shaped);
        archive(list);
    } catch (const std::exception& e) {
        OSW_ERROR("auto-connect list not read: %s", e.what());
        return false;
    }
    // Only the writer writes the file: other text (another class version, an octet "6a" read as
    // 6) is damage, though the list stays as read.
    std::string written;
    if (!serialise(list, written) || written != text) {
        OSW_ERROR("auto-connect list not as its writer writes it - the list as read");
        return false;
    }
    return true;
}

namespace {

// The damaged file (or what stands in its place, or a file that could not be read) stays beside it
// for a person to look at; the next save writes a new file.
void keepAside(const std::string& file, const std::string& what) {
    const int kept = tarn_file_keep_aside(file.c_str());
    if (kept == TARN_FILE_NOT_STORED) {
        OSW_ERROR("auto-connect list %s %s; no copy kept (%s), so no save is stored until one is",
                  file.c_str(), what.c_str(), std::strerror(errno));
    } else {
        OSW_ERROR("auto-connect list %s %s; kept as %s%s%s", file.c_str(), what.c_str(), file.c_str(),
                  TARN_FILE_ASIDE_SUFFIX, kept == TARN_FILE_NOT_DURABLE ? " (durability unknown)" : "");
    }
}

}  // namespace

bool load(AutoConnectList& list, const std::string& path) {
    const std::string file = util::sysPath(path);
    // Read without blocking and within the bound: a FIFO or a folder in the file's place, or a
    // larger file, is damage, not a wait.
    char* raw = nullptr;
    std::size_t size = 0;
    if (tarn_file_read_bounded(file.c_str(), kFileLimit, &raw, &size) != 0) {
        const int error = errno;
        list.clear();
        if (error == ENOENT) {
            // The first start has no list yet.
            OSW_debugOut(1, "auto-connect list %s not there yet - empty list", path.c_str());
        } else if (error == EINVAL || error == EFBIG) {
            keepAside(file, error == EINVAL ? "is not a file - the list starts empty"
                                            : "is larger than the file may be - the list starts empty");
        } else {
            // Its devices are not lost: the file is kept as it is before a save replaces it.
            keepAside(file, std::string("could not be read (") + std::strerror(error) +
                                ") - the list starts empty");
        }
        return false;
    }
    const std::unique_ptr<char, decltype(&std::free)> data(raw, &std::free);
    std::istringstream in(std::string(data.get(), size));
    const bool read = parse(list, in);
    if (!read && size > 0) {
        keepAside(file, "is damaged");
    }
    return read;
}

}  // namespace autoconnect
