#include "supervisor/source/src/XmlSettings.h"

#include <expat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "supervisor/source/src/VigiluxLog.h"
#include "supervisor/source/src/WatchdogException.h"
#include "util/SysPath.h"

namespace tarn {
namespace vigilux {

const std::string XmlSettings::XmlTagProgramm = "programm";
const std::string XmlSettings::XmlTagProgrammConfig = "programm_config";
const std::string XmlSettings::XmlTagVigiluxConfig = "vigilux_config";
const std::string XmlSettings::XmlTagProgrammGroupIdent = XmlSettings::XmlTagVigiluxConfig + "." +
                                                          XmlSettings::XmlTagProgrammConfig + "." +
                                                          XmlSettings::XmlTagProgramm;

namespace {

// Serialises every parse of the process (the expat callbacks share one state per parse).
std::mutex s_parseMutex;

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Decimal number as strtol reads it, saturated to the 32-bit range.
int toInt(const std::string& text) {
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

using Elements = XmlSettings::XmlElements;

bool getAttributeText(const Elements& elements, size_t index, const std::string& name, std::string& out) {
    const auto& attributes = elements[index].m_attributes;
    auto it = attributes.find(name);
    if (it == attributes.end()) {
        out.clear();
        return false;
    }
    out = it->second;
    return true;
}

std::string requireValue(const Elements& elements, size_t index, const char* function) {
    std::string value;
    if (!getAttributeText(elements, index, "value", value)) {
        throw WatchdogException("null value attribute for element " + elements[index].m_path, function,
                                LoadSettingsError);
    }
    return value;
}

bool getBoolFromElement(const Elements& elements, size_t index) {
    std::string value = requireValue(elements, index, "getBoolFromElement");
    if (value == "true") {
        return true;
    }
    if (value == "false") {
        return false;
    }
    throw WatchdogException("Unsupported boolean value '" + value + "', expected: true or false",
                            "getBoolFromElement", LoadSettingsError);
}

std::string getStringFromElement(const Elements& elements, size_t index) {
    return requireValue(elements, index, "getStringFromElement");
}

int getIntFromElement(const Elements& elements, size_t index) {
    int number = toInt(requireValue(elements, index, "getIntFromElement"));
    const std::string& path = elements[index].m_path;
    const std::string prefix = path + ".";
    for (size_t i = index + 1; i < elements.size() && startsWith(elements[i].m_path, prefix); ++i) {
        if (elements[i].m_path != prefix + "range") {
            continue;
        }
        std::string bound;
        bool below = getAttributeText(elements, i, "min", bound) && number < toInt(bound);
        bool above = getAttributeText(elements, i, "max", bound) && number > toInt(bound);
        if (below || above) {
            throw WatchdogException("value: " + std::to_string(number) + " out of range for element " + path,
                                    "getIntFromElement", LoadSettingsError);
        }
        break;
    }
    return number;
}

// Walks the descendants of a table element; calls row(i, index) for each direct `element` child.
template <typename Row>
void scanTableElements(const Elements& elements, size_t index, Row&& row) {
    const std::string prefix = elements[index].m_path + ".";
    for (size_t i = index + 1; i < elements.size() && startsWith(elements[i].m_path, prefix); ++i) {
        if (elements[i].m_path != prefix + "element") {
            vigiluxLogDebug(0, "ignoring unkonwn table element tag '%s'", elements[i].m_path.c_str());
            continue;
        }
        row(i);
    }
}

int tableIndex(const Elements& elements, size_t i, bool valuesPresent, const std::string& badMessage,
               const char* function, std::map<int, bool>& seen) {
    std::string text;
    bool hasIndex = getAttributeText(elements, i, "index", text);
    int rowIndex = toInt(text);
    if (!hasIndex || rowIndex < 0 || !valuesPresent) {
        throw WatchdogException(badMessage, function, LoadSettingsError);
    }
    if (!seen.emplace(rowIndex, true).second) {
        throw WatchdogException("Duplicated index: " + std::to_string(rowIndex) + ", index must be unique",
                                function, LoadSettingsError);
    }
    return rowIndex;
}

StringVector getStringVectorFromElement(const Elements& elements, size_t index) {
    std::map<int, std::string> rows;
    std::map<int, bool> seen;
    scanTableElements(elements, index, [&](size_t i) {
        std::string value;
        bool hasValue = getAttributeText(elements, i, "value", value);
        int rowIndex =
            tableIndex(elements, i, hasValue,
                       "Unsupported table element or index is negative, expected: positive index and "
                       "value attributes",
                       "getStringVectorFromElement", seen);
        rows[rowIndex] = value;
    });
    StringVector result;
    for (auto& entry : rows) {
        result.push_back(entry.second);
    }
    return result;
}

StringTable getStringArrayFromElement(const Elements& elements, size_t index) {
    const std::string& path = elements[index].m_path;
    std::string sizeText;
    if (!getAttributeText(elements, index, "size", sizeText)) {
        throw WatchdogException("no size attribute for element " + path, "getStringArrayFromElement",
                                LoadSettingsError);
    }
    int size = toInt(sizeText);
    if (size < 1 || size > XmlSettings::TableElementStringsMaxCount) {
        throw WatchdogException("size attribute out of range [1;" +
                                    std::to_string(XmlSettings::TableElementStringsMaxCount) +
                                    "] for element " + path,
                                "getStringArrayFromElement", LoadSettingsError);
    }
    std::map<int, std::vector<std::string>> rows;
    std::map<int, bool> seen;
    scanTableElements(elements, index, [&](size_t i) {
        std::vector<std::string> row;
        bool complete = true;
        for (int column = 1; column <= size && complete; ++column) {
            std::string value;
            complete = getAttributeText(elements, i, "value_" + std::to_string(column), value);
            row.push_back(value);
        }
        int rowIndex =
            tableIndex(elements, i, complete,
                       "Unsupported table element or index is negative, expected: positive index and "
                       "exact '" +
                           std::to_string(size) + "' value attributes",
                       "getStringArrayFromElement", seen);
        rows[rowIndex] = row;
    });
    StringTable result;
    for (auto& entry : rows) {
        result.push_back(entry.second);
    }
    return result;
}

SettingValue getValueFromElement(const Elements& elements, size_t index) {
    if (index >= elements.size()) {
        throw WatchdogException("elementIndex " + std::to_string(index) + " out of bounds, elements count " +
                                    std::to_string(elements.size()),
                                "getValueFromElement", LoadSettingsError);
    }
    const std::string& path = elements[index].m_path;
    std::string type;
    if (!getAttributeText(elements, index, "type", type)) {
        throw WatchdogException("no type attribute for element " + path, "getValueFromElement",
                                LoadSettingsError);
    }
    if (type == "bool") {
        return getBoolFromElement(elements, index);
    }
    if (type == "int") {
        return getIntFromElement(elements, index);
    }
    if (type == "string") {
        return getStringFromElement(elements, index);
    }
    if (type == "table") {
        std::string elementType;
        if (!getAttributeText(elements, index, "tableElementType", elementType)) {
            throw WatchdogException("no tableElementType attribute for element " + path,
                                    "getValueFromElement", LoadSettingsError);
        }
        if (elementType == "string") {
            return getStringVectorFromElement(elements, index);
        }
        if (elementType == "string_table") {
            return getStringArrayFromElement(elements, index);
        }
    }
    throw WatchdogException("Unsupported type '" + type + "'", "getValueFromElement", LoadSettingsError);
}

}  // namespace

// The state of one parse, handed to the expat callbacks.
class XmlSettings::ParseState {
public:
    XmlElements m_elements;
    std::string m_treePath;
    std::string m_rootTag;
    int m_groupIndex = 0;

    static void startTagHandler(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* state = static_cast<ParseState*>(data);
        if (state->m_rootTag.empty()) {
            state->m_rootTag = name;
        }
        state->m_treePath += ".";
        state->m_treePath += name;
        if (endsWith(state->m_treePath, XmlTagProgrammGroupIdent) && XmlTagProgramm == name) {
            state->m_treePath += std::to_string(state->m_groupIndex++);
        }
        XmlElement element;
        element.m_path = state->m_treePath;
        for (int i = 0; attributes != nullptr && attributes[i] != nullptr; i += 2) {
            element.m_attributes.emplace(attributes[i],
                                         attributes[i + 1] != nullptr ? attributes[i + 1] : "");
        }
        state->m_elements.push_back(std::move(element));
    }

    static void endTagHandler(void* data, const XML_Char* /*name*/) {
        auto* state = static_cast<ParseState*>(data);
        size_t dot = state->m_treePath.rfind('.');
        if (dot == std::string::npos) {
            vigiluxLogError("xml tree path logic error: '.' not found in '%s'", state->m_treePath.c_str());
            return;
        }
        state->m_treePath.erase(dot);
    }

    static void charHandler(void* /*data*/, const XML_Char* /*text*/, int /*length*/) {}
    static void procHandler(void* /*data*/, const XML_Char* /*target*/, const XML_Char* /*text*/) {}
};

XmlSettings::XmlSettings(const std::string& settingsFilePath)
    : m_settingsFilePath(settingsFilePath), m_loaded(false), m_programGroupCount(0) {}

XmlSettings::~XmlSettings() = default;

void XmlSettings::setSettingsFilePath(const std::string& path) {
    m_settingsFilePath = path;
    m_values.clear();
    m_loaded = false;
    m_programGroupCount = 0;
}

SettingValue XmlSettings::getValue(const std::string& key) {
    if (!m_loaded) {
        loadFromXml(m_settingsFilePath);
        m_loaded = true;
    }
    auto it = m_values.find(key);
    if (it == m_values.end()) {
        throw WatchdogException("No such element '" + key + "'", "getValue", LogicError);
    }
    return it->second;
}

// read(buffer, size, final) -> bytes read; sets final at the end of the input.
template <typename Reader>
void XmlSettings::parse(Reader&& read) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        throw WatchdogException("could not allocate memory for parser", "loadFromXml", LoadSettingsError);
    }
    ParseState state;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, &ParseState::startTagHandler, &ParseState::endTagHandler);
    XML_SetCharacterDataHandler(parser, &ParseState::charHandler);
    XML_SetProcessingInstructionHandler(parser, &ParseState::procHandler);
    try {
        std::lock_guard<std::mutex> lock(s_parseMutex);
        char buffer[8192];
        bool final = false;
        while (!final) {
            size_t length = read(buffer, sizeof buffer, final);
            if (XML_Parse(parser, buffer, static_cast<int>(length), final ? 1 : 0) == XML_STATUS_ERROR) {
                throw WatchdogException("could not parse xml document, parse error in line " +
                                            std::to_string(XML_GetCurrentLineNumber(parser)) + ", " +
                                            XML_ErrorString(XML_GetErrorCode(parser)),
                                        "loadFromXml", LoadSettingsError);
            }
        }
    } catch (...) {
        XML_ParserFree(parser);
        throw;
    }
    XML_ParserFree(parser);
    m_programGroupCount = state.m_groupIndex;
    iterateXmlElements(state.m_elements, state.m_rootTag);
}

void XmlSettings::loadFromXml(const std::string& path) {
    vigiluxLogDebug(1, "Load settings from '%s'", path.c_str());
    std::FILE* file = std::fopen(util::sysPath(path).c_str(), "rb");
    if (file == nullptr) {
        throw WatchdogException("could not open xml document, check the path", "loadFromXml",
                                LoadSettingsError);
    }
    try {
        parse([file](char* buffer, size_t size, bool& final) {
            size_t length = std::fread(buffer, 1, size, file);
            final = std::feof(file) != 0 || std::ferror(file) != 0;
            return length;
        });
    } catch (...) {
        std::fclose(file);
        throw;
    }
    std::fclose(file);
    vigiluxLogDebug(1, "Load settings, success");
}

void XmlSettings::loadFromBuffer(const char* data, size_t size) {
    size_t offset = 0;
    parse([&](char* buffer, size_t capacity, bool& final) {
        size_t length = std::min(capacity, size - offset);
        std::copy(data + offset, data + offset + length, buffer);
        offset += length;
        final = offset == size;
        return length;
    });
    m_loaded = true;
}

void XmlSettings::iterateXmlElements(const XmlElements& elements, const std::string& rootTag) {
    const std::string prefix = "." + rootTag + ".";
    m_values.clear();  // a retried load starts afresh
    for (size_t i = 0; i < elements.size(); ++i) {
        const XmlElement& element = elements[i];
        if (element.m_attributes.count("type") == 0) {
            continue;
        }
        if (!startsWith(element.m_path, prefix)) {
            throw WatchdogException(
                "incorrect xml element '" + element.m_path + "', should start with root tag '" + prefix + "'",
                "iterateXmlElements", LoadSettingsError);
        }
        std::string key = element.m_path.substr(prefix.size());
        SettingValue value = getValueFromElement(elements, i);
        if (!m_values.emplace(key, std::move(value)).second) {
            throw WatchdogException("Duplicated xml element name '" + key + "'", "iterateXmlElements",
                                    LoadSettingsError);
        }
    }
}

}  // namespace vigilux
}  // namespace tarn
