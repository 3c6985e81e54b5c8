/*
 * Turns an XML settings file into a map from dotted keys to typed values. Expat callbacks first
 * flatten the document into a vector of elements in document order, linked to their parents by
 * index; once the parse has succeeded, iterateXmlElements converts each element that has a type
 * attribute and stores it under its path without the root. Loading is put off until the first
 * getValue, and changing the path drops what was loaded. Bad content is reported as
 * LoadSettingsError, an unknown key as LogicError.
 */
#include "supervisor/source/src/XmlSettings.h"

#include <expat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "supervisor/source/src/VigiluxLog.h"
#include "supervisor/source/src/WatchdogException.h"
#include "util/SysPath.h"
#include "util/tarn_file.h"

namespace tarn {
namespace vigilux {

const std::string XmlSettings::XmlTagProgramm = "programm";
const std::string XmlSettings::XmlTagProgrammConfig = "programm_config";
const std::string XmlSettings::XmlTagVigiluxConfig = "vigilux_config";
// Gives "vigilux_config.programm_config.programm". It is built from the two constants above, which
// must stay defined before it in this file.
const std::string XmlSettings::XmlTagProgrammGroupIdent = XmlSettings::XmlTagVigiluxConfig + "." +
                                                          XmlSettings::XmlTagProgrammConfig + "." +
                                                          XmlSettings::XmlTagProgramm;

namespace {

// Serialises every parse of the process (the expat callbacks share one state per parse).
std::mutex s_parseMutex;

// compare clamps to the end of text, so a text shorter than prefix simply doesn't match. endsWith
// needs its size check because there the subtraction would wrap.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Decimal number as strtol reads it, saturated to the 32-bit range.
int toInt(const std::string& text) {
    // Text without leading digits reads as 0 and trailing characters are dropped, so "12ab" gives
    // 12; nothing here reports a malformed number.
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

// ".root.a.b" of the element.
std::string pathOf(const Elements& elements, size_t index) {
    // Parents are reachable only upwards, so the chain is collected from the element to the root
    // and then written in reverse.
    std::vector<size_t> chain;
    for (size_t at = index; at != XmlSettings::NoParent; at = elements[at].m_parent) {
        chain.push_back(at);
    }
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += ".";
        path += elements[*it].m_name;
    }
    return path;
}

// The elements inside the one at index follow it in document order, deeper than it.
template <typename Visit>
void forEachDescendant(const Elements& elements, size_t index, Visit&& visit) {
    for (size_t i = index + 1; i < elements.size() && elements[i].m_depth > elements[index].m_depth; ++i) {
        visit(i);
    }
}

bool isChildNamed(const Elements& elements, size_t child, size_t parent, const char* name) {
    return elements[child].m_parent == parent && elements[child].m_name == name;
}

bool getAttributeText(const Elements& elements, size_t index, const std::string& name, std::string& out) {
    const auto& attributes = elements[index].m_attributes;
    auto it = attributes.find(name);
    if (it == attributes.end()) {
        // Clearing out keeps a previous value from leaking into the caller's next step; tableIndex
        // converts the text before it checks whether the attribute was there.
        out.clear();
        return false;
    }
    out = it->second;
    return true;
}

std::string requireValue(const Elements& elements, size_t index, const char* function) {
    std::string value;
    // Only a missing attribute is refused; value="" passes and yields an empty string. The
    // function argument puts the calling getter's name into the exception.
    if (!getAttributeText(elements, index, "value", value)) {
        throw WatchdogException("null value attribute for element " + pathOf(elements, index), function,
                                LoadSettingsError);
    }
    return value;
}

bool getBoolFromElement(const Elements& elements, size_t index) {
    std::string value = requireValue(elements, index, "getBoolFromElement");
    // The match is exact and case-sensitive, so "TRUE" or "1" throws.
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
    // The first direct child named range bounds the value.
    for (size_t i = index + 1; i < elements.size() && elements[i].m_depth > elements[index].m_depth; ++i) {
        // Descendants that aren't direct children named range, such as a range nested deeper,
        // don't bound this value.
        if (!isChildNamed(elements, i, index, "range")) {
            continue;
        }
        std::string bound;
        // Both limits are inclusive, and a missing one leaves its side open. With value 70 and
        // only max="60", below is false, above is true and the load fails; 60 itself would pass.
        bool below = getAttributeText(elements, i, "min", bound) && number < toInt(bound);
        bool above = getAttributeText(elements, i, "max", bound) && number > toInt(bound);
        if (below || above) {
            throw WatchdogException(
                "value: " + std::to_string(number) + " out of range for element " + pathOf(elements, index),
                "getIntFromElement", LoadSettingsError);
        }
        // A second range child is not looked at.
        break;
    }
    return number;
}

// Walks the descendants of a table element; calls row(i) for each direct `element` child.
template <typename Row>
void scanTableElements(const Elements& elements, size_t index, Row&& row) {
    forEachDescendant(elements, index, [&](size_t i) {
        // Elements nested inside a row arrive here too, because the walk covers the whole subtree;
        // they are logged and skipped, not refused.
        if (!isChildNamed(elements, i, index, "element")) {
            vigiluxLogDebug(0, "ignoring unkonwn table element tag '%s'", pathOf(elements, i).c_str());
            return;
        }
        row(i);
    });
}

// Checks one table row and returns its index, for both table kinds. The caller keeps seen for the
// whole table and passes valuesPresent to say whether the row had its value attributes.
int tableIndex(const Elements& elements, size_t i, bool valuesPresent, const std::string& badMessage,
               const char* function, std::map<int, bool>& seen) {
    std::string text;
    bool hasIndex = getAttributeText(elements, i, "index", text);
    int rowIndex = toInt(text);
    // Index 0 is accepted. A missing index also converts to 0, which is why hasIndex is tested
    // separately.
    if (!hasIndex || rowIndex < 0 || !valuesPresent) {
        throw WatchdogException(badMessage, function, LoadSettingsError);
    }
    // emplace doesn't insert a key that exists, so a repeated index shows up as false here instead
    // of overwriting the earlier row.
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
    // The map hands out rows by ascending index, whatever their order in the document. Gaps close
    // up: rows with index 10 and 2 become positions 1 and 0, so a position in the result is not
    // the index attribute.
    for (auto& entry : rows) {
        result.push_back(entry.second);
    }
    return result;
}

StringTable getStringArrayFromElement(const Elements& elements, size_t index) {
    const std::string path = pathOf(elements, index);
    std::string sizeText;
    if (!getAttributeText(elements, index, "size", sizeText)) {
        throw WatchdogException("no size attribute for element " + path, "getStringArrayFromElement",
                                LoadSettingsError);
    }
    int size = toInt(sizeText);
    // The size fixes how many columns each row must have, so it is checked before the rows are
    // read. Text without digits reads as 0 and is refused here.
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
        // Columns count from 1: size="2" demands value_1 and value_2. The loop stops at the first
        // missing one, and tableIndex then throws because complete is false; a surplus value_3
        // goes unread.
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

// The type attribute decides which getter runs and thus which kind of value the SettingValue
// holds. Tables need tableElementType as well.
SettingValue getValueFromElement(const Elements& elements, size_t index) {
    if (index >= elements.size()) {
        throw WatchdogException("elementIndex " + std::to_string(index) + " out of bounds, elements count " +
                                    std::to_string(elements.size()),
                                "getValueFromElement", LoadSettingsError);
    }
    const std::string path = pathOf(elements, index);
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
    // A table with another tableElementType also ends up here, and the message then names 'table'.
    throw WatchdogException("Unsupported type '" + type + "'", "getValueFromElement", LoadSettingsError);
}

}  // namespace

// The state of one parse, handed to the expat callbacks.
class XmlSettings::ParseState {
public:
    explicit ParseState(XML_Parser parser) : m_parser(parser) {}

    XML_Parser m_parser;
    // Links between elements are indexes into this vector, because pointers would dangle when it
    // grows.
    XmlElements m_elements;
    std::string m_treePath;  // of the open element
    // Index of the innermost element still open, NoParent outside the root.
    size_t m_open = NoParent;
    std::string m_rootTag;
    int m_groupIndex = 0;
    // Why the parse was stopped, when the document was refused.
    std::string m_refusal;

    static void startTagHandler(void* data, const XML_Char* name, const XML_Char** attributes) {
        // The handler argument is the parser itself, as parse() sets with
        // XML_UseParserAsHandlerArg; the state hangs on it as user data.
        auto* state = static_cast<ParseState*>(XML_GetUserData(static_cast<XML_Parser>(data)));
        // A "." in a name would run into the separator of the key paths.
        if (std::strchr(name, '.') != nullptr) {
            state->refuse(std::string("element name with '.': '") + name + "'");
            return;
        }
        if (state->m_rootTag.empty()) {
            state->m_rootTag = name;
        }
        XmlElement element;
        element.m_name = name;
        state->m_treePath += ".";
        state->m_treePath += name;
        // Repeated programm groups would otherwise share one path and clash as duplicate keys. The
        // first becomes ".vigilux_config.programm_config.programm0", the next ends in programm1.
        // The number goes into both the tree path and the element name, since pathOf rebuilds the
        // key from names.
        if (endsWith(state->m_treePath, XmlTagProgrammGroupIdent) && XmlTagProgramm == name) {
            const std::string number = std::to_string(state->m_groupIndex++);
            state->m_treePath += number;
            element.m_name += number;
        }
        // Measured after the group number is appended, so the number counts towards the limit.
        if (state->m_treePath.size() > PathMaxLength) {
            state->refuse("element path longer than " + std::to_string(PathMaxLength) + " characters");
            return;
        }
        // m_open still names the enclosing element here; it moves to the new one only below.
        element.m_parent = state->m_open;
        element.m_depth = state->m_open == NoParent ? 1 : state->m_elements[state->m_open].m_depth + 1;
        // Expat passes names and values alternating in one array that ends with a null pointer,
        // hence the step of 2.
        for (int i = 0; attributes != nullptr && attributes[i] != nullptr; i += 2) {
            element.m_attributes.emplace(attributes[i],
                                         attributes[i + 1] != nullptr ? attributes[i + 1] : "");
        }
        // The size before push_back is the index the new element is about to get, so these two
        // lines can't be swapped.
        state->m_open = state->m_elements.size();
        state->m_elements.push_back(std::move(element));
    }

    static void endTagHandler(void* data, const XML_Char* /*name*/) {
        auto* state = static_cast<ParseState*>(XML_GetUserData(static_cast<XML_Parser>(data)));
        size_t dot = state->m_treePath.rfind('.');
        // Expat may still report the end of an empty element that was refused at its start; for a
        // refused root no element is open then.
        if (dot == std::string::npos || state->m_open == NoParent) {
            vigiluxLogError("xml tree path logic error: '.' not found in '%s'", state->m_treePath.c_str());
            return;
        }
        // Names contain no ".", so cutting at the last one removes exactly the closing element,
        // group number included: ".a.b3" becomes ".a".
        state->m_treePath.erase(dot);
        state->m_open = state->m_elements[state->m_open].m_parent;
    }

    // Text between tags is ignored; settings are read from attributes only.
    static void charHandler(void* /*data*/, const XML_Char* /*text*/, int /*length*/) {}
    static void procHandler(void* /*data*/, const XML_Char* /*target*/, const XML_Char* /*text*/) {}

private:
    void refuse(const std::string& why) {
        // The first reason is kept. Stopping with XML_FALSE can't be resumed and makes XML_Parse
        // return an error, which parse() turns into an exception carrying this reason.
        if (m_refusal.empty()) {
            m_refusal = why;
        }
        XML_StopParser(m_parser, XML_FALSE);
    }
};

XmlSettings::XmlSettings(const std::string& settingsFilePath)
    : m_settingsFilePath(settingsFilePath), m_loaded(false), m_programGroupCount(0) {}

XmlSettings::~XmlSettings() = default;

// Nothing is read here. Resetting m_loaded makes the next getValue load the new file.
void XmlSettings::setSettingsFilePath(const std::string& path) {
    m_settingsFilePath = path;
    m_values.clear();
    m_loaded = false;
    m_programGroupCount = 0;
}

// Keys leave out the root tag, as in "programm_config.programm0.name". If loading throws, m_loaded
// stays false and the next call tries again.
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
    ParseState state(parser);
    XML_SetUserData(parser, &state);
    XML_UseParserAsHandlerArg(parser);
    XML_SetElementHandler(parser, &ParseState::startTagHandler, &ParseState::endTagHandler);
    XML_SetCharacterDataHandler(parser, &ParseState::charHandler);
    XML_SetProcessingInstructionHandler(parser, &ParseState::procHandler);
    try {
        std::lock_guard<std::mutex> lock(s_parseMutex);
        char buffer[8192];
        bool final = false;
        while (!final) {
            size_t length = read(buffer, sizeof buffer, final);
            // The last call must pass final, even with zero bytes, so that expat can reject a
            // document that ends too early.
            if (XML_Parse(parser, buffer, static_cast<int>(length), final ? 1 : 0) == XML_STATUS_ERROR) {
                throw WatchdogException(
                    "could not parse xml document, parse error in line " +
                        std::to_string(XML_GetCurrentLineNumber(parser)) + ", " +
                        (state.m_refusal.empty() ? XML_ErrorString(XML_GetErrorCode(parser))
                                                 : state.m_refusal.c_str()),
                    "loadFromXml", LoadSettingsError);
            }
        }
    } catch (...) {
        // The parser is a plain C handle that no destructor releases, so it is freed here before
        // the exception moves on. The message already owns its copy of the text.
        XML_ParserFree(parser);
        throw;
    }
    XML_ParserFree(parser);
    // Reached only after a complete parse, so a malformed document changes neither the group count
    // nor the values.
    m_programGroupCount = state.m_groupIndex;
    iterateXmlElements(state.m_elements, state.m_rootTag);
}

void XmlSettings::loadFromXml(const std::string& path) {
    vigiluxLogDebug(1, "Load settings from '%s'", path.c_str());
    // Never opened in place: a FIFO there would hold the start, and anything but a regular file of a
    // settings file's size is none.
    char* data = nullptr;
    size_t size = 0;
    if (tarn_file_read_bounded(util::sysPath(path).c_str(), ReadLimit, &data, &size) != 0) {
        vigiluxLogError("settings file '%s' not read: %s", path.c_str(), std::strerror(errno));
        throw WatchdogException("could not open xml document, check the path", "loadFromXml",
                                LoadSettingsError);
    }
    // Frees the buffer on every way out, including an exception from loadFromBuffer.
    const std::unique_ptr<char, void (*)(void*)> owned(data, &std::free);
    loadFromBuffer(data, size);
    vigiluxLogDebug(1, "Load settings, success");
}

void XmlSettings::loadFromBuffer(const char* data, size_t size) {
    size_t offset = 0;
    // Hands the data over in pieces of at most capacity bytes. With the 8192-byte buffer, 20000
    // bytes go as 8192, 8192 and 3616, and final is set with the third. Empty input sets final on
    // the first call, with length 0.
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
        // Elements without a type are containers, table rows or ranges; they get no key of their
        // own.
        if (element.m_attributes.count("type") == 0) {
            continue;
        }
        const std::string path = pathOf(elements, i);
        // A root that itself has a type fails here: its path ".cfg" lacks the closing "." of the
        // prefix ".cfg.".
        if (!startsWith(path, prefix)) {
            throw WatchdogException(
                "incorrect xml element '" + path + "', should start with root tag '" + prefix + "'",
                "iterateXmlElements", LoadSettingsError);
        }
        // With root cfg, ".cfg.a.b" is stored as "a.b".
        std::string key = path.substr(prefix.size());
        SettingValue value = getValueFromElement(elements, i);
        // Two typed siblings of the same name give the same key and fail the load, rather than one
        // silently winning.
        if (!m_values.emplace(key, std::move(value)).second) {
            throw WatchdogException("Duplicated xml element name '" + key + "'", "iterateXmlElements",
                                    LoadSettingsError);
        }
    }
}

}  // namespace vigilux
}  // namespace tarn
