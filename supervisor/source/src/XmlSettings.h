#pragma once

#include <boost/variant.hpp>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarn {
namespace vigilux {

using StringVector = std::vector<std::string>;
using StringTable = std::vector<std::vector<std::string>>;
using SettingValue = boost::variant<bool, int, std::string, StringVector, StringTable>;

// One XML settings file turned into typed values under dotted keys. Loaded on the first lookup.
class XmlSettings {
public:
    // One element as the parser met it; its path (".root.a.b") is made from the names of its
    // ancestors when needed, not kept with every element.
    struct XmlElement {
        std::string m_name;  // a numbered "programm" group's with its number
        size_t m_parent;     // index of the parent; NoParent for the root
        size_t m_depth;      // 1 for the root
        std::map<std::string, std::string> m_attributes;
    };
    using XmlElements = std::vector<XmlElement>;
    static constexpr size_t NoParent = static_cast<size_t>(-1);

    static const std::string XmlTagProgramm;
    static const std::string XmlTagProgrammConfig;
    static const std::string XmlTagVigiluxConfig;
    static const std::string XmlTagProgrammGroupIdent;
    static const int TableElementStringsMaxCount = 8;
    // The longest element path a file may hold (it bounds every key and the nesting depth).
    static const size_t PathMaxLength = 1024;

    explicit XmlSettings(const std::string& settingsFilePath);
    virtual ~XmlSettings();
    XmlSettings(const XmlSettings&) = delete;
    XmlSettings& operator=(const XmlSettings&) = delete;

    void setSettingsFilePath(const std::string& path);
    const std::string& getSettingsFilePath() const { return m_settingsFilePath; }
    SettingValue getValue(const std::string& key);
    int getProgramGroupCount() const { return m_programGroupCount; }

    // No settings file is larger: one that is is not read.
    static constexpr size_t ReadLimit = 1 << 20;

    // Parses the file (a system path, prefixed through util::sysPath) and fills the table.
    void loadFromXml(const std::string& path);
    // The same rules for a document held in memory.
    void loadFromBuffer(const char* data, size_t size);

private:
    class ParseState;
    template <typename Reader>
    void parse(Reader&& read);
    void iterateXmlElements(const XmlElements& elements, const std::string& rootTag);

    std::string m_settingsFilePath;
    bool m_loaded;
    std::map<std::string, SettingValue> m_values;
    int m_programGroupCount;
};

}  // namespace vigilux
}  // namespace tarn
