// The element tree of a configuration file, read whatever damage it has: markup that does not
// parse is mended around (an element left open is closed, an end tag that names no open element is
// passed over, an element whose start tag was damaged takes the name its end tag gives), and each
// mend is noted. The file's grammar tells where an element belongs, so that after a fault the next
// "Property" or category starts where it should: damage costs only the elements it touched. Text
// that reads, but not as the writer writes text, is noted apart.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace config {

// Notes of damage: the first few word for word, the rest counted.
class DamageNotes {
public:
    static constexpr size_t kKept = 20;

    void add(const std::string& what);
    void add(const DamageNotes& other);
    bool empty() const { return m_count == 0; }
    // The notes kept, then one that counts the others.
    std::vector<std::string> list() const;

private:
    std::vector<std::string> m_kept;
    size_t m_count = 0;
};

struct XmlNode {
    std::string name;
    // Entities translated; leading and trailing white space removed unless the element carries
    // xml:space="preserve".
    std::string text;
    std::vector<XmlNode> children;
    // Byte of its start tag in the file.
    size_t offset = 0;
    // Its own markup or text is not as written (a stray '<', an end tag missing or passed over,
    // text beside child elements, a bad character reference): what it holds cannot be trusted.
    bool damaged = false;

    // The first child of that name, nullptr when there is none.
    const XmlNode* child(const std::string& childName) const;
    // The first node of the subtree (this one included) that is damaged, nullptr when none is.
    const XmlNode* firstDamaged() const;
};

// The children of a file kind's configuration element besides "cereal_class_version".
struct XmlGrammar {
    std::vector<std::string> collections;
    std::vector<std::string> texts;
};

// Reads text into a tree whose root stands for the document (its children are the top-level
// elements). Never throws; each mend goes to mended as "byte N: ...", and text the writer never
// writes (white space around the text of an element without xml:space="preserve", a '&' that
// starts no entity, kept as it stands) to unwritten. Elements nest at most 64 deep.
XmlNode parseConfigXml(const std::string& text, const XmlGrammar& grammar, DamageNotes& mended,
                       DamageNotes& unwritten);

}  // namespace config
