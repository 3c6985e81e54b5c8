// Reads the configuration files element by element through cereal's XML archive. Strict, the
// first fault fails the read; tolerant, a property, count or category that cannot be read is
// noted as damage and the reader goes on with the next one, so a damaged byte costs only the
// value it hit.
#pragma once

#include <string>
#include <vector>

#include "config/src/ConfigCollection.h"

namespace config {

class ConfigReader {
public:
    ConfigReader(cereal::XMLInputArchive& archive, bool tolerant);

    // Enters the configuration element (the first child of the root, whatever its name) and reads
    // its class version; part is 1 (configuration file) or 2 (predefined provider file).
    void enterConfiguration(int part);
    // A text child of the configuration element.
    void readText(const char* name, std::string& text);
    // A collection child of the configuration element; values add to what the collection holds.
    void readCollection(const char* name, ConfigCollection& collection);

    // Where and why reading failed, in tolerant mode.
    const std::vector<std::string>& damage() const { return m_damage; }

private:
    // Runs read; in tolerant mode a failure is noted under `where` and false returned.
    template <class Read>
    bool attempt(const std::string& where, bool tolerant, Read&& read);
    void loadCollection(ConfigCollection& collection, const std::string& where, bool tolerant);
    void loadProperty(ConfigCollection::ItemDescriptor& item, const std::string& where);

    cereal::XMLInputArchive& m_archive;
    bool m_tolerant;
    // The first element of each kind carries the class version.
    bool m_collectionVersionRead = false;
    bool m_propertyVersionRead = false;
    std::vector<std::string> m_damage;
};

// The part of a malformed document up to the last property or category that ended before the
// fault, with the elements still open closed again; empty when nothing is left. offset gets the
// byte where the parser stopped.
std::string salvageDocument(const std::string& text, size_t& offset);

}  // namespace config
