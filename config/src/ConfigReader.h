// Reads the configuration files from their element tree (config::parseConfigXml). Strict, the
// first fault fails the read; tolerant, each fault is noted as damage and reading goes on around
// it: a category is read on its own, a property that cannot be read is left out, every other
// property is read whatever "PropertyCount" says, and an element that does not belong, a count
// that disagrees with the properties or a mended markup fault is damage too. Text that reads but
// that optivault's writer never writes is damage as well (an integer or boolean not in its form,
// names out of order, white space around a text, a '&' that starts no entity); its value is kept
// as read. A strict read (the provider files, which another writer makes) reads such text whole.
#pragma once

#include <string>
#include <vector>

#include "config/src/ConfigCollection.h"
#include "config/src/ConfigXmlTree.h"

namespace config {

class ConfigReader {
public:
    ConfigReader(const std::string& text, const XmlGrammar& grammar, bool tolerant);

    // Enters the configuration element (the first child of the root, whatever its name) and reads
    // its class version; part is 1 (configuration file) or 2 (predefined provider file). Throws
    // when the file has no element at all to read.
    void enterConfiguration(int part);
    // A text child of the configuration element.
    void readText(const char* name, std::string& text);
    // A collection child of the configuration element; values add to what the collection holds.
    void readCollection(const char* name, ConfigCollection& collection);

    // Where and why reading found damage, in tolerant mode; text the writer never writes in
    // either mode.
    const DamageNotes& damage() const { return m_damage; }

private:
    // Tolerant: notes the damage; strict: throws it.
    void note(const std::string& what);
    // Notes text the writer never writes; strict, it is read all the same.
    void unwritten(const std::string& what);
    // The child of the configuration element; nullptr (noted) when it is missing.
    const XmlNode* configurationChild(const char* name);
    // Notes the children of node whose names are not in known, and second ones of a known name.
    void checkChildren(const XmlNode& node, const std::vector<std::string>& known, const std::string& where);
    void loadCollection(const XmlNode& node, ConfigCollection& collection, const std::string& where,
                        bool nested);
    // Throws when the property cannot be read.
    void loadProperty(const XmlNode& node, ConfigCollection::ItemDescriptor& item, const std::string& where);

    XmlGrammar m_grammar;
    bool m_tolerant;
    XmlNode m_document;
    const XmlNode* m_configuration = nullptr;
    // The first element of each kind carries the class version.
    bool m_collectionVersionRead = false;
    bool m_propertyVersionRead = false;
    DamageNotes m_damage;
};

}  // namespace config
