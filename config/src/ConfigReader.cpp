#include "config/src/ConfigReader.h"

#include <cstring>
#include <stdexcept>

#include "debug/OSW_debug.h"

namespace config {

namespace {

using cereal::XMLInputArchive;
using util::ParcelObject;

// Opens the child element `name` of the current one, runs body inside it and closes it again,
// also when body throws; a missing child throws before anything is opened.
template <class Body>
void inElement(XMLInputArchive& archive, const char* name, Body&& body) {
    archive.setNextName(name);
    archive.startNode();
    try {
        body();
    } catch (...) {
        archive.finishNode();
        throw;
    }
    archive.finishNode();
}

template <class T>
void readValue(XMLInputArchive& archive, const char* name, T& value) {
    inElement(archive, name, [&] { archive.loadValue(value); });
}

template <class T>
std::shared_ptr<util::ParcelBase> readTyped(XMLInputArchive& archive) {
    auto object = std::make_shared<ParcelObject<T>>();
    readValue(archive, "value", object->value());
    return object;
}

}  // namespace

ConfigReader::ConfigReader(cereal::XMLInputArchive& archive, bool tolerant)
    : m_archive(archive), m_tolerant(tolerant) {}

template <class Read>
bool ConfigReader::attempt(const std::string& where, bool tolerant, Read&& read) {
    if (!tolerant) {
        read();
        return true;
    }
    try {
        read();
        return true;
    } catch (const std::exception& e) {
        m_damage.push_back(where + ": " + e.what());
        return false;
    }
}

void ConfigReader::enterConfiguration(int part) {
    const char* first = m_archive.getNodeName();
    if (first == nullptr) {
        throw std::runtime_error("no configuration element");
    }
    // Stays open: everything else is read inside it.
    m_archive.setNextName(first);
    m_archive.startNode();
    attempt("class version", m_tolerant, [&] {
        uint32_t version = 0;
        readValue(m_archive, "cereal_class_version", version);
        if (version == 0) {
            OSW_debugOut(0, "%s() Configuration part %d version=%d != class version=%d", "serialize", part,
                         static_cast<int>(version), 1);
        }
    });
}

void ConfigReader::readText(const char* name, std::string& text) {
    attempt(name, m_tolerant, [&] { readValue(m_archive, name, text); });
}

void ConfigReader::readCollection(const char* name, ConfigCollection& collection) {
    attempt(name, m_tolerant,
            [&] { inElement(m_archive, name, [&] { loadCollection(collection, name, m_tolerant); }); });
}

void ConfigReader::loadCollection(ConfigCollection& collection, const std::string& where, bool tolerant) {
    if (!m_collectionVersionRead) {
        m_collectionVersionRead = true;
        attempt(where + ": class version", tolerant, [&] {
            uint32_t version = 0;
            readValue(m_archive, "cereal_class_version", version);
        });
    }
    uint64_t count = 0;
    if (!attempt(where + ": PropertyCount", tolerant,
                 [&] { readValue(m_archive, "PropertyCount", count); })) {
        // Every "Property" element there is.
        size_t children = 0;
        m_archive.loadSize(children);
        count = children;
    }
    int starts = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // A read that does not continue a run of "Property" elements starts again at the first
        // one; once that one is known, or on a second start, every element has been read.
        const char* next = m_archive.getNodeName();
        const bool restarts = next == nullptr || std::strcmp(next, "Property") != 0;
        if (restarts && ++starts > 1) {
            break;
        }
        ConfigCollection::ItemDescriptor item;
        bool read = true;
        try {
            inElement(m_archive, "Property", [&] { loadProperty(item, where); });
        } catch (const std::exception& e) {
            if (!tolerant) {
                throw;
            }
            read = false;
            m_damage.push_back(where + ": property " + std::to_string(i + 1) +
                               (item.name.empty() ? std::string() : " (" + item.name + ")") + ": " +
                               e.what());
        }
        // The first property of a name wins.
        if ((!read || !collection.add(item.name, item.value)) && restarts) {
            break;
        }
    }
}

void ConfigReader::loadProperty(ConfigCollection::ItemDescriptor& item, const std::string& where) {
    if (!m_propertyVersionRead) {
        m_propertyVersionRead = true;
        uint32_t version = 0;
        readValue(m_archive, "cereal_class_version", version);
    }
    readValue(m_archive, "name", item.name);
    std::string type;
    readValue(m_archive, "type", type);
    if (type == "Integer") {
        item.value = readTyped<int>(m_archive);
    } else if (type == "Boolean") {
        item.value = readTyped<bool>(m_archive);
    } else if (type == "String") {
        item.value = readTyped<std::string>(m_archive);
    } else if (type == "PropertyCollection") {
        auto object = std::make_shared<ParcelObject<ConfigCollection>>();
        // A fault inside a nested collection costs the whole property.
        inElement(m_archive, "value",
                  [&] { loadCollection(object->value(), where + "/" + item.name, false); });
        item.value = object;
    } else {
        OSW_ERROR("load: unknown property type");
        item.value.reset();
    }
}

std::string salvageDocument(const std::string& text, size_t& offset) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    cereal::rapidxml::xml_document<> document;
    try {
        document.parse<cereal::rapidxml::parse_trim_whitespace | cereal::rapidxml::parse_no_data_nodes |
                       cereal::rapidxml::parse_declaration_node>(buffer.data());
        offset = text.size();
        return std::string();  // well-formed: the fault is not in the syntax
    } catch (const cereal::rapidxml::parse_error& e) {
        offset = std::min(text.size(), static_cast<size_t>(e.where<char>() - buffer.data()));
    }
    // Elements open at the end of the last property (depth 4) or category (3) before the fault.
    std::vector<std::string> open;
    std::vector<std::string> openAtCut;
    size_t cut = 0;
    for (size_t at = text.find('<'); at != std::string::npos && at < offset; at = text.find('<', at)) {
        const bool comment = text.compare(at, 4, "<!--") == 0;
        const size_t end = comment ? text.find("-->", at) : text.find('>', at);
        if (end == std::string::npos || end >= offset) {
            break;
        }
        if (text[at + 1] == '/') {
            if (!open.empty()) {
                open.pop_back();
            }
            if (open.size() <= 3) {
                cut = end + 1;
                openAtCut = open;
            }
        } else if (text[at + 1] != '?' && text[at + 1] != '!' && text[end - 1] != '/') {
            const size_t nameEnd = text.find_first_of(" \t\r\n/>", at + 1);
            open.push_back(text.substr(at + 1, nameEnd - at - 1));
        }
        at = comment ? end + 3 : end + 1;
    }
    if (cut == 0) {
        return std::string();
    }
    std::string salvaged = text.substr(0, cut);
    for (auto it = openAtCut.rbegin(); it != openAtCut.rend(); ++it) {
        salvaged += "</" + *it + ">";
    }
    return salvaged;
}

}  // namespace config
