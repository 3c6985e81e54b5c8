// Damaged stored files: a start keeps every key whose own bytes are intact, keeps the damaged
// original aside and never hangs. Which keys may be lost comes from the sample's layout (the
// bytes of each key's own record, as the writer lays them out), not from the reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/src/ConfigurationService.h"
#include "config/src/test/TestDir.h"
#include "debug/OSW_debugTest.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/DaemonProcess.h"
#include "testing/StepFailure.h"
#include "testing/StoreSweep.h"
#include "testing/SyncFailure.h"
#include "util/tarn_file.h"

namespace configdamage {

using configtest::readFile;
using configtest::writeFile;
using Cat = ConfigurationInterface;

const char* const kCategories[] = {"SystemConfig", "BluetoothConfig", "WlanConfig", "MobileConfig",
                                   "InternetConfig"};

// A key as "<category>/<name>".
std::string keyOf(int category, const std::string& name) {
    return std::to_string(category) + "/" + name;
}

std::string valueText(const util::ParcelBase* value) {
    if (auto v = dynamic_cast<const util::ParcelObject<int>*>(value)) {
        return "int " + std::to_string(v->value());
    }
    if (auto v = dynamic_cast<const util::ParcelObject<bool>*>(value)) {
        return v->value() ? "bool true" : "bool false";
    }
    if (auto v = dynamic_cast<const util::ParcelObject<std::string>*>(value)) {
        std::string text = "string ";
        for (char c : v->value()) {
            text += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
        }
        return text;
    }
    if (auto v = dynamic_cast<const util::ParcelObject<ConfigCollection>*>(value)) {
        std::string text = "{";
        for (const auto& [name, item] : v->value()) {
            text += name + "=" + valueText(item.get()) + ";";
        }
        return text + "}";
    }
    return "none";
}

// Categories 1 to 5 as key -> value text; the variant coding, which every start builds anew, is
// left out.
using Store = std::map<std::string, std::string>;

Store storeOf(Configuration& configuration) {
    Store store;
    for (int category = 1; category <= 5; ++category) {
        for (const auto& [name, value] : configuration.getForCategory(category)) {
            if (category != 1 || name != "VariantCoding") {
                store[keyOf(category, name)] = valueText(value.get());
            }
        }
    }
    return store;
}

std::string printed(const Store& store) {
    std::string text;
    for (const auto& [key, value] : store) {
        text += key + "\t" + value + "\n";
    }
    return text;
}

Store parsed(const std::string& text) {
    Store store;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            store[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }
    return store;
}

// Kept copy number slot of the stored file: ".corrupt" (the newest), ".corrupt.1", ...
std::string asideCopy(int slot) {
    const std::string aside = std::string(Configuration::configPath) + TARN_FILE_ASIDE_SUFFIX;
    return slot == 0 ? aside : aside + "." + std::to_string(slot);
}

// The independent model: the top-level records of a file in the writer's layout, each from its
// "<Property>" to its "</Property>" at three tabs, inside the category element around it.
struct Record {
    std::string key;
    size_t begin;
    size_t end;
};

std::vector<Record> recordsOf(const std::string& text) {
    const std::string open = "\n\t\t\t<Property>";
    const std::string close = "\n\t\t\t</Property>";
    std::vector<Record> records;
    for (int category = 1; category <= 5; ++category) {
        const std::string name = kCategories[category - 1];
        const size_t from = text.find("\n\t\t<" + name + ">");
        const size_t to = text.find("\n\t\t</" + name + ">", from);
        for (size_t at = text.find(open, from); at < to; at = text.find(open, at + 1)) {
            const size_t nameAt = text.find("<name>", at) + 6;
            records.push_back({keyOf(category, text.substr(nameAt, text.find("</name>", nameAt) - nameAt)),
                               at + 1, text.find(close, at) + close.size()});
        }
    }
    return records;
}

// The keys that damage to the bytes [from, to) may cost: those whose record it touches.
std::set<std::string> touched(const std::vector<Record>& records, size_t from, size_t to) {
    std::set<std::string> keys;
    for (const Record& r : records) {
        if (r.begin < to && from < r.end) {
            keys.insert(r.key);
        }
    }
    return keys;
}

// Every key of original that is not in mayLose is in store with its value.
void expectKept(const Store& original, const Store& store, const std::set<std::string>& mayLose) {
    for (const auto& [key, value] : original) {
        if (mayLose.count(key) == 0) {
            auto found = store.find(key);
            EXPECT_TRUE(found != store.end() && found->second == value)
                << key << " lost or changed: " << (found == store.end() ? "(lost)" : found->second);
        }
    }
}

class ConfigDamageTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = configtest::makeWorkDir();
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(testkit::root().c_str()), 0); }

    // A start in a forked copy of this process, so that one that hangs fails the test: its store
    // after initialize(), or nothing when it did not end well.
    std::optional<Store> start() {
        testkit::DaemonProcess child;
        tarn::armi::AsioLocalSocketAcceptor& shared = acceptor;
        EXPECT_TRUE(child.startFunction([&shared] {
            ConfigurationService service(shared);
            service.initialize();
            std::fputs(printed(storeOf(service.configuration())).c_str(), stdout);
            return 0;
        }));
        const int status = child.waitExit(std::chrono::seconds(20));
        EXPECT_EQ(status, 0) << child.output();
        if (status != 0) {
            return std::nullopt;
        }
        return parsed(child.standardOutput());
    }

    // The user's file: a key or two in every category, as optivault writes them.
    std::string userFile() {
        ConfigurationService service(acceptor);
        service.initialize();
        service.setString(Cat::SystemConfig, "sys.key", "s1", nullptr);
        service.setBoolean(Cat::SystemConfig, "EngineeringMode", true, nullptr);
        service.setString(Cat::BluetoothConfig, "btph.name", "My Car Phone", nullptr);
        service.setInteger(Cat::BluetoothConfig, "bt.key", 7, nullptr);
        service.setString(Cat::WlanConfig, "wlan.key", "w1", nullptr);
        service.setInteger(Cat::WlanConfig, "wlan.n", 3, nullptr);
        service.setBoolean(Cat::MobileConfig, "mob.key", true, nullptr);
        service.setString(Cat::InternetConfig, "inet.key", "i1", nullptr);
        util::ParcelCollection provider;
        provider.add<std::string>("apn") = "web";
        service.setPropertyCollection(Cat::InternetConfig, "prov", provider, nullptr);
        original = storeOf(service.configuration());
        return readFile(Configuration::configPath);
    }

    void removeAsideCopies() {
        for (int slot = 0; slot < TARN_FILE_ASIDE_COPIES; ++slot) {
            ::unlink(asideCopy(slot).c_str());
            ::rmdir(asideCopy(slot).c_str());
        }
    }

    std::string dir;
    Store original;
    tarn::armi::IoService io;
    tarn::armi::AsioLocalSocketAcceptor acceptor{io, ConfigurationInterface::socketPath};
};

// Where the text after each of the needles in turn starts.
size_t after(const std::string& text, std::initializer_list<std::string> needles) {
    size_t at = 0;
    for (const std::string& needle : needles) {
        at = text.find(needle, at);
        EXPECT_NE(at, std::string::npos) << needle;
        at += needle.size();
    }
    return at;
}

TEST_F(ConfigDamageTest, DamagedFileCostsOnlyTheKeysItTouchedAndIsKeptAside) {
    const std::string good = userFile();
    const std::vector<Record> records = recordsOf(good);
    ASSERT_EQ(records.size(), original.size() + 1);  // and the variant coding
    const std::string aside = asideCopy(0);
    struct Case {
        std::string what;
        size_t at;      // the damaged bytes [at, at + length)
        size_t length;  // replaced by with
        std::string with;
    };
    std::vector<Case> cases;
    // In each category a misnamed element and a syntax error, in its first record (every other one
    // of the category comes after it).
    for (int i = 0; i < 5; ++i) {
        const std::string category = kCategories[i];
        const std::string open = "<" + category + ">";
        const size_t first = after(good, {open, "<Property>"}) - 10;
        cases.push_back({"misnamed <Property> in " + category, first + 1, 1, "q"});
        if (i % 2 == 1) {
            cases.push_back(
                {"zero byte for the '<' of a record in " + category, first, 1, std::string(1, '\0')});
        } else {
            cases.push_back(
                {"'<' for the '>' of a <name> in " + category, after(good, {open, "<name"}), 1, "<"});
        }
    }
    cases.push_back({"misnamed <name>", after(good, {"<WlanConfig>", "<name"}) - 1, 1, "f"});
    const auto count = [&](const char* category) { return after(good, {category, "<PropertyCount>"}); };
    cases.push_back({"count of BluetoothConfig lowered", count("<BluetoothConfig>"), 1, "1"});
    cases.push_back({"count of SystemConfig lowered to 0", count("<SystemConfig>"), 1, "0"});
    cases.push_back({"count of WlanConfig raised", count("<WlanConfig>"), 1, "9"});
    cases.push_back({"count of MobileConfig not a number", count("<MobileConfig>"), 1, "q"});
    cases.push_back({"start tag of WlanConfig", after(good, {"<WlanConfig"}) - 1, 1, "q"});
    cases.push_back({"end tag of MobileConfig", after(good, {"</MobileConfig"}) - 1, 1, "q"});
    cases.push_back(
        {"'<' of the configuration element", after(good, {"<TelSG_Configuration>"}) - 21, 1, "q"});
    cases.push_back({"root element", after(good, {"<TelSG"}) - 1, 1, "q"});
    cases.push_back({"text between records", after(good, {"<InternetConfig>", "</Property>"}), 1, "q"});
    cases.push_back(
        {"cut in MobileConfig", after(good, {"<MobileConfig>", "<name>mob"}), std::string::npos, ""});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        removeAsideCopies();
        const std::string damaged = std::string(good).replace(c.at, c.length, c.with);
        ASSERT_NE(damaged, good);
        writeFile(Configuration::configPath, damaged);
        const auto store = start();
        if (!store.has_value()) {
            continue;
        }
        expectKept(original, *store,
                   touched(records, c.at, c.length == std::string::npos ? good.size() : c.at + c.length));
        EXPECT_EQ(readFile(aside), damaged) << "the damaged original is kept";
        // The rewritten file holds the same store and reads whole.
        Configuration reread;
        EXPECT_EQ(reread.readConfig(1), 0);
        EXPECT_EQ(storeOf(reread), *store);
    }

    // Something else in the file's place: a start neither hangs nor fails, moves it aside and
    // writes the file anew. The same where the provider file should be: it is not read.
    const char* provider = Configuration::predefinedInternetConfigPathUser;
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "folder");
        removeAsideCopies();
        ASSERT_EQ(::unlink(Configuration::configPath), 0);
        ASSERT_EQ(fifo ? mkfifo(Configuration::configPath, 0600) : mkdir(Configuration::configPath, 0700), 0);
        ::unlink(provider);
        ::rmdir(provider);
        ASSERT_EQ(fifo ? mkfifo(provider, 0600) : mkdir(provider, 0700), 0);
        const auto store = start();
        if (!store.has_value()) {
            continue;
        }
        EXPECT_EQ(store->at(keyOf(2, "btph.name")), "string QX Telephone");
        struct stat st {};
        ASSERT_EQ(lstat(aside.c_str(), &st), 0);
        EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
        Configuration reread;
        EXPECT_EQ(reread.readConfig(1), 0);
        EXPECT_EQ(storeOf(reread), *store);
    }
}

// A second damaged start keeps the first one's copy: it may hold the only copy of what the first
// could not read.
TEST_F(ConfigDamageTest, SecondDamagedStartKeepsTheFirstCopy) {
    const std::string good = userFile();
    const std::string aside = asideCopy(0);
    const std::string first = std::string(good).replace(after(good, {"<BluetoothConfig>", "<Property"}) - 9,
                                                        1, std::string(1, '\0'));
    const std::string second =
        std::string(good).replace(after(good, {"<WlanConfig>", "<PropertyCount>"}), 1, "q");
    writeFile(Configuration::configPath, first);
    ASSERT_TRUE(start().has_value());
    writeFile(Configuration::configPath, second);
    ASSERT_TRUE(start().has_value());
    EXPECT_EQ(readFile(aside), second);
    EXPECT_EQ(readFile(asideCopy(1)), first);
}

// A file whose bytes cannot be read (EIO, EACCES, EMFILE), or that is larger than any
// configuration file (not read at all): the start goes on with the defaults and keeps the file
// aside before its first write, so every key the user stored stays in the copy; a set after it is
// stored. The error line says what happened.
TEST_F(ConfigDamageTest, FileThatCannotBeReadIsKeptAsideBeforeAnyWriteReplacesIt) {
    const std::string good = userFile();
    const std::string large = good + std::string(Configuration::kFileLimit, ' ');
    struct Case {
        const char* what;
        int error;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"EIO", EIO, good, "could not be read (" + std::string(std::strerror(EIO)) + "), kept as"},
        {"EACCES", EACCES, good, "could not be read (" + std::string(std::strerror(EACCES)) + "), kept as"},
        {"EMFILE", EMFILE, good, "could not be read (" + std::string(std::strerror(EMFILE)) + "), kept as"},
        {"larger than any configuration file", 0, large, "is damaged, kept as"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        removeAsideCopies();
        writeFile(Configuration::configPath, c.bytes);
        oswtest::LogCapture log;
        ConfigurationService service(acceptor);
        {
            testkit::StepFailure failing(
                c.error != 0 ? testkit::StepFailure::Steps{{"read", Configuration::configPath, c.error}}
                             : testkit::StepFailure::Steps{});
            ASSERT_TRUE(service.initialize());
        }
        EXPECT_TRUE(
            log.contains(std::string("initialize() data/telsg_config.xml ") + c.line, OSW_DEBUG_KIND_ERROR))
            << ::testing::PrintToString(log.texts());
        EXPECT_EQ(service.configuration().getForCategory(2).get<std::string>("btph.name"), "QX Telephone");
        tarn::armi::ErrorCode result = std::make_error_code(std::errc::io_error);
        service.setString(Cat::WlanConfig, "k", "v", [&](const tarn::armi::ErrorCode& ec) { result = ec; });
        EXPECT_FALSE(result) << result.message();
        EXPECT_EQ(readFile(asideCopy(0)), c.bytes);
        Configuration reread;
        EXPECT_EQ(reread.readConfig(1), 0);
        EXPECT_EQ(reread.getForCategory(3).get<std::string>("k"), "v");
    }
}

// A file that cannot be read and of which no copy can be kept (no link either): it is not
// replaced, a set is answered with the error, and the error line says so.
TEST_F(ConfigDamageTest, FileThatCannotBeReadOrKeptIsNotReplaced) {
    const std::string good = userFile();
    oswtest::LogCapture log;
    ConfigurationService service(acceptor);
    testkit::StepFailure failing({{"read", Configuration::configPath, EIO}, {"link", asideCopy(0)}});
    ASSERT_TRUE(service.initialize());
    EXPECT_TRUE(log.contains(std::string("initialize() data/telsg_config.xml could not be read (") +
                                 std::strerror(EIO) + ") and no copy of it could be kept (" +
                                 std::strerror(ENOSPC) +
                                 "): it is not replaced, so no set is stored until a copy is kept",
                             OSW_DEBUG_KIND_ERROR))
        << ::testing::PrintToString(log.texts());
    tarn::armi::ErrorCode result;
    service.setString(Cat::WlanConfig, "k", "v", [&](const tarn::armi::ErrorCode& ec) { result = ec; });
    EXPECT_EQ(result.value(), ENOSPC);
    EXPECT_FALSE(service.configuration().getForCategory(3).contains("k"));
    EXPECT_EQ(readFile(Configuration::configPath), good);
}

// A store that would make a file larger than a start reads is not written: the set is answered
// with the error and changes nothing.
TEST_F(ConfigDamageTest, SetThatWouldMakeTheFileTooLargeIsRefused) {
    const std::string good = userFile();
    ConfigurationService service(acceptor);
    ASSERT_TRUE(service.initialize());
    tarn::armi::ErrorCode result;
    service.setString(Cat::WlanConfig, "k", std::string(Configuration::kFileLimit, 'v'),
                      [&](const tarn::armi::ErrorCode& ec) { result = ec; });
    EXPECT_EQ(result, std::make_error_code(std::errc::file_too_large));
    EXPECT_FALSE(service.configuration().getForCategory(3).contains("k"));
    EXPECT_EQ(readFile(Configuration::configPath), good);
}

// The copy is kept, but the folder could not be synced afterwards: the start says that the copy
// is there, not that none was kept.
TEST_F(ConfigDamageTest, CopyWhoseFolderSyncFailedIsReportedKept) {
    const std::string good = userFile();
    const std::string damaged =
        std::string(good).replace(after(good, {"<WlanConfig>", "<PropertyCount>"}), 1, "q");
    writeFile(Configuration::configPath, damaged);
    oswtest::LogCapture log;
    {
        testkit::SyncFailure failure("data", EIO);
        ConfigurationService service(acceptor);
        ASSERT_TRUE(service.initialize());
        EXPECT_GE(failure.failed(), 1);
    }
    EXPECT_EQ(readFile(asideCopy(0)), damaged);
    EXPECT_TRUE(
        log.contains("data/telsg_config.xml is damaged, kept as data/telsg_config.xml.corrupt "
                     "(durability unknown)",
                     OSW_DEBUG_KIND_ERROR))
        << ::testing::PrintToString(log.texts());
    EXPECT_FALSE(log.contains("could not be kept")) << ::testing::PrintToString(log.texts());
}

// A folder in the file's place that cannot be moved aside (every name for a copy is taken, the
// one to go is a folder that is not empty): the start goes on with the defaults, and a write,
// which cannot be stored, is answered with the error.
TEST_F(ConfigDamageTest, WriteThatCannotBeStoredIsAnsweredWithTheError) {
    for (int slot = 0; slot < TARN_FILE_ASIDE_COPIES; ++slot) {
        ASSERT_EQ(mkdir(asideCopy(slot).c_str(), 0700), 0);
        writeFile(asideCopy(slot) + "/inside", "kept");
    }
    ASSERT_EQ(mkdir(Configuration::configPath, 0700), 0);
    writeFile(std::string(Configuration::configPath) + "/inside", "kept");
    ConfigurationService service(acceptor);
    ASSERT_TRUE(service.initialize());
    EXPECT_EQ(service.configuration().getForCategory(2).get<std::string>("btph.name"), "QX Telephone");
    tarn::armi::ErrorCode result;
    service.setString(Cat::WlanConfig, "k", "v", [&](const tarn::armi::ErrorCode& ec) { result = ec; });
    EXPECT_EQ(result.value(), EISDIR);
    EXPECT_FALSE(service.configuration().getForCategory(3).contains("k"));
    EXPECT_EQ(readFile(std::string(Configuration::configPath) + "/inside"), "kept");
}

// The first line where the text differs from what the writer writes for the store it reads as;
// empty when it does not.
std::string notAsWritten(const std::string& text) {
    Configuration read;
    std::istringstream in(text);
    read.readFrom(in, 1);
    EXPECT_EQ(read.writeConfig(1), 0);
    std::istringstream given(text);
    std::istringstream written(readFile(Configuration::configPath));
    for (;;) {
        std::string a = "(the end)";
        std::string b = a;
        const bool more = static_cast<bool>(std::getline(given, a));
        if (static_cast<bool>(std::getline(written, b)) != more || a != b) {
            return "\"" + a + "\" written as \"" + b + "\"";
        }
        if (!more) {
            return std::string();
        }
    }
}

// Each byte of a small file damaged in turn (three ways), and the file cut at each byte: every
// key whose record the damage did not touch is kept with its value after the reader and what a
// start adds; a file read as whole (not kept aside) has lost no key, and one whose keys read
// otherwise is the very text the writer writes for them (nothing could have told the change).
TEST_F(ConfigDamageTest, EveryByteDamagedOrCutCostsOnlyTheKeysItTouched) {
    std::string good;
    {
        Configuration written;
        auto set = [&](int category, const std::string& name, std::shared_ptr<util::ParcelBase> value) {
            written.getForCategory(category).set(name, std::move(value));
        };
        using util::ParcelObject;
        set(1, "sys.key", std::make_shared<ParcelObject<std::string>>("s1"));
        set(1, "EngineeringMode", std::make_shared<ParcelObject<bool>>(true));
        set(2, "btph.name", std::make_shared<ParcelObject<std::string>>("My Car Phone"));
        set(2, "bt.n", std::make_shared<ParcelObject<int>>(-7));
        set(3, "wlan.key", std::make_shared<ParcelObject<std::string>>(" spaced "));
        set(3, "wlan.on", std::make_shared<ParcelObject<bool>>(false));
        set(4, "mob.key", std::make_shared<ParcelObject<int>>(12));
        set(5, "inet.key", std::make_shared<ParcelObject<std::string>>("a&b<c>"));
        ConfigCollection provider;
        provider.set("apn", std::make_shared<ParcelObject<std::string>>("web"));
        provider.set("n", std::make_shared<ParcelObject<int>>(2));
        set(5, "prov", std::make_shared<ParcelObject<ConfigCollection>>(provider));
        ASSERT_EQ(written.writeConfig(1), 0);
        good = readFile(Configuration::configPath);
        original = storeOf(written);
    }
    const std::vector<Record> records = recordsOf(good);
    ASSERT_EQ(records.size(), original.size());
    std::map<int, size_t> perCategory;
    for (const auto& [key, value] : original) {
        ++perCategory[std::stoi(key)];
    }
    ConfigurationService service(acceptor);
    size_t runs = 0;
    auto check = [&](const std::string& damaged, const std::set<std::string>& mayLose,
                     const std::string& what) {
        ++runs;
        service.configuration() = Configuration();
        std::istringstream in(damaged);
        const bool whole = service.configuration().readFrom(in, 1) == 0;
        service.completeStore(whole ? Configuration::Stored::Read : Configuration::Stored::Damaged);
        const Store store = storeOf(service.configuration());
        std::string found;
        for (const std::string& damage : service.configuration().damage()) {
            found += "\n  " + damage;
        }
        SCOPED_TRACE(what + found);
        expectKept(original, store, mayLose);
        if (whole) {
            std::map<int, size_t> counted;
            for (const auto& [key, value] : store) {
                ++counted[std::stoi(key)];
            }
            EXPECT_EQ(counted, perCategory) << "read as whole, but a key is gone";
            if (store != original) {
                EXPECT_EQ(notAsWritten(damaged), "") << "read as whole, but a key changed";
            }
        }
        return !::testing::Test::HasFailure();
    };
    for (size_t at = 0; at < good.size(); ++at) {
        const char byte = good[at];
        for (const char with : {static_cast<char>(byte ^ 0x20), '<', '\0'}) {
            if (with == byte) {
                continue;
            }
            std::string damaged = good;
            damaged[at] = with;
            ASSERT_TRUE(check(damaged, touched(records, at, at + 1),
                              "byte " + std::to_string(at) + " ('" + std::string(1, byte) +
                                  "') replaced by " + std::to_string(static_cast<unsigned char>(with))));
        }
        std::set<std::string> cutOff;
        for (const Record& r : records) {
            if (r.end > at) {
                cutOff.insert(r.key);
            }
        }
        ASSERT_TRUE(check(good.substr(0, at), cutOff, "cut at byte " + std::to_string(at)));
    }
    EXPECT_GT(runs, 3 * good.size());
}

// The configuration in the store sweep: a start (which writes the file) and a set after it.
const testkit::StoreSweepEntry kSweep("configuration", [] {
    const std::string dir = configtest::makeWorkDir();
    EXPECT_EQ(chdir(dir.c_str()), 0);
    auto io = std::make_shared<tarn::armi::IoService>();
    auto acceptor =
        std::make_shared<tarn::armi::AsioLocalSocketAcceptor>(*io, ConfigurationInterface::socketPath);
    testkit::SweptStore store;
    {
        ConfigurationService service(*acceptor);
        service.initialize();
        service.setString(Cat::BluetoothConfig, "btph.name", "My Car Phone", nullptr);
        service.setInteger(Cat::WlanConfig, "wlan.n", 3, nullptr);
        store.stored = readFile(Configuration::configPath);
    }
    store.damaged =
        std::string(store.stored).replace(after(store.stored, {"<WlanConfig>", "<PropertyCount>"}), 1, "q");
    store.path = Configuration::configPath;
    store.facts = [](const std::string& bytes) -> std::optional<std::set<std::string>> {
        Configuration read;
        std::istringstream in(bytes);
        if (read.readFrom(in, 1) != 0) {
            return std::nullopt;
        }
        std::set<std::string> facts;
        for (const auto& [key, value] : storeOf(read)) {
            facts.insert(key + "=" + value);
        }
        return facts;
    };
    store.startAndChange = [io, acceptor] {
        ConfigurationService service(*acceptor);
        service.initialize();
        tarn::armi::ErrorCode result = std::make_error_code(std::errc::io_error);
        service.setString(Cat::WlanConfig, "sweep.key", "stored",
                          [&](const tarn::armi::ErrorCode& ec) { result = ec; });
        return !result;
    };
    store.added = {keyOf(3, "sweep.key") + "=string stored"};
    return store;
});

}  // namespace configdamage

namespace configdamage {

// A file of many faults (a property repeated a hundred thousand times): a few of them are noted
// word for word and the others counted, however many there are.
TEST(ConfigDamageAlone, DamageNotesAreBounded) {
    std::string properties;
    const int repeated = 100000;
    for (int i = 0; i < repeated; ++i) {
        properties += "<Property><name>a</name><type>Integer</type><value>1</value></Property>";
    }
    const std::string file =
        "<TelSG><TelSG_Configuration><cereal_class_version>1</cereal_class_version><SystemConfig>"
        "<cereal_class_version>1</cereal_class_version><PropertyCount>" +
        std::to_string(repeated) + "</PropertyCount>" + properties +
        "</SystemConfig></TelSG_Configuration></TelSG>";
    Configuration configuration;
    std::istringstream in(file);
    EXPECT_EQ(configuration.readFrom(in, 1), -1);
    EXPECT_EQ(configuration.getForCategory(1).get<int>("a"), 1);
    const std::vector<std::string> damage = configuration.damage();
    ASSERT_GE(damage.size(), 2u);
    EXPECT_LE(damage.size(), 21u);
    // The rest counted: at least every repeat that is not listed.
    const std::string& last = damage.back();
    EXPECT_EQ(last.substr(last.find(' ')), " more");
    EXPECT_GE(std::stoul(last), repeated - 1 - (damage.size() - 1));
}

// Markup that never ends, and elements nested without end, over a large file: read in a time that
// grows with the file, not its square, and reported as damage.
TEST(ConfigDamageAlone, MarkupWithoutEndIsReadInLinearTime) {
    for (const char* start : {"<!--", "<?", "<![CDATA[", "<!x", "<a b=\"", "</", "<a>", "&#"}) {
        SCOPED_TRACE(start);
        std::string text;
        while (text.size() < 200000) {
            text += start;
        }
        Configuration configuration;
        std::istringstream in(text);
        EXPECT_EQ(configuration.readFrom(in, 1), -1);
        EXPECT_FALSE(configuration.damage().empty());
    }
}

}  // namespace configdamage
