#pragma once

#include <ctime>
#include <istream>
#include <string>

#include "config/src/ConfigCollection.h"

// The whole store: categories 1 to 5 (the configuration file) and 6 (a predefined provider
// file, read-only), with their XML files.
class Configuration {
public:
    struct Part1 {
        static constexpr uint32_t Version = 1;
        ConfigCollection categories[5];
        template <class Archive>
        void serialize(Archive& ar, uint32_t version);
    };
    struct Part2 {
        static constexpr uint32_t Version = 1;
        ConfigCollection predefined;
        std::tm creationDate{};
        template <class Archive>
        void load(Archive& ar, uint32_t version);
    };

    static const char* const configPath;
    static const char* const predefinedInternetConfigPathUser;
    static const char* const predefinedInternetConfigPathProduction;
    static const char* const predefinedInternetConfigPathFirmware;

    // Category 1 to 6; others log and throw std::logic_error "no config for category".
    ConfigCollection& getForCategory(int category);
    // 0 on success, -1 on failure (see the file readers and the writer).
    int readConfig(int category);
    int writeConfig(int category);
    // readConfig on an open stream.
    int readFrom(std::istream& in, int category);

    static std::tm fromString(const std::string& text);
    static std::string toString(const std::tm& time);
    // True when a is strictly later than b, both local calendar times.
    static bool isLater(const std::tm& a, const std::tm& b);

    const std::tm& creationDate() const { return m_part2.creationDate; }
    std::string m_predefinedConfigPath;

private:
    Part1 m_part1;
    Part2 m_part2;
};

CEREAL_CLASS_VERSION(Configuration::Part1, Configuration::Part1::Version)
CEREAL_CLASS_VERSION(Configuration::Part2, Configuration::Part2::Version)
