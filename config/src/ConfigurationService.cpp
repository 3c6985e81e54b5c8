/*
 * Answers property requests from one in-memory store and writes the store to disk as values are
 * set. A set passes through setValue, which checks content and type, changes the store, writes the
 * file and puts the former value back when the write fails; a get looks up the typed value and
 * hands it to the caller's completion. At start, initialize reads the file, completes the store
 * with defaults and the variant coding, writes it back and loads one predefined provider file.
 * While completeStore runs, m_initializing holds back the writes of setValue.
 */
#include "config/src/ConfigurationService.h"

#include <regex.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "config/src/VariantCoding.h"
#include "debug/OSW_debug.h"
#include "util/SysPath.h"
#include "util/tarn_file.h"

using util::ParcelBase;
using util::ParcelObject;

namespace {

const tarn::armi::ErrorCode kSuccess{};

// The value under the name when it holds a T; nullptr when absent or empty.
template <class T>
const ParcelObject<T>* lookup(const ConfigCollection& collection, const std::string& name) {
    // The cast is made on a pointer, so a value of another type gives nullptr instead of an
    // exception. The result points to the object held by the collection, so use it before the
    // entry is replaced or removed.
    return collection.contains(name) ? dynamic_cast<const ParcelObject<T>*>(&collection.get(name)) : nullptr;
}

// A value that can travel in a reply collection; nested collections and empty values cannot.
bool isWireValue(const std::shared_ptr<ParcelBase>& value) {
    return value != nullptr && dynamic_cast<const ParcelObject<ConfigCollection>*>(value.get()) == nullptr;
}

// The entries of a nested collection for a reply; entries that cannot travel are left out.
util::ParcelCollection toReply(const ConfigCollection& collection) {
    util::ParcelCollection reply;
    for (const auto& [name, value] : collection) {
        if (!isWireValue(value)) {
            OSW_ERROR("cannot send value of property %s", name.c_str());
            continue;
        }
        reply.add(name, value);
    }
    return reply;
}

// The file ends a text at its first zero byte: a name or text holding one cannot be stored whole.
bool storable(const std::string& text) {
    return text.find('\0') == std::string::npos;
}

// Catches the types without text, here int and bool; for std::string and ConfigCollection overload
// resolution prefers the plain functions.
template <class T>
bool storable(const T&) {
    return true;
}

// Checks the names and the text values directly in the collection. For an empty value the cast
// gives nullptr, so only its name counts.
bool storable(const ConfigCollection& collection) {
    for (const auto& [name, value] : collection) {
        auto text = dynamic_cast<const ParcelObject<std::string>*>(value.get());
        if (!storable(name) || (text != nullptr && !storable(text->value()))) {
            return false;
        }
    }
    return true;
}

// POSIX basic regular expression matching whole names.
class NamePattern {
public:
    explicit NamePattern(const std::string& pattern) {
        // The empty pattern matches every name.
        const std::string text = pattern.empty() ? std::string(".*") : pattern;
        // Flags of 0 select the basic syntax, case-sensitive, in which a bare + is an ordinary
        // character. When regcomp fails, the throw leaves the constructor, so the destructor does
        // not run regfree on an expression that was never compiled.
        if (regcomp(&m_regex, text.c_str(), 0) != 0) {
            throw std::logic_error("bad pattern: " + pattern);
        }
    }
    ~NamePattern() { regfree(&m_regex); }
    // The regex_t owns memory allocated by regcomp; a copy would free it a second time.
    NamePattern(const NamePattern&) = delete;
    NamePattern& operator=(const NamePattern&) = delete;

    bool matchesWhole(const std::string& name) const {
        regmatch_t match;
        // regexec finds a match anywhere in the name, the leftmost and there the longest, so its
        // bounds must cover the name: the pattern wlan on wlan.p0 gives 0 to 4 of 7 and is
        // refused, while wlan.* gives 0 to 7.
        return regexec(&m_regex, name.c_str(), 1, &match, 0) == 0 && match.rm_so == 0 &&
               static_cast<size_t>(match.rm_eo) == name.size();
    }

private:
    regex_t m_regex;
};

}  // namespace

ConfigurationService::ConfigurationService(tarn::armi::Acceptor& acceptor)
    : ConfigurationServiceBase(acceptor) {}

template <class T>
tarn::armi::ErrorCode ConfigurationService::setValue(Category category, const std::string& name,
                                                     const T& value) {
    ConfigCollection& collection = m_configuration.getForCategory(category);
    // This refusal and the type check below both come before the first change to the store, so
    // neither has anything to undo.
    if (!storable(name) || !storable(value)) {
        OSW_ERROR("%s not stored: a zero byte in its name or value", name.c_str());
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (collection.contains(name)) {
        // Throws for a name that holds another type; nothing changes then.
        collection.get<T>(name, false);
    }
    // A name can be present with an empty value, so its presence and its value are noted apart:
    // after a failed write, a name that was there gets its former value back, even an empty one,
    // and a new name is taken out again.
    const bool present = collection.hasName(name);
    std::shared_ptr<ParcelBase> previous = collection.stored(name);
    // Also replaces an empty value kept from the file.
    collection.set(name, std::make_shared<ParcelObject<T>>(value));
    // While completeStore runs, a value goes to memory only and initialize writes the categories
    // afterwards. For the predefined category the write result is not used, so the caller gets
    // success for a value held in memory.
    if (m_initializing || category == PredefinedInternetConfig) {
        if (!m_initializing) {
            m_configuration.writeConfig(category);  // refused: kept in memory only
        }
        return kSuccess;
    }
    if (m_configuration.writeConfig(category) == 0) {
        return kSuccess;
    }
    // Not stored: the store keeps what the file holds.
    if (present) {
        collection.set(name, previous);
    } else {
        collection.remove(name);
    }
    OSW_ERROR("%s not stored: %s", name.c_str(), m_configuration.writeError().message().c_str());
    return m_configuration.writeError();
}

template <class T>
std::pair<bool, T> ConfigurationService::getValue(Category category, const std::string& name,
                                                  T defaultValue) {
    ConfigCollection& collection = m_configuration.getForCategory(category);
    // Absence and a wrong type both give false with the default. Only a name that exists but
    // yields no T is logged, so asking for an unknown name stays silent.
    if (auto object = lookup<T>(collection, name)) {
        return {true, object->value()};
    }
    if (collection.hasName(name)) {
        OSW_ERROR("trying to get a value of wrong type for parameter name %s", name.c_str());
    }
    return {false, defaultValue};
}

void ConfigurationService::remove(Category category, const std::string& name, Completion<void> done) {
    // Works on the store in memory alone: no writeConfig follows, so done gets kSuccess rather
    // than the result of a write.
    m_configuration.getForCategory(category).remove(name);
    if (done) {
        done(kSuccess);
    }
}

void ConfigurationService::setInteger(Category category, const std::string& name, int32_t value,
                                      Completion<void> done) {
    // The write has succeeded or failed by the time done is called, and done may be null. An
    // exception from setValue, as for a name holding another type, leaves before done is reached.
    const tarn::armi::ErrorCode result = setValue<int>(category, name, value);
    if (done) {
        done(result);
    }
}

void ConfigurationService::setBoolean(Category category, const std::string& name, bool value,
                                      Completion<void> done) {
    const tarn::armi::ErrorCode result = setValue<bool>(category, name, value);
    if (done) {
        done(result);
    }
}

void ConfigurationService::setString(Category category, const std::string& name, const std::string& value,
                                     Completion<void> done) {
    const tarn::armi::ErrorCode result = setValue<std::string>(category, name, value);
    if (done) {
        done(result);
    }
}

void ConfigurationService::setPropertyCollection(Category category, const std::string& name,
                                                 const util::ParcelCollection& value, Completion<void> done) {
    // The request's collection is rebuilt as the store's own type, and setValue then replaces the
    // nested collection as a whole: a key missing from the new value is gone afterwards, not
    // merged.
    ConfigCollection entries;
    for (const auto& [key, parcel] : value) {
        entries.add(key, parcel);
    }
    const tarn::armi::ErrorCode result = setValue<ConfigCollection>(category, name, entries);
    if (done) {
        done(result);
    }
}

void ConfigurationService::getInteger(Category category, const std::string& name,
                                      Completion<std::pair<bool, int32_t>> done) {
    // A missing property is no error: done gets {false, -1} with kSuccess, and the caller must
    // look at the first member to tell this -1 from a stored one. The getters call done without
    // testing it, so it has to be callable.
    done(getValue<int>(category, name, -1), kSuccess);
}

void ConfigurationService::getBoolean(Category category, const std::string& name,
                                      Completion<std::pair<bool, bool>> done) {
    done(getValue<bool>(category, name, false), kSuccess);
}

void ConfigurationService::getString(Category category, const std::string& name,
                                     Completion<std::pair<bool, std::string>> done) {
    done(getValue<std::string>(category, name, std::string()), kSuccess);
}

void ConfigurationService::getPropertyCollection(Category category, const std::string& name,
                                                 Completion<std::pair<bool, util::ParcelCollection>> done) {
    auto [found, value] = getValue<ConfigCollection>(category, name, ConfigCollection());
    // Entries left out by toReply do not change found, so the reply can say true and still hold
    // fewer entries than the store.
    done({found, toReply(value)}, kSuccess);
}

void ConfigurationService::getAllPropertyNames(Category category, const std::string& filter,
                                               Completion<std::vector<std::string>> done) {
    std::vector<std::string> names;
    for (const auto& entry : m_configuration.getForCategory(category)) {
        // A case-sensitive substring test, unlike the pattern of getCategoryProperties: the filter
        // p1 selects both wlan.p1 and wlan.p10, and the empty filter selects every name.
        if (entry.first.find(filter) != std::string::npos) {
            names.push_back(entry.first);
        }
    }
    done(names, kSuccess);
}

void ConfigurationService::getAllStrings(Category category, const std::string& filter,
                                         Completion<StringPairs> done) {
    StringPairs strings;
    for (const auto& [name, value] : m_configuration.getForCategory(category)) {
        // Values of other types and empty values give nullptr here and are passed over without a
        // log entry.
        auto text = dynamic_cast<const ParcelObject<std::string>*>(value.get());
        if (text != nullptr && name.find(filter) != std::string::npos) {
            strings.emplace_back(name, text->value());
        }
    }
    done(strings, kSuccess);
}

void ConfigurationService::getAllPropertyCollections(Category category, Completion<CollectionPairs> done) {
    CollectionPairs collections;
    for (const auto& [name, value] : m_configuration.getForCategory(category)) {
        auto nested = dynamic_cast<const ParcelObject<ConfigCollection>*>(value.get());
        if (nested != nullptr) {
            collections.emplace_back(name, toReply(nested->value()));
        }
    }
    done(collections, kSuccess);
}

void ConfigurationService::getCategoryProperties(Category category, const std::string& pattern,
                                                 Completion<util::ParcelCollection> done) {
    ConfigCollection& collection = m_configuration.getForCategory(category);
    // Compiled once, ahead of the loop. A malformed pattern throws std::logic_error here, before
    // done is called.
    NamePattern regex(pattern);
    util::ParcelCollection result;
    for (const auto& [name, value] : collection) {
        if (!regex.matchesWhole(name)) {
            continue;
        }
        // Integer, boolean and text values travel; anything else is left out.
        if (ConfigCollection::typeText(value.get()) == nullptr || !isWireValue(value)) {
            OSW_ERROR("cannot send value of property %s", name.c_str());
            continue;
        }
        result.add(name, value);
    }
    done(result, kSuccess);
}

void ConfigurationService::onConnected(tarn::armi::Transport&) {}

void ConfigurationService::onAcceptError(const tarn::armi::ErrorCode& ec) {
    OSW_ERROR("accept error: %s", ec.message().c_str());
    throw std::runtime_error("service accept error");
}

void ConfigurationService::onConnectionError(tarn::armi::Transport&, const tarn::armi::ErrorCode& ec) {
    OSW_ERROR("service connection error: %s", ec.message().c_str());
    throw std::runtime_error("service connection error");
}

void ConfigurationService::setupVariantCoding() {
    ConfigCollection items = config::VariantCoding::load(util::sysPath(config::VariantCoding::DevicePath));
    // setValue throws for a name that holds another type, so such a value must go first. This is
    // needed even after a file that was read whole, because the defaults are skipped then but the
    // coding is still set.
    dropMistyped<ConfigCollection>(SystemConfig, "VariantCoding");
    setPropertyCollection(SystemConfig, "VariantCoding", items, nullptr);
}

template <class T>
void ConfigurationService::dropMistyped(Category category, const std::string& name) {
    ConfigCollection& collection = m_configuration.getForCategory(category);
    // hasName comes first so that an absent name is left alone without a log entry; lookup gives
    // nullptr for another type and for an empty value alike.
    if (collection.hasName(name) && lookup<T>(collection, name) == nullptr) {
        OSW_ERROR("%s of category %d has the wrong type or no value, replaced", name.c_str(), category);
        collection.remove(name);
    }
}

template <class T>
void ConfigurationService::setDefault(Category category, const std::string& name, const T& value) {
    // Afterwards the name holds a T or is absent, so the set below cannot throw for a wrong type.
    // A T already there stays: a btph.name read from the file is not replaced by the default.
    dropMistyped<T>(category, name);
    if (!m_configuration.getForCategory(category).contains(name)) {
        setValue<T>(category, name, value);
    }
}

bool ConfigurationService::initialize() {
    const Configuration::Stored stored = m_configuration.readStored();
    // Has to happen before the writes below, which would otherwise replace the file whose content
    // is to be kept.
    if (stored == Configuration::Stored::Damaged || stored == Configuration::Stored::Unreadable) {
        keepFileAside(stored);
    } else if (stored == Configuration::Stored::Missing) {
        OSW_debugOut(0, "%s() %s not found, setting default configuration", "initialize",
                     Configuration::configPath);
    }
    completeStore(stored);
    // Runs after a file that was read whole too, since the variant coding may have changed the
    // store. A failed write does not stop the start.
    for (int category = SystemConfig; category <= InternetConfig; ++category) {
        m_configuration.writeConfig(category);
    }
    // This only picks a path, trying the candidates in stores of its own; the readConfig below
    // then fills the service's store. Without a usable file the start goes on and those settings
    // are missing.
    choosePredefinedFile();
    if (m_configuration.m_predefinedConfigPath.empty()) {
        OSW_ERROR("File not found for predefined provider connection settings");
    } else if (m_configuration.readConfig(PredefinedInternetConfig) != 0) {
        OSW_ERROR("could not read %s, predefined provider connection settings not available",
                  m_configuration.m_predefinedConfigPath.c_str());
    }
    return true;
}

void ConfigurationService::completeStore(Configuration::Stored stored) {
    // Without the flag each set below would rewrite the file while the store is still incomplete.
    m_initializing = true;
    if (stored != Configuration::Stored::Read) {
        // What was read stays; only what is missing gets its default.
        for (int category = SystemConfig; category <= InternetConfig; ++category) {
            setDefault<int>(static_cast<Category>(category), "ConfigVersion", 1);
        }
        setDefault<bool>(SystemConfig, "EngineeringMode", false);
        setDefault<std::string>(BluetoothConfig, "btph.name", "QX Telephone");
        setDefault<std::string>(BluetoothConfig, "bthu.name", "BT APD\a");
    }
    // Stands outside the condition because the coding is loaded anew at each start and replaces
    // the stored collection, whatever the file held.
    setupVariantCoding();
    m_initializing = false;
}

void ConfigurationService::keepFileAside(Configuration::Stored stored) {
    const char* path = Configuration::configPath;
    // Damage was logged line by line; a read that failed is said here.
    const std::string what = stored == Configuration::Stored::Damaged
                                 ? "is damaged"
                                 : "could not be read (" + m_configuration.readError().message() + ")";
    // The text in what is built before this call, so that no string building comes between it and
    // the strerror(errno) below.
    const int kept = tarn_file_keep_aside(path);
    // A copy of unknown durability still counts as kept and only adds a remark to the message.
    if (kept != TARN_FILE_NOT_STORED) {
        OSW_ERROR("%s() %s %s, kept as %s%s%s; what could be read is kept, missing keys get their defaults",
                  "initialize", path, what.c_str(), path, TARN_FILE_ASIDE_SUFFIX,
                  kept == TARN_FILE_NOT_DURABLE ? " (durability unknown)" : "");
    } else {
        OSW_ERROR(
            "%s() %s %s and no copy of it could be kept (%s): it is not replaced, so no set is "
            "stored until a copy is kept; what could be read is kept, missing keys get their defaults",
            "initialize", path, what.c_str(), std::strerror(errno));
    }
}

void ConfigurationService::choosePredefinedFile() {
    auto readable = [](const char* path, std::tm* date) {
        // A separate store, so that trying a file leaves m_configuration alone. As a predefined
        // file is read whole or not at all, success means that its content could be read, not just
        // that it exists.
        Configuration candidate;
        candidate.m_predefinedConfigPath = path;
        if (candidate.readConfig(PredefinedInternetConfig) != 0) {
            return false;
        }
        if (date != nullptr) {
            *date = candidate.creationDate();
        }
        return true;
    };
    std::string& chosen = m_configuration.m_predefinedConfigPath;
    // The user file wins whenever it can be read, whatever its date, so no date is asked for and
    // the other two are not tried.
    if (readable(Configuration::predefinedInternetConfigPathUser, nullptr)) {
        OSW_debugOut(0, "%s() using USER file for internet provider connection settings", "initialize");
        chosen = Configuration::predefinedInternetConfigPathUser;
        return;
    }
    OSW_debugOut(0, "%s() user internet provider connection settings file not found", "initialize");
    std::tm productionDate{};
    std::tm firmwareDate{};
    const bool production = readable(Configuration::predefinedInternetConfigPathProduction, &productionDate);
    if (!production) {
        OSW_ERROR("production file for internet provider connection settings not found");
    }
    const bool firmware = readable(Configuration::predefinedInternetConfigPathFirmware, &firmwareDate);
    if (!firmware) {
        OSW_ERROR("firmware file for internet provider connection settings not found");
    }
    // A file that is the only readable one is taken without a look at dates. With both, production
    // needs the strictly later date: 2 May against 1 May selects it, equal dates select firmware.
    // With neither, chosen stays empty at start, which initialize logs.
    bool useProduction = production && !firmware;
    if (production && firmware) {
        useProduction = Configuration::isLater(productionDate, firmwareDate);
    }
    if (useProduction) {
        OSW_debugOut(0, "%s() using PRODUCTION file for internet provider connection settings", "initialize");
        chosen = Configuration::predefinedInternetConfigPathProduction;
    } else if (firmware) {
        OSW_debugOut(0, "%s() using FIRMWARE file for internet provider connection settings", "initialize");
        chosen = Configuration::predefinedInternetConfigPathFirmware;
    }
}
