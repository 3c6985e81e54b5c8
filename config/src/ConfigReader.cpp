/*
 * Rebuilds configuration texts and collections from XML. The constructor parses the text into a
 * node tree, enterConfiguration() then finds the element that holds the content, and after that
 * readText() and readCollection() fetch single parts of it by name. Deviations take one of two
 * paths: note() throws in strict mode and records in tolerant mode, while unwritten() records in
 * both. A tolerant read therefore keeps what it can and drops single properties, with the reasons
 * collected in m_damage.
 */
#include "config/src/ConfigReader.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "debug/OSW_debug.h"

namespace config {

namespace {

using util::ParcelObject;

// cereal writes this element into the first object of each versioned class in an archive, so it is
// accepted among the children but expected just once per class.
const char* const kVersion = "cereal_class_version";

// The text of an element that holds no elements.
const std::string& leafText(const XmlNode& node) {
    // The reference returned below points into the node, so it is valid as long as the document
    // tree is.
    if (!node.children.empty()) {
        throw std::runtime_error(node.name + ": holds <" + node.children.front().name + ">");
    }
    return node.text;
}

// Throws in tolerant mode too; for a property, the handler in loadCollection() turns that into a
// recorded loss.
const XmlNode& required(const XmlNode& node, const char* name) {
    const XmlNode* found = node.child(name);
    if (found == nullptr) {
        throw std::runtime_error(std::string(name) + ": missing");
    }
    return *found;
}

}  // namespace

// Mended and unusual findings are collected apart because they weigh differently: the first mended
// one ends a strict read and becomes its message, while unusual ones are just recorded.
ConfigReader::ConfigReader(const std::string& text, const XmlGrammar& grammar, bool tolerant)
    : m_grammar(grammar), m_tolerant(tolerant) {
    DamageNotes mended;
    DamageNotes unusual;
    m_document = parseConfigXml(text, m_grammar, mended, unusual);
    if (!mended.empty() && !m_tolerant) {
        throw std::runtime_error(mended.list().front());
    }
    m_damage.add(mended);
    m_damage.add(unusual);
}

// Does not return in strict mode. In tolerant mode it does, so the code after a call has to be
// able to go on despite the deviation.
void ConfigReader::note(const std::string& what) {
    if (!m_tolerant) {
        throw std::runtime_error(what);
    }
    m_damage.add(what);
}

// For content that can be read but that the writer would not have produced in this form; it does
// not stop a strict read.
void ConfigReader::unwritten(const std::string& what) {
    m_damage.add(what);
}

void ConfigReader::enterConfiguration(int part) {
    const XmlNode* root = m_document.child("TelSG");
    if (root == nullptr) {
        if (m_document.children.empty()) {
            throw std::runtime_error("no element");
        }
        // With a damaged root name, the first element stands in for the root, so a tolerant read
        // can still reach the content.
        root = &m_document.children.front();
        note("root element <" + root->name + "> is not <TelSG>");
    }
    if (m_document.children.size() > 1) {
        note("elements beside the root element");
    }
    if (root->children.empty()) {
        throw std::runtime_error("no configuration element");
    }
    std::vector<std::string> known = m_grammar.collections;
    known.insert(known.end(), m_grammar.texts.begin(), m_grammar.texts.end());
    // Tells whether a direct child has a name the grammar knows as a collection or text; this is
    // how the content is located when the element names around it cannot be relied on.
    const auto holdsContent = [&](const XmlNode& node) {
        return std::any_of(node.children.begin(), node.children.end(), [&](const XmlNode& child) {
            return std::find(known.begin(), known.end(), child.name) != known.end();
        });
    };
    // The configuration element is taken by position, not by name.
    m_configuration = &root->children.front();
    // A damaged start tag of the configuration or root element leaves the content one level up.
    if (!holdsContent(*m_configuration) && holdsContent(*root)) {
        note("<" + root->name + "> holds the content of the configuration element");
        m_configuration = root;
    } else if (root->children.size() > 1) {
        note("<" + root->children[1].name + "> does not belong in <" + root->name + ">");
    }
    // Added after the search above, since holdsContent() refers to this same list: a lone version
    // element must not pass for content.
    known.push_back(kVersion);
    checkChildren(*m_configuration, known, m_configuration->name);
    const XmlNode* version = m_configuration->child(kVersion);
    if (version == nullptr) {
        note("class version: missing");
        return;
    }
    try {
        // Version 0 is merely logged. Text that is no number, or an element with children, throws
        // and ends up in note() below, which throws again in strict mode.
        if (std::stoul(leafText(*version)) == 0) {
            OSW_debugOut(0, "%s() Configuration part %d version=%d != class version=%d", "serialize", part, 0,
                         1);
        }
    } catch (const std::exception& e) {
        note(std::string("class version: ") + e.what());
    }
}

// Needs enterConfiguration() to have run, else it throws in both modes. A null result occurs in
// tolerant mode only, as note() throws otherwise.
const XmlNode* ConfigReader::configurationChild(const char* name) {
    if (m_configuration == nullptr) {
        throw std::logic_error("configuration element not entered");
    }
    const XmlNode* node = m_configuration->child(name);
    if (node == nullptr) {
        note(std::string(name) + ": missing");
    }
    return node;
}

// In tolerant mode the caller's text stays as it was when the element is missing or holds other
// elements, so a default set beforehand survives.
void ConfigReader::readText(const char* name, std::string& text) {
    if (const XmlNode* node = configurationChild(name)) {
        try {
            text = leafText(*node);
        } catch (const std::exception& e) {
            note(e.what());
        }
    }
}

void ConfigReader::readCollection(const char* name, ConfigCollection& collection) {
    if (const XmlNode* node = configurationChild(name)) {
        // Not nested: in a tolerant read, a fault here costs one property and not the collection.
        loadCollection(*node, collection, name, false);
    }
}

// Reports unknown and repeated children but removes nothing. With two "value" children and one
// "foo", a tolerant read records two notes and goes on.
void ConfigReader::checkChildren(const XmlNode& node, const std::vector<std::string>& known,
                                 const std::string& where) {
    std::vector<std::string> seen;
    for (const XmlNode& child : node.children) {
        if (std::find(known.begin(), known.end(), child.name) == known.end()) {
            note(where + ": <" + child.name + "> does not belong");
        } else if (std::find(seen.begin(), seen.end(), child.name) != seen.end()) {
            note(where + ": a second <" + child.name + ">");
        } else {
            seen.push_back(child.name);
        }
    }
}

void ConfigReader::loadCollection(const XmlNode& node, ConfigCollection& collection, const std::string& where,
                                  bool nested) {
    // Checked on the first collection read by this object, whichever it is; later ones are not
    // expected to carry a version.
    if (!m_collectionVersionRead) {
        m_collectionVersionRead = true;
        if (node.child(kVersion) == nullptr) {
            note(where + ": class version: missing");
        }
    }
    bool countSeen = false;
    bool counted = false;
    uint64_t count = 0;
    uint64_t properties = 0;
    std::string previous;
    // Every "Property" there is, whatever the count says.
    for (const XmlNode& child : node.children) {
        if (child.name == "Property") {
            // Counted before any check, so properties that are dropped as damaged still match the
            // PropertyCount of the file. Numbers in messages start at 1.
            ++properties;
            const std::string which = where + ": property " + std::to_string(properties);
            // In a nested collection a fault costs the whole property around it.
            const bool throws = !m_tolerant || nested;
            // Declared outside the try: loadProperty() fills in the name first, so the handler can
            // name the property when a later step fails.
            ConfigCollection::ItemDescriptor item;
            const XmlNode* damaged = child.firstDamaged();
            if (damaged != nullptr && !throws) {
                m_damage.add(which + ": damaged at byte " + std::to_string(damaged->offset));
                continue;
            }
            try {
                loadProperty(child, item, which);
            } catch (const std::exception& e) {
                if (throws) {
                    throw;
                }
                m_damage.add(which + (item.name.empty() ? std::string() : " (" + item.name + ")") + ": " +
                             e.what());
                continue;
            }
            // The writer puts them in ascending byte-wise order of their names.
            if (item.name < previous) {
                unwritten(which + " (" + item.name + "): after " + previous);
            }
            // The comparison is with the last property kept, not with the greatest name: for a, d,
            // b, c just b is recorded. Equal names pass it and are caught by add() below.
            previous = item.name;
            // The first property of a name wins.
            if (!collection.add(item.name, item.value)) {
                note(which + " (" + item.name + "): a second property of that name, the first is kept");
            }
        } else if (child.name == "PropertyCount") {
            if (countSeen) {
                note(where + ": a second <PropertyCount>");
                continue;
            }
            // Set before parsing, so that an unreadable count is not reported as missing as well;
            // counted stays false and the comparison at the end is skipped.
            countSeen = true;
            try {
                count = std::stoull(leafText(child));
                counted = true;
            } catch (const std::exception& e) {
                note(where + ": PropertyCount: " + e.what());
            }
        } else if (child.name != kVersion) {
            note(where + ": <" + child.name + "> does not belong");
        }
    }
    if (!countSeen) {
        note(where + ": PropertyCount: missing");
    } else if (counted && count != properties) {
        // A count of 3 with two properties points to a lost one; those that were read are kept in
        // tolerant mode.
        note(where + ": PropertyCount: " + std::to_string(count) + " for " + std::to_string(properties) +
             " properties");
    }
}

// Fills the item from one Property element. It throws when the name, type or value cannot be read
// and leaves it to loadCollection() whether that ends the read or costs the property.
void ConfigReader::loadProperty(const XmlNode& node, ConfigCollection::ItemDescriptor& item,
                                const std::string& where) {
    // Reached with damage in strict mode or inside a nested collection; a tolerant read at the top
    // level has skipped such a property already.
    if (const XmlNode* damaged = node.firstDamaged()) {
        throw std::runtime_error("damaged at byte " + std::to_string(damaged->offset));
    }
    item.name = leafText(required(node, "name"));
    const std::string which = where + " (" + item.name + ")";
    if (!m_propertyVersionRead) {
        m_propertyVersionRead = true;
        if (node.child(kVersion) == nullptr) {
            note(which + ": class version: missing");
        }
    }
    checkChildren(node, {kVersion, "name", "type", "value"}, which);
    const std::string& type = leafText(required(node, "type"));
    if (type == "Integer") {
        const std::string& text = leafText(required(node, "value"));
        // stoi throws for text without a leading number or out of range, but accepts "007" and
        // "12abc". Converting back gives "7" and "12", which differ from the text, so the values
        // are kept and the odd form is recorded.
        const int value = std::stoi(text);
        if (std::to_string(value) != text) {
            unwritten(which + ": integer " + text);
        }
        item.value = std::make_shared<ParcelObject<int>>(value);
    } else if (type == "Boolean") {
        const std::string& text = leafText(required(node, "value"));
        bool value = false;
        // Extraction stores false for text it cannot match, so "TRUE" and "1" both read as false
        // and are recorded below.
        std::istringstream in(text);
        in.setf(std::ios::boolalpha);
        in >> value;
        if (text != "true" && text != "false") {
            unwritten(which + ": boolean " + text);
        }
        item.value = std::make_shared<ParcelObject<bool>>(value);
    } else if (type == "String") {
        item.value = std::make_shared<ParcelObject<std::string>>(leafText(required(node, "value")));
    } else if (type == "PropertyCollection") {
        auto object = std::make_shared<ParcelObject<ConfigCollection>>();
        // Filled before it is assigned, so the item has no value if the nested read throws. The
        // path grows by the name, which gives messages like "outer: property 2/inner: property 1".
        loadCollection(required(node, "value"), object->value(), where + "/" + item.name, true);
        item.value = object;
    } else {
        OSW_ERROR("load: unknown property type");
        // The name still goes into the collection: hasName() then finds it while stored() gives
        // null.
        item.value.reset();
        // Kept by name with no value, which no write keeps: the file is damaged.
        unwritten(which + ": unknown type " + type);
    }
}

}  // namespace config
