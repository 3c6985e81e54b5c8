/*
 * Holds the configuration in two parts and moves it between memory and files. Categories 1 to 5
 * form part 1, which is always read and written as a whole at configPath; category 6 is part 2,
 * the predefined provider settings, which can be read but not written. Part 1 is read tolerantly,
 * so values around a damaged spot are kept while the damage is collected in m_damage, whereas part
 * 2 is read strictly and stops at its first fault. The outcome of the latest file access is left
 * in m_readError and m_writeError. Small helpers convert and compare the creation date.
 */
#include "config/src/Configuration.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "config/src/AtomicFile.h"
#include "config/src/ConfigReader.h"
#include "debug/OSW_debug.h"
#include "util/tarn_file.h"

namespace {

// Index i belongs to category i + 1. The same table names the elements in the grammar, in reading
// and in writing, so changing a name or the order affects files that already exist.
const char* const kCategoryNames[] = {"SystemConfig", "BluetoothConfig", "WlanConfig", "MobileConfig",
                                      "InternetConfig"};
const char* const kDateFormat = "%Y-%m-%dT%H:%M:%S";

// Built on the first call and shared by later ones.
const config::XmlGrammar& part1Grammar() {
    static const config::XmlGrammar grammar{{std::begin(kCategoryNames), std::end(kCategoryNames)}, {}};
    return grammar;
}

const config::XmlGrammar& part2Grammar() {
    static const config::XmlGrammar grammar{{"PredefinedInternetConfig"}, {"CreationDate"}};
    return grammar;
}

}  // namespace

const char* const Configuration::configPath = "data/telsg_config.xml";
const char* const Configuration::predefinedInternetConfigPathUser =
    "data/telsg_internet_provider_connection_settings_user.xml";
const char* const Configuration::predefinedInternetConfigPathProduction =
    "data/telsg_internet_provider_connection_settings_prod.xml";
const char* const Configuration::predefinedInternetConfigPathFirmware =
    "gpcs-db/telsg_internet_provider_connection_settings_fw.xml";

// Each category is written under its own name and in table order; readPart1 looks the elements up
// by the same names.
template <class Archive>
void Configuration::Part1::save(Archive& ar, uint32_t) const {
    for (int i = 0; i < 5; ++i) {
        ar(cereal::make_nvp(kCategoryNames[i], categories[i]));
    }
}

ConfigCollection& Configuration::getForCategory(int category) {
    // Category 3, for example, is index 2, the one written as "WlanConfig".
    if (category >= 1 && category <= 5) {
        return m_part1.categories[category - 1];
    }
    if (category == 6) {
        return m_part2.predefined;
    }
    // Anything outside 1 to 6 is an error of the caller and throws.
    OSW_ERROR("no config for category %d", category);
    throw std::logic_error("no config for category");
}

// The number only chooses the part: readConfig(2) reads all five categories of part 1, and a value
// outside the known range does so too.
int Configuration::readConfig(int category) {
    if (category != 6) {
        return readStored() == Stored::Read ? 0 : -1;
    }
    // Never blocks on a FIFO in the file's place.
    char* data = nullptr;
    size_t size = 0;
    if (tarn_file_read_bounded(m_predefinedConfigPath.c_str(), kPredefinedFileLimit, &data, &size) != 0) {
        OSW_debugOut(0, "%s() exception when reading configuration part %d: %s", "readConfig", 2,
                     ("cannot open " + m_predefinedConfigPath).c_str());
        return -1;
    }
    // Built with the explicit size, so that zero bytes in the file reach the parser instead of
    // cutting the text short.
    const std::string text(data, size);
    std::free(data);
    return readPart2(text);
}

Configuration::Stored Configuration::readStored() {
    // Copies left by writes that never reached their rename hold the whole file.
    tarn_file_remove_stale_temps(configPath);
    // Cleared before the file is touched, so that both describe this read alone.
    m_damage = config::DamageNotes();
    m_readError.clear();
    char* data = nullptr;
    size_t size = 0;
    if (tarn_file_read_bounded(configPath, kFileLimit, &data, &size) != 0) {
        // Saved at once, because the logging call below may change errno.
        const int error = errno;
        OSW_debugOut(0, "%s() exception when reading configuration part %d: %s", "readConfig", 1,
                     (std::string("cannot open ") + configPath).c_str());
        if (error == ENOENT) {
            return Stored::Missing;
        }
        // Two errors say something about the file itself and count as damage; other errors leave
        // its content unknown and are reported through m_readError.
        if (error != EINVAL && error != EFBIG) {
            m_readError = std::error_code(error, std::system_category());
            return Stored::Unreadable;
        }
        m_damage.add(error == EINVAL ? "not a regular file" : "larger than any configuration file");
        OSW_ERROR("damaged configuration part 1: %s", damage().front().c_str());
        return Stored::Damaged;
    }
    const std::string text(data, size);
    std::free(data);
    // Even when the result is Damaged, the values that could be read are already in m_part1.
    return readPart1(text) == 0 ? Stored::Read : Stored::Damaged;
}

// Same parsing as for the files, without opening one. Only the part 1 branch resets m_damage;
// reading part 2 leaves it alone.
int Configuration::readFrom(std::istream& in, int category) {
    std::ostringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    if (category == 6) {
        return readPart2(text);
    }
    m_damage = config::DamageNotes();
    return readPart1(text);
}

int Configuration::readPart1(const std::string& text) {
    // Tolerant: only a file without any element to read throws.
    config::ConfigReader reader(text, part1Grammar(), true);
    // Kept aside so that the damage found before the exception is added first and the final fault
    // comes last.
    std::string fault;
    try {
        reader.enterConfiguration(1);
        for (int i = 0; i < 5; ++i) {
            reader.readCollection(kCategoryNames[i], m_part1.categories[i]);
        }
    } catch (const std::exception& e) {
        fault = e.what();
    }
    m_damage.add(reader.damage());
    if (!fault.empty()) {
        m_damage.add(fault);
    }
    // Any note makes the read fail, even one about text that merely differs from what the writer
    // produces, although its value was kept.
    if (!m_damage.empty()) {
        const std::vector<std::string> notes = damage();
        OSW_debugOut(0, "%s() exception when reading configuration part %d: %s", "readConfig", 1,
                     notes.front().c_str());
        for (const std::string& note : notes) {
            OSW_ERROR("damaged configuration part 1: %s", note.c_str());
        }
        return -1;
    }
    OSW_debugOut(1, "%s() configuration read with success", "readConfig");
    return 0;
}

int Configuration::readPart2(const std::string& text) {
    try {
        config::ConfigReader reader(text, part2Grammar(), false);
        reader.enterConfiguration(2);
        std::string date;
        reader.readText("CreationDate", date);
        reader.readCollection("PredefinedInternetConfig", m_part2.predefined);
        // Done last, so a fault in the collection leaves the earlier date in place. A date that
        // cannot be parsed does not fail the read; fromString logs it and gives a zeroed time.
        m_part2.creationDate = fromString(date);
    } catch (const std::exception& e) {
        OSW_debugOut(0, "%s() exception when reading configuration part %d: %s", "readConfig", 2, e.what());
        return -1;
    }
    OSW_debugOut(1, "%s() configuration read with success", "readConfig");
    return 0;
}

// Writes all of part 1 whichever category is given. On -1 the reason is in m_writeError.
int Configuration::writeConfig(int category) {
    if (category == 6) {
        OSW_ERROR("not allowed to save predefined (read-only) internet configuration");
        m_writeError = std::make_error_code(std::errc::operation_not_permitted);
        return -1;
    }
    std::ostringstream text;
    try {
        // The archive puts its document into text only when it is destroyed, so text must not be
        // used before this block ends.
        cereal::XMLOutputArchive ar(text);
        ar(cereal::make_nvp("TelSG_Configuration", m_part1));
    } catch (const std::exception& e) {
        OSW_ERROR("exception when writing configuration part 1: %s", e.what());
        m_writeError = std::make_error_code(std::errc::io_error);
        return -1;
    }
    if (text.str().size() > kFileLimit) {
        // A start would not read it.
        OSW_ERROR("configuration not written: larger than a configuration file may be");
        m_writeError = std::make_error_code(std::errc::file_too_large);
        return -1;
    }
    std::string error;
    const config::FileWrite written = config::writeFileAtomically(configPath, text.str(), error);
    // Only a file that was not stored is a failure; an error that comes with a stored file is
    // logged below and the result is still 0.
    if (!written.stored) {
        m_writeError = written.error;
        OSW_ERROR("could not write configuration: %s", error.c_str());
        return -1;
    }
    // Stored: the file holds the new values even when their durability is unknown.
    m_writeError.clear();
    if (written.error) {
        OSW_ERROR("configuration written, durability unknown: %s", error.c_str());
    } else {
        OSW_debugOut(1, "%s() configuration written with success", "writeConfig");
    }
    return 0;
}

std::tm Configuration::fromString(const std::string& text) {
    // Zeroed first, since strptime sets only the fields that the format names.
    std::tm time{};
    const char* end = strptime(text.c_str(), kDateFormat, &time);
    // Null means that the text does not match; the partly filled time is thrown away. Text left
    // over after a full match is accepted.
    if (end == nullptr) {
        OSW_ERROR("parsing of date '%s' failed", text.c_str());
        return std::tm{};
    }
    return time;
}

std::string Configuration::toString(const std::tm& time) {
    // The format gives 19 characters for a four-digit year, 20 with the terminator. If the result
    // does not fit, strftime returns 0 and the caller gets an empty string.
    char buffer[21];
    if (std::strftime(buffer, sizeof(buffer), kDateFormat, &time) == 0) {
        OSW_ERROR("could not format date");
        return std::string();
    }
    return buffer;
}

bool Configuration::isLater(const std::tm& a, const std::tm& b) {
    // Copies, because mktime normalises its argument.
    std::tm left = a;
    std::tm right = b;
    // With -1 mktime works out daylight saving time itself, so the two times compare alike
    // whatever flags they came with. Equal times are not later.
    left.tm_isdst = -1;
    right.tm_isdst = -1;
    return std::difftime(std::mktime(&left), std::mktime(&right)) > 0;
}
