#include "config/src/Configuration.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/src/AtomicFile.h"
#include "debug/OSW_debug.h"
#include "util/tarn_file.h"

namespace {

const char* const kCategoryNames[] = {"SystemConfig", "BluetoothConfig", "WlanConfig", "MobileConfig",
                                      "InternetConfig"};
const char* const kDateFormat = "%Y-%m-%dT%H:%M:%S";

void checkVersion(uint32_t version, int part) {
    if (version == 0) {
        OSW_debugOut(0, "%s() Configuration part %d version=%d != class version=%d", "serialize", part,
                     static_cast<int>(version), 1);
    }
}

}  // namespace

const char* const Configuration::configPath = "data/telsg_config.xml";
const char* const Configuration::predefinedInternetConfigPathUser =
    "data/telsg_internet_provider_connection_settings_user.xml";
const char* const Configuration::predefinedInternetConfigPathProduction =
    "data/telsg_internet_provider_connection_settings_prod.xml";
const char* const Configuration::predefinedInternetConfigPathFirmware =
    "gpcs-db/telsg_internet_provider_connection_settings_fw.xml";

template <class Archive>
void Configuration::Part1::serialize(Archive& ar, uint32_t version) {
    checkVersion(version, 1);
    for (int i = 0; i < 5; ++i) {
        ar(cereal::make_nvp(kCategoryNames[i], categories[i]));
    }
}

template <class Archive>
void Configuration::Part2::load(Archive& ar, uint32_t version) {
    checkVersion(version, 2);
    std::string date;
    ar(cereal::make_nvp("CreationDate", date));
    ar(cereal::make_nvp("PredefinedInternetConfig", predefined));
    creationDate = Configuration::fromString(date);
}

ConfigCollection& Configuration::getForCategory(int category) {
    if (category >= 1 && category <= 5) {
        return m_part1.categories[category - 1];
    }
    if (category == 6) {
        return m_part2.predefined;
    }
    OSW_ERROR("no config for category %d", category);
    throw std::logic_error("no config for category");
}

int Configuration::readConfig(int category) {
    const std::string path = category == 6 ? m_predefinedConfigPath : std::string(configPath);
    if (category != 6) {
        // Copies left by a write that was killed before its rename hold the whole file.
        tarn_file_remove_stale_temps(path.c_str());
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        OSW_debugOut(0, "%s() exception when reading configuration part %d: %s", "readConfig",
                     category == 6 ? 2 : 1, ("cannot open " + path).c_str());
        return -1;
    }
    return readFrom(in, category);
}

int Configuration::readFrom(std::istream& in, int category) {
    const bool predefined = category == 6;
    try {
        cereal::XMLInputArchive ar(in);
        // The first child of the root, whatever its name.
        const char* first = ar.getNodeName();
        if (first == nullptr) {
            throw std::runtime_error("no configuration element");
        }
        if (predefined) {
            ar(cereal::make_nvp(first, m_part2));
        } else {
            ar(cereal::make_nvp(first, m_part1));
        }
    } catch (const std::exception& e) {
        OSW_debugOut(0, "%s() exception when reading configuration part %d: %s", "readConfig",
                     predefined ? 2 : 1, e.what());
        return -1;
    }
    OSW_debugOut(1, "%s() configuration read with success", "readConfig");
    return 0;
}

int Configuration::writeConfig(int category) {
    if (category == 6) {
        OSW_ERROR("not allowed to save predefined (read-only) internet configuration");
        return -1;
    }
    std::ostringstream text;
    try {
        cereal::XMLOutputArchive ar(text);
        ar(cereal::make_nvp("TelSG_Configuration", m_part1));
    } catch (const std::exception& e) {
        OSW_ERROR("exception when writing configuration part 1: %s", e.what());
        return -1;
    }
    std::string error;
    if (!config::writeFileAtomically(configPath, text.str(), error)) {
        OSW_ERROR("could not write configuration: %s", error.c_str());
        return -1;
    }
    OSW_debugOut(1, "%s() configuration written with success", "writeConfig");
    return 0;
}

std::tm Configuration::fromString(const std::string& text) {
    std::tm time{};
    const char* end = strptime(text.c_str(), kDateFormat, &time);
    if (end == nullptr) {
        OSW_ERROR("parsing of date '%s' failed", text.c_str());
        return std::tm{};
    }
    return time;
}

std::string Configuration::toString(const std::tm& time) {
    char buffer[21];
    if (std::strftime(buffer, sizeof(buffer), kDateFormat, &time) == 0) {
        OSW_ERROR("could not format date");
        return std::string();
    }
    return buffer;
}

bool Configuration::isLater(const std::tm& a, const std::tm& b) {
    std::tm left = a;
    std::tm right = b;
    left.tm_isdst = -1;
    right.tm_isdst = -1;
    return std::difftime(std::mktime(&left), std::mktime(&right)) > 0;
}
