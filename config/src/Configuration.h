#pragma once

#include <ctime>
#include <istream>
#include <string>
#include <system_error>
#include <vector>

#include "config/src/ConfigCollection.h"
#include "config/src/ConfigXmlTree.h"

// The whole store: categories 1 to 5 (the configuration file) and 6 (a predefined provider
// file, read-only), with their XML files.
class Configuration {
public:
    struct Part1 {
        static constexpr uint32_t Version = 1;
        ConfigCollection categories[5];
        template <class Archive>
        void save(Archive& ar, uint32_t version) const;
    };
    struct Part2 {
        static constexpr uint32_t Version = 1;
        ConfigCollection predefined;
        std::tm creationDate{};
    };
    // What reading the configuration file found: read whole, no file, damaged (what could be read
    // of it is in the store), or a file whose bytes could not be read (nothing of it is).
    enum class Stored { Read, Missing, Damaged, Unreadable };
    // No configuration file is larger: a larger one is damage (not read), and a store whose file
    // would be larger is not written.
    static constexpr size_t kFileLimit = size_t(4) << 20;
    // Nor is any predefined provider file.
    static constexpr size_t kPredefinedFileLimit = size_t(16) << 20;

    static const char* const configPath;
    static const char* const predefinedInternetConfigPathUser;
    static const char* const predefinedInternetConfigPathProduction;
    static const char* const predefinedInternetConfigPathFirmware;

    // Category 1 to 6; others log and throw std::logic_error "no config for category".
    ConfigCollection& getForCategory(int category);
    // 0 on success, -1 on failure (see the file readers and the writer).
    int readConfig(int category);
    int writeConfig(int category);
    // readConfig on an open stream. The configuration file is read around its damage: a property
    // that cannot be read is left out, every other one is kept; any damage (see damage()) makes
    // the read fail. A predefined provider file is read whole or not at all.
    int readFrom(std::istream& in, int category);
    // Reads the configuration file (categories 1 to 5), at start; anything but a regular file in
    // its place, or a file larger than kFileLimit, is damage.
    Stored readStored();
    // Where and why the last read of the configuration file failed (a few notes, the rest counted).
    std::vector<std::string> damage() const { return m_damage.list(); }
    // Why the last writeConfig failed.
    std::error_code writeError() const { return m_writeError; }
    // Why the bytes of the configuration file could not be read (Stored::Unreadable).
    std::error_code readError() const { return m_readError; }

    static std::tm fromString(const std::string& text);
    static std::string toString(const std::tm& time);
    // True when a is strictly later than b, both local calendar times.
    static bool isLater(const std::tm& a, const std::tm& b);

    const std::tm& creationDate() const { return m_part2.creationDate; }
    std::string m_predefinedConfigPath;

private:
    int readPart1(const std::string& text);
    int readPart2(const std::string& text);

    Part1 m_part1;
    Part2 m_part2;
    config::DamageNotes m_damage;
    std::error_code m_writeError;
    std::error_code m_readError;
};

CEREAL_CLASS_VERSION(Configuration::Part1, Configuration::Part1::Version)
