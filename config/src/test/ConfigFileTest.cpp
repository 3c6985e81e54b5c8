// The configuration files: the default file, reader tolerances, broken files, atomic
// writes and the choice of the predefined provider file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "config/src/AtomicFile.h"
#include "config/src/ConfigurationService.h"
#include "config/src/test/TestDir.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/DaemonProcess.h"
#include "testing/SyncFailure.h"
#include "util/tarn_file.h"

using configtest::readFile;
using configtest::writeFile;

namespace {

// The name, type and value go in as they are, with no escaping, so a case can pass raw XML such as
// a&amq;b or a & b and have it reach the reader unchanged.
std::string property(const std::string& name, const std::string& type, const std::string& value) {
    return "<Property><name>" + name + "</name><type>" + type + "</type><value>" + value +
           "</value></Property>";
}

// Adds neither a count nor a class version: the inner text must bring its own PropertyCount, and
// versioned() puts in the version afterwards.
std::string collection(const std::string& element, const std::string& inner) {
    return "<" + element + ">" + inner + "</" + element + ">";
}

// Spelled exactly as the literals in the document templates below. versioned() inserts it right
// behind an opening tag, where the golden layout has it as the first child.
const std::string kVersion = "<cereal_class_version>1</cereal_class_version>";

// The class versions of the first collection and the first property of a document.
std::string versioned(std::string doc, const std::string& firstCollection) {
    // The named collection must occur in the document, because the position found is used without
    // a check. The text goes in directly behind the opening tag, ahead of PropertyCount.
    const std::string open = "<" + firstCollection + ">";
    doc.insert(doc.find(open) + open.size(), kVersion);
    // Searches the whole document, so the first property may lie in a later collection than the
    // one named. The closing bracket in the pattern keeps <PropertyCount> from matching. A
    // document without properties is left as it is.
    auto property = doc.find("<Property>");
    if (property != std::string::npos) {
        // 10 is the length of "<Property>", so the version becomes the first child of the
        // property, before its name.
        doc.insert(property + 10, kVersion);
    }
    return doc;
}

// A configuration file with the given SystemConfig content and empty other categories.
std::string configFile(const std::string& system,
                       const std::string& bluetooth = "<PropertyCount>0</PropertyCount>") {
    // Builds the whole document first and adds the versions last, since their places depend on
    // which collection holds the first property. With no properties in SystemConfig, a property
    // passed for BluetoothConfig would receive the property version instead.
    return versioned(
        "<?xml version=\"1.0\"?><TelSG><TelSG_Configuration><cereal_class_version>1</cereal_class_version>" +
            collection("SystemConfig", system) + collection("BluetoothConfig", bluetooth) +
            collection("WlanConfig", "<PropertyCount>0</PropertyCount>") +
            collection("MobileConfig", "<PropertyCount>0</PropertyCount>") +
            collection("InternetConfig", "<PropertyCount>0</PropertyCount>") +
            "</TelSG_Configuration></TelSG>",
        "SystemConfig");
}

// The name becomes the value of the property "provider", which lets a test tell which of several
// files was loaded. The date is not checked here, so an unreadable one such as "never" can be
// passed. The count follows the property, an order the reader accepts.
std::string providerFile(const std::string& date, const std::string& name) {
    return versioned(
        "<TelSG><TelSG_Configuration><cereal_class_version>1</cereal_class_version><CreationDate>" + date +
            "</CreationDate><PredefinedInternetConfig>" + property("provider", "String", name) +
            "<PropertyCount>1</PropertyCount></PredefinedInternetConfig></TelSG_Configuration></TelSG>",
        "PredefinedInternetConfig");
}

// The temporary file of a writer that dies before its rename (a process of its own).
std::string killedWrite() {
    // The child process writes the temporary file and prints its path, and the parent takes the
    // path from the child's standard output. No rename follows, so what stays on disk is what an
    // interrupted write would leave: cut-off XML beside the untouched configuration file.
    testkit::DaemonProcess writer;
    EXPECT_TRUE(writer.startFunction([] {
        std::string error;
        std::printf("%s", config::writeTemporary(Configuration::configPath, "<TelSG><trunc", error).c_str());
        return 0;
    }));
    // The exit is awaited before the output is read, so the path is complete and the writing
    // process has ended when the caller looks at its leftover.
    EXPECT_EQ(writer.waitExit(), 0);
    const std::string temp = writer.standardOutput();
    EXPECT_EQ(access(temp.c_str(), F_OK), 0) << temp;
    return temp;
}

// Each test gets a working directory of its own, because the configuration paths are relative to
// the current directory. Tests call startService() repeatedly over the same files to play a
// restart, and read the files with a separate Configuration to see what really reached the disk.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = configtest::makeWorkDir();
        // Fatal checks: if the directory could not be made or entered, the test body must not run,
        // as it would write its files into whatever directory is current.
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    // Goes back to the common root, so the next test does not start inside the directory of this
    // one.
    void TearDown() override { ASSERT_EQ(chdir(testkit::root().c_str()), 0); }

    // A started-up service over the files of the working directory.
    std::unique_ptr<ConfigurationService> startService() {
        // The service works on the fixture's acceptor and must be gone before the fixture is. A
        // failed initialize() marks the test as failed but still returns the service, so callers
        // need no null check.
        auto service = std::make_unique<ConfigurationService>(acceptor);
        EXPECT_TRUE(service->initialize());
        return service;
    }

    std::string dir;
    // Must be declared before the acceptor, which is constructed from it and, by reverse order of
    // destruction, goes first. No test here runs it: the tests call the service directly and look
    // at the answers as soon as the call returns.
    tarn::armi::IoService io;
    tarn::armi::AsioLocalSocketAcceptor acceptor{io, ConfigurationInterface::socketPath};
};

// The beginning of the default file, tabs and line breaks included, up to the count of the nested
// variant coding. The three properties of SystemConfig stand in name order, which the reader also
// expects: the same properties in another order count as damage.
const char* const kGolden = R"(<?xml version="1.0" encoding="utf-8"?>
<TelSG>
	<TelSG_Configuration>
		<cereal_class_version>1</cereal_class_version>
		<SystemConfig>
			<cereal_class_version>1</cereal_class_version>
			<PropertyCount>3</PropertyCount>
			<Property>
				<cereal_class_version>1</cereal_class_version>
				<name>ConfigVersion</name>
				<type>Integer</type>
				<value>1</value>
			</Property>
			<Property>
				<name>EngineeringMode</name>
				<type>Boolean</type>
				<value>false</value>
			</Property>
			<Property>
				<name>VariantCoding</name>
				<type>PropertyCollection</type>
				<value>
					<PropertyCount>15</PropertyCount>
)";

TEST_F(ConfigFileTest, NoFileWritesDefaultsInTheGoldenLayout) {
    auto service = startService();
    const std::string text = readFile(Configuration::configPath);
    // Compares just the first characters, as many as the golden text has, because that text stops
    // in the middle of the file. The checks below pick out single places in the remainder.
    ASSERT_EQ(text.compare(0, std::string(kGolden).size(), kGolden), 0) << text;
    // The BEL character of the head-unit name and the order of the categories.
    EXPECT_NE(
        text.find("<name>bthu.name</name>\n\t\t\t\t<type>String</type>\n\t\t\t\t<value>BT APD\a</value>"),
        std::string::npos);
    EXPECT_NE(text.find("<value>QX Telephone</value>"), std::string::npos);
    // Each category must start behind the one before it. Zero works as the first bound because the
    // XML declaration precedes SystemConfig, so its position is above zero.
    size_t last = 0;
    for (const char* category :
         {"<SystemConfig>", "<BluetoothConfig>", "<WlanConfig>", "<MobileConfig>", "<InternetConfig>"}) {
        size_t at = text.find(category);
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(at, last);
        last = at;
    }
    // Only the first collection and the first property carry a class version.
    size_t versions = 0;
    for (size_t at = text.find("cereal_class_version"); at != std::string::npos;
         at = text.find("cereal_class_version", at + 1)) {
        ++versions;
    }
    // The search meets the opening and the closing tag separately, hence the factor 2. The three
    // places are TelSG_Configuration, SystemConfig and the property ConfigVersion. A version
    // repeated in a later collection or property would raise the sum above 6.
    EXPECT_EQ(versions, 2u * 3u);
    struct stat st {};
    ASSERT_EQ(stat(Configuration::configPath, &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the file, which matters
    // because it can hold the WLAN key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Read back: the same store.
    Configuration again;
    // The argument 1 covers the whole file and not just SystemConfig: after this one call
    // categories 2 and 5 can be queried as well. Category 6, the predefined providers, is read
    // separately.
    ASSERT_EQ(again.readConfig(1), 0);
    EXPECT_EQ(again.getForCategory(2).get<std::string>("bthu.name"), "BT APD\a");
    EXPECT_EQ(again.getForCategory(1).get<ConfigCollection>("VariantCoding").size(), 15u);
    EXPECT_EQ(again.getForCategory(5).get<int>("ConfigVersion"), 1);
}

// One input for the reader. The check may be null, and then the result code alone is tested. It
// also runs when the result is -1, because the reader keeps what it could read from a damaged
// file.
struct ReadCase {
    const char* what;
    std::string file;
    int result;
    std::function<void(Configuration&)> check;
};

TEST_F(ConfigFileTest, ReaderToleratesVariantsAndRejectsBrokenFiles) {
    // Two sound properties without a count, so the cases can put a right, wrong or huge count
    // before or after them.
    const std::string two = property("a", "Integer", "1") + property("b", "Integer", "2");
    const std::vector<ReadCase> cases = {
        {"categories and property children in another order",
         versioned(
             "<TelSG><X><cereal_class_version>1</cereal_class_version>" +
                 collection("InternetConfig", "<PropertyCount>0</PropertyCount>") +
                 collection("MobileConfig", "<PropertyCount>0</PropertyCount>") +
                 collection("SystemConfig",
                            "<PropertyCount>1</PropertyCount><Property><type>String</type><value>v</value>"
                            "<name>s</name></Property>") +
                 collection("WlanConfig", "<PropertyCount>0</PropertyCount>") +
                 collection("BluetoothConfig", "<PropertyCount>0</PropertyCount>") + "</X></TelSG>",
             "SystemConfig"),
         0, [](Configuration& c) { EXPECT_EQ(c.getForCategory(1).get<std::string>("s"), "v"); }},
        {"count after the properties", configFile(two + "<PropertyCount>2</PropertyCount>"), 0,
         [](Configuration& c) { EXPECT_EQ(c.getForCategory(1).size(), 2u); }},
        // A count that disagrees with the properties is damage; every property is read.
        {"count above the properties", configFile("<PropertyCount>3</PropertyCount>" + two), -1,
         [](Configuration& c) { EXPECT_EQ(c.getForCategory(1).size(), 2u); }},
        {"huge count ends", configFile("<PropertyCount>4000000000</PropertyCount>" + two), -1,
         [](Configuration& c) { EXPECT_EQ(c.getForCategory(1).size(), 2u); }},
        {"count below the properties", configFile("<PropertyCount>1</PropertyCount>" + two), -1,
         [](Configuration& c) {
             // The count does not limit the reading: with a count of 1 and two properties both
             // arrive with their values, and the mismatch shows in the result code alone.
             EXPECT_EQ(c.getForCategory(1).size(), 2u);
             EXPECT_EQ(c.getForCategory(1).get<int>("a"), 1);
             EXPECT_EQ(c.getForCategory(1).get<int>("b"), 2);
         }},
        // A second property of a name is damage too (the rewritten file drops it).
        {"first of a name wins",
         configFile("<PropertyCount>2</PropertyCount>" + property("a", "Integer", "1") +
                    property("a", "Integer", "9")),
         -1, [](Configuration& c) { EXPECT_EQ(c.getForCategory(1).get<int>("a"), 1); }},
        // Read as the reader takes them, but the writer never writes such text: damage.
        {"integer with trailing letters, boolean spelled 1",
         configFile("<PropertyCount>2</PropertyCount>" + property("i", "Integer", " -12ab") +
                    property("t", "Boolean", "1")),
         -1,
         [](Configuration& c) {
             // The leading space is skipped and the number ends at the first letter, so " -12ab"
             // gives -12. For the boolean, "1" is not the spelling the writer uses and reads as
             // false, not as true.
             EXPECT_EQ(c.getForCategory(1).get<int>("i"), -12);
             EXPECT_FALSE(c.getForCategory(1).get<bool>("t"));
         }},
        // Kept by name without a value, which no write keeps: damage.
        {"unknown type kept empty",
         configFile("<PropertyCount>1</PropertyCount>" + property("u", "Float", "1.5")), -1,
         [](Configuration& c) {
             // hasName() sees an entry that has no value, while contains() asks for a value. The
             // two differ for just such entries, so code that goes on to use the value has to ask
             // contains().
             EXPECT_TRUE(c.getForCategory(1).hasName("u"));
             EXPECT_FALSE(c.getForCategory(1).contains("u"));
         }},
        // Without the attribute the spaces go, and the writer would have written it: damage.
        {"preserved spaces",
         configFile("<PropertyCount>2</PropertyCount><Property><name>p</name><type>String</type>"
                    "<value xml:space=\"preserve\"> x </value></Property>" +
                    property("q", "String", " y ")),
         -1,
         [](Configuration& c) {
             EXPECT_EQ(c.getForCategory(1).get<std::string>("p"), " x ");
             EXPECT_EQ(c.getForCategory(1).get<std::string>("q"), "y");
         }},
        {"integer without digits",
         configFile("<PropertyCount>1</PropertyCount>" + property("i", "Integer", "ab")), -1, nullptr},
        {"integer out of range",
         configFile("<PropertyCount>1</PropertyCount>" + property("i", "Integer", "4294967296")), -1,
         nullptr},
        {"missing PropertyCount keeps what was read",
         configFile("<PropertyCount>1</PropertyCount>" + property("a", "Integer", "5"),
                    property("b", "Integer", "1")),
         -1, [](Configuration& c) { EXPECT_EQ(c.getForCategory(1).get<int>("a"), 5); }},
        {"count without properties", configFile("<PropertyCount>1</PropertyCount>"), -1, nullptr},
        {"property without value",
         configFile(
             "<PropertyCount>1</PropertyCount><Property><name>a</name><type>Integer</type></Property>"),
         -1, nullptr},
        {"wrong root", "<Other><X/></Other>", -1, nullptr},
        {"root without child", "<TelSG></TelSG>", -1, nullptr},
        {"empty file", "", -1, nullptr},
        {"not XML", "<TelSG><X>", -1, nullptr},
        {"missing category", "<TelSG><X><cereal_class_version>1</cereal_class_version></X></TelSG>", -1,
         nullptr},
        {"collection without class version",
         "<TelSG><X>" + kVersion + collection("SystemConfig", "<PropertyCount>0</PropertyCount>") +
             "</X></TelSG>",
         -1, nullptr},
    };
    // Every input is used twice: first by the bare reader, which shows the result code and what
    // was kept, then as the stored file of a starting service, which has to cope with it and leave
    // a clean file behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Configuration configuration;
        std::istringstream in(c.file);
        EXPECT_EQ(configuration.readFrom(in, 1), c.result);
        if (c.check) {
            c.check(configuration);
        }
        // The service starts on the same file: broken files give the defaults, and the
        // rewritten file reads back.
        writeFile(Configuration::configPath, c.file);
        auto service = startService();
        // None of the case files has a VariantCoding, so its presence shows that the start added
        // the missing default, after a readable file as well as after a broken one.
        EXPECT_TRUE(service->configuration().getForCategory(1).contains("VariantCoding"));
        if (c.result != 0) {
            EXPECT_EQ(service->configuration().getForCategory(2).get<std::string>("btph.name"),
                      "QX Telephone");
        }
        // A result of 0 on the second reading proves that the service wrote a sound file back. If
        // it had kept the damaged text, this would return -1 again for the broken cases.
        Configuration reread;
        EXPECT_EQ(reread.readConfig(1), 0);
    }
}

// Text the writer never writes reads as the reader takes it, but it is damage: the start keeps
// the original aside. A predefined provider file, which another writer makes, reads the same
// text whole.
TEST_F(ConfigFileTest, TextTheWriterNeverWritesIsDamageReadAsItWas) {
    using Check = std::function<void(const ConfigCollection&)>;
    // Builds a check for the property "v". The inner function captures the value by copy because
    // it is called long after the parameter has gone. The text variant below needs this even more,
    // as its parameter is a reference.
    const auto integer = [](int value) {
        return [value](const ConfigCollection& c) { EXPECT_EQ(c.get<int>("v"), value); };
    };
    const auto text = [](const std::string& value) {
        return [value](const ConfigCollection& c) { EXPECT_EQ(c.get<std::string>("v"), value); };
    };
    const Check isFalse = [](const ConfigCollection& c) { EXPECT_FALSE(c.get<bool>("v")); };
    struct Case {
        const char* what;
        std::string properties;  // of SystemConfig
        Check check;
    } cases[] = {
        {"boolean True", property("v", "Boolean", "True"), isFalse},
        {"boolean trve", property("v", "Boolean", "trve"), isFalse},
        {"integer 7q", property("v", "Integer", "7q"), integer(7)},
        {"integer +7", property("v", "Integer", "+7"), integer(7)},
        {"integer after a carriage return", property("v", "Integer", "\r7"), integer(7)},
        {"unknown entity", property("v", "String", "a&amq;b"), text("a&amq;b")},
        {"bare ampersand", property("v", "String", "a & b"), text("a & b")},
        {"names out of order", property("w", "Integer", "2") + property("v", "Integer", "1"), integer(1)},
    };
    // The place to which a start moves a damaged original. It is removed before each case, so a
    // copy found afterwards comes from that case and not from the one before.
    const std::string aside = std::string(Configuration::configPath) + TARN_FILE_ASIDE_SUFFIX;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Counts the properties of the case so that PropertyCount is right, for example 2 for the
        // pair out of order. Otherwise a wrong count would give -1 by itself and hide whether the
        // text was noticed.
        size_t count = 0;
        for (size_t at = c.properties.find("<Property>"); at != std::string::npos;
             at = c.properties.find("<Property>", at + 1)) {
            ++count;
        }
        const std::string file =
            configFile("<PropertyCount>" + std::to_string(count) + "</PropertyCount>" + c.properties);
        Configuration configuration;
        std::istringstream in(file);
        EXPECT_EQ(configuration.readFrom(in, 1), -1);
        // The value is checked although the reader returned -1: "7q" still has to give 7, and an
        // unknown entity has to stay in the text letter for letter.
        c.check(configuration.getForCategory(1));
        ::unlink(aside.c_str());
        writeFile(Configuration::configPath, file);
        // The service is dropped at once, since only its effect on the files is of interest. The
        // copy kept aside must equal the original byte for byte, including the text the reader did
        // not like.
        startService();
        EXPECT_EQ(readFile(aside), file);
    }
    Configuration provider;
    std::istringstream in(versioned(
        "<TelSG><TelSG_Configuration><cereal_class_version>1</cereal_class_version><CreationDate>"
        "2016-05-12T10:00:00</CreationDate><PredefinedInternetConfig>" +
            property("b", "String", "x") + property("a", "String", "y") +
            "<PropertyCount>2</PropertyCount></PredefinedInternetConfig></TelSG_Configuration></TelSG>",
        "PredefinedInternetConfig"));
    // Here "b" stands before "a", the same disorder that is damage in the configuration file
    // above. Read as category 6 it gives 0, since name order is a habit of this program's own
    // writer and not of whoever makes provider files.
    EXPECT_EQ(provider.readFrom(in, 6), 0);
    EXPECT_EQ(provider.getForCategory(6).size(), 2u);
}

TEST_F(ConfigFileTest, CrashBetweenWriteAndRenameLeavesThePreviousFile) {
    auto service = startService();
    const std::string before = readFile(Configuration::configPath);
    // Changes the store directly and not through a setter of the service, so the value exists in
    // memory and nothing has been written yet. This is the state just before a write, in which the
    // writer then dies.
    service->configuration().getForCategory(1).set("x", std::make_shared<util::ParcelObject<int>>(7));
    const std::string temp = killedWrite();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(readFile(Configuration::configPath), before);
    Configuration reread;
    EXPECT_EQ(reread.readConfig(1), 0);
    // The reader takes the last complete file and ignores the cut-off temporary one, so the
    // unsaved value is absent, and the result is still 0 because the file itself is whole.
    EXPECT_FALSE(reread.getForCategory(1).contains("x"));
    // The next write replaces the file whole and takes the dead writer's copy away.
    ASSERT_EQ(service->configuration().writeConfig(1), 0);
    EXPECT_NE(access(temp.c_str(), F_OK), 0);
    Configuration after;
    EXPECT_EQ(after.readConfig(1), 0);
    EXPECT_EQ(after.getForCategory(1).get<int>("x"), 7);
}

// A copy left by a write killed before its rename (with the WLAN key in it) is gone once the
// file has been read at start.
TEST_F(ConfigFileTest, ReadingAtStartRemovesTheCopyOfAKilledWrite) {
    { auto service = startService(); }
    const std::string temp = killedWrite();
    ASSERT_FALSE(temp.empty());
    Configuration reread;
    // No service is needed for the clean-up: reading the configuration file is enough to remove
    // the leftover copy.
    EXPECT_EQ(reread.readConfig(1), 0);
    EXPECT_NE(access(temp.c_str(), F_OK), 0) << temp;
}

TEST_F(ConfigFileTest, FailedWriteIsReportedAndKeepsTheFile) {
    auto service = startService();
    const std::string before = readFile(Configuration::configPath);
    // Without write permission on the directory no temporary file can be created in it, so the
    // write fails before the real file is touched.
    ASSERT_EQ(chmod("data", 0500), 0);
    // Root is not held back by the permission bits, so under root the write is expected to
    // succeed. The comparison of the contents below holds either way, because the store has not
    // changed since the file was written.
    const bool writable = access("data/probe", F_OK) != 0 && geteuid() == 0;
    EXPECT_EQ(service->configuration().writeConfig(1), writable ? 0 : -1);
    // The permission is given back before further checks, so that the directory can be used and
    // cleared again.
    ASSERT_EQ(chmod("data", 0700), 0);
    EXPECT_EQ(readFile(Configuration::configPath), before);
    // Category 6 comes from the provider files and is never written back, so asking for it is an
    // error even with a writable directory.
    EXPECT_EQ(service->configuration().writeConfig(6), -1);
}

// A set is answered as the file holds it: a sync that fails after the rename (the directory's)
// leaves the new value in the file, so it is stored, answered so and kept in memory; one that
// fails before it (the temporary file's) stores nothing, is answered with the error and rolled
// back.
TEST_F(ConfigFileTest, SetIsAnsweredAsTheFileHoldsItWhenASyncFails) {
    auto service = startService();
    using C = ConfigurationInterface;
    // Gives the key a stored value before any sync fails, so that a rolled back set has something
    // to return to.
    service->setString(C::WlanConfig, "k", "old", nullptr);
    struct Case {
        const char* what;
        std::string failing;
        bool stored;
    } cases[] = {
        {"directory", "data", true},
        {"temporary file", std::string(Configuration::configPath) + ".", false},
    };
    // Follows what the file should hold. After the directory case it is "new directory"; the
    // temporary file case fails early, so "new directory" must still be there and "new temporary
    // file" must appear nowhere.
    std::string held = "old";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string value = std::string("new ") + c.what;
        std::optional<tarn::armi::ErrorCode> answer;
        {
            // The failure lasts for this block alone, so the queries and the reading below run
            // with working syncs. Exactly one failed sync is expected, which proves that the
            // intended one was hit and that the set did not try again.
            testkit::SyncFailure failure(c.failing, EIO);
            service->setString(C::WlanConfig, "k", value,
                               [&](const tarn::armi::ErrorCode& ec) { answer = ec; });
            EXPECT_EQ(failure.failed(), 1);
        }
        ASSERT_TRUE(answer.has_value());
        // The directory case reports success in spite of the failed sync, because the rename has
        // already put the new value in place. An error there would tell the client that the old
        // value still holds.
        EXPECT_EQ(answer->value(), c.stored ? 0 : EIO);
        if (c.stored) {
            held = value;
        }
        std::pair<bool, std::string> inMemory;
        service->getString(
            C::WlanConfig, "k",
            [&](const std::pair<bool, std::string>& v, const tarn::armi::ErrorCode&) { inMemory = v; });
        // Memory and file are compared with the same expectation, so a value rolled back in one
        // but not in the other is found.
        EXPECT_EQ(inMemory, std::make_pair(true, held));
        Configuration reread;
        ASSERT_EQ(reread.readConfig(1), 0);
        EXPECT_EQ(reread.getForCategory(C::WlanConfig).get<std::string>("k"), held);
    }
}

// A name or a text holding a zero byte cannot be stored whole (the file ends a text there): the
// set is refused and changes nothing, in memory or in the file.
TEST_F(ConfigFileTest, ZeroByteInANameOrATextIsRefused) {
    auto service = startService();
    using C = ConfigurationInterface;
    // The length is given explicitly, since a string made from the bare literal would end at the
    // zero byte and hold just "a".
    const std::string nul("a\0b", 3);
    util::ParcelCollection namedNul;
    namedNul.add<std::string>(nul) = "v";
    util::ParcelCollection holdingNul;
    holdingNul.add<std::string>("apn") = nul;
    using Done = ConfigurationService::Completion<void>;
    // Each entry starts one set and hands on the completion, so the loop below can treat all of
    // them alike. The functions refer to the local values by reference, which live until the end
    // of the test.
    const std::vector<std::pair<const char*, std::function<void(Done)>>> sets = {
        {"text", [&](Done done) { service->setString(C::WlanConfig, "k", nul, done); }},
        {"name of a text", [&](Done done) { service->setString(C::WlanConfig, nul, "v", done); }},
        {"name of an integer", [&](Done done) { service->setInteger(C::WlanConfig, nul, 1, done); }},
        {"name in a collection",
         [&](Done done) { service->setPropertyCollection(C::InternetConfig, "prov", namedNul, done); }},
        {"text in a collection",
         [&](Done done) { service->setPropertyCollection(C::InternetConfig, "prov", holdingNul, done); }},
    };
    const std::string before = readFile(Configuration::configPath);
    // Lists the names over categories 1 to 5. If a refused set left its entry behind, even one
    // without a value, the list would grow.
    const auto names = [&service] {
        std::vector<std::string> all;
        for (int category = 1; category <= 5; ++category) {
            for (const auto& entry : service->configuration().getForCategory(category)) {
                all.push_back(entry.first);
            }
        }
        return all;
    };
    const std::vector<std::string> held = names();
    for (const auto& [what, set] : sets) {
        SCOPED_TRACE(what);
        std::optional<tarn::armi::ErrorCode> answer;
        set([&](const tarn::armi::ErrorCode& ec) { answer = ec; });
        ASSERT_TRUE(answer.has_value());
        // The refusal comes through the completion as EINVAL and not as an exception, and it comes
        // before anything is stored, so the file must still be the one written at the start.
        EXPECT_EQ(answer->value(), EINVAL);
        EXPECT_EQ(names(), held);
        EXPECT_EQ(readFile(Configuration::configPath), before);
    }
}

// The user's settings in every category, as optivault writes them.
std::string userFile(ConfigurationService& service) {
    using C = ConfigurationInterface;
    // The damage cases rely on the counts that result here. SystemConfig has three defaults and
    // gains sys.key, while EngineeringMode is merely overwritten, which makes 4. WlanConfig has
    // ConfigVersion and gains two keys, which makes 3. Adding a key here means changing those
    // counts too.
    service.setString(C::SystemConfig, "sys.key", "s1", nullptr);
    service.setBoolean(C::SystemConfig, "EngineeringMode", true, nullptr);
    service.setString(C::BluetoothConfig, "btph.name", "My Car Phone", nullptr);
    service.setInteger(C::BluetoothConfig, "bt.key", 7, nullptr);
    service.setString(C::WlanConfig, "wlan.key", "w1", nullptr);
    service.setInteger(C::WlanConfig, "wlan.n", 3, nullptr);
    service.setBoolean(C::MobileConfig, "mob.key", true, nullptr);
    service.setString(C::InternetConfig, "inet.key", "i1", nullptr);
    util::ParcelCollection provider;
    provider.add<int>("a") = 1;
    service.setPropertyCollection(C::InternetConfig, "prov", provider, nullptr);
    return readFile(Configuration::configPath);
}

// The value element of the stored variant coding, as the writer lays it out.
std::string variantCodingValue(const std::string& text) {
    // The closing tag stands on a line of its own after four tabs only for a value that holds a
    // collection at this depth. The simple values inside are closed on the line they open on, so
    // the search does not stop at one of them.
    const std::string end = "\n\t\t\t\t</value>";
    const size_t from = text.find("<value>", text.find("<name>VariantCoding</name>"));
    return text.substr(from, text.find(end, from) + end.size() - from);
}

// The text with the first `what` after `after` (searched from the start) replaced by `with`.
std::string replaced(std::string text, const std::string& after, const std::string& what,
                     const std::string& with) {
    // The search for `what` begins where `after` starts. If `after` is missing, the second search
    // begins at the end marker and finds nothing either, so one check covers both. The replacement
    // may have another length than the text it replaces.
    const size_t at = text.find(what, text.find(after));
    EXPECT_NE(at, std::string::npos) << after << " " << what;
    return at == std::string::npos ? text : text.replace(at, what.size(), with);
}

// A damaged stored file costs only what the damage hit: the rest is kept, missing keys get their
// defaults, a mistyped default or variant coding is replaced, the file is kept aside, and the
// rewritten file holds the outcome.
TEST_F(ConfigFileTest, DamagedFileKeepsWhatCanBeReadAndIsKeptAside) {
    // The sound file is made once by a service that ends before the cases start, and every case
    // damages a copy of this text.
    std::string good;
    {
        auto service = startService();
        good = userFile(*service);
    }
    // Every name the user set, each used in one category only, so a search through all categories
    // is enough to find it. ConfigVersion and VariantCoding are left out because they are checked
    // separately.
    const std::vector<std::string> all{"sys.key", "EngineeringMode", "btph.name", "bt.key", "wlan.key",
                                       "wlan.n",  "mob.key",         "inet.key",  "prov"};
    const std::string count = "<PropertyCount>";
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::string> lost;
        // False for a file that is well formed but holds a value of the wrong type: the value is
        // replaced, and no copy is kept aside.
        bool damaged = true;
    };
    // The losses follow the place of the damage. A bad count loses nothing, as the properties are
    // read regardless. A bad value inside "prov" costs the whole nested collection. A file cut off
    // before mob.key also loses everything behind it, so inet.key and prov go too, while a broken
    // closing tag in WlanConfig costs wlan.n alone.
    const std::vector<Case> cases = {
        {"count of SystemConfig", replaced(good, "<SystemConfig>", count + "4", count + "q"), {}},
        {"integer in BluetoothConfig",
         replaced(good, "<name>bt.key</name>", "<value>7", "<value>q"),
         {"bt.key"}},
        {"count of WlanConfig", replaced(good, "<WlanConfig>", count + "3", count + "q"), {}},
        // The end tag gives the name back.
        {"element name in MobileConfig", replaced(good, "<MobileConfig>", "<name>mob", "<nqme>mob"), {}},
        {"inside a nested collection of InternetConfig",
         replaced(good, "<name>prov</name>", "<value>1", "<value>q"),
         {"prov"}},
        {"cut short in MobileConfig",
         good.substr(0, good.find("<name>mob.key")),
         {"mob.key", "inet.key", "prov"}},
        {"malformed in WlanConfig",
         replaced(good, "<name>wlan.n</name>", "</Property>", "</Property"),
         {"wlan.n"}},
        {"empty", "", all},
        {"mistyped default and a damaged count",
         replaced(replaced(good, "<WlanConfig>", count + "3", count + "q"), "<name>EngineeringMode</name>",
                  "<type>Boolean</type>\n\t\t\t\t<value>true", "<type>Integer</type>\n\t\t\t\t<value>5"),
         {"EngineeringMode"}},
        {"mistyped variant coding",
         replaced(replaced(good, "<name>VariantCoding</name>", "<type>PropertyCollection", "<type>Integer"),
                  "<name>VariantCoding</name>", variantCodingValue(good), "<value>4</value>"),
         {},
         false},
    };
    const std::string aside = std::string(Configuration::configPath) + ".corrupt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(aside.c_str());
        writeFile(Configuration::configPath, c.file);
        std::unique_ptr<ConfigurationService> service;
        // A damaged file must not keep the service from starting, so an exception here ends the
        // test at once instead of letting it go on with a null pointer.
        ASSERT_NO_THROW(service = startService());
        auto& store = service->configuration();
        for (const std::string& name : all) {
            const bool lost = std::find(c.lost.begin(), c.lost.end(), name) != c.lost.end();
            bool found = false;
            for (int category = 1; category <= 5; ++category) {
                found |= store.getForCategory(category).contains(name);
            }
            // A lost key is absent, except for the two that have defaults: btph.name and
            // EngineeringMode come back with their default values, and the checks below tell those
            // from the user's.
            EXPECT_EQ(found, !lost || name == "btph.name" || name == "EngineeringMode") << name;
        }
        const bool phoneNameLost = std::find(c.lost.begin(), c.lost.end(), "btph.name") != c.lost.end();
        EXPECT_EQ(store.getForCategory(2).get<std::string>("btph.name"),
                  phoneNameLost ? "QX Telephone" : "My Car Phone");
        const bool engineeringLost =
            std::find(c.lost.begin(), c.lost.end(), "EngineeringMode") != c.lost.end();
        // The user set true and the default is false, so the value itself shows whether the
        // setting survived or was replaced.
        EXPECT_EQ(store.getForCategory(1).get<bool>("EngineeringMode"), !engineeringLost);
        for (int category = 1; category <= 5; ++category) {
            EXPECT_EQ(store.getForCategory(category).get<int>("ConfigVersion"), 1);
        }
        // Holds for the mistyped case as well, where the file had the integer 4 under this name:
        // the start puts the full default collection in its place.
        EXPECT_EQ(store.getForCategory(1).get<ConfigCollection>("VariantCoding").size(), 15u);
        if (c.damaged) {
            EXPECT_EQ(readFile(aside), c.file);
        } else {
            EXPECT_NE(access(aside.c_str(), F_OK), 0);
        }
        Configuration reread;
        // The outcome has to be on disk as well as in memory, so a second start would find a sound
        // file and the same phone name.
        EXPECT_EQ(reread.readConfig(1), 0);
        EXPECT_EQ(reread.getForCategory(2).get<std::string>("btph.name"),
                  store.getForCategory(2).get<std::string>("btph.name"));
    }
}

TEST_F(ConfigFileTest, ValuesWithoutTypeTextAreLeftOutOfTheFile) {
    auto service = startService();
    util::ParcelCollection given;
    given.add<int>("n") = 4;
    // The file format has no type name for an unsigned char, so this entry cannot be written,
    // whereas the int beside it can.
    given.add<unsigned char>("byte") = 9;
    service->setPropertyCollection(ConfigurationInterface::SystemConfig, "c", given, nullptr);
    Configuration reread;
    // The result 0 also shows that the written count leaves out the skipped entry: a count of 2
    // with one property would be read as damage.
    ASSERT_EQ(reread.readConfig(1), 0);
    const auto& c = reread.getForCategory(1).get<ConfigCollection>("c");
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(c.get<int>("n"), 4);
}

TEST_F(ConfigFileTest, PredefinedFileIsChosenByOriginAndDate) {
    const char* user = Configuration::predefinedInternetConfigPathUser;
    const char* prod = Configuration::predefinedInternetConfigPathProduction;
    const char* fw = Configuration::predefinedInternetConfigPathFirmware;
    // An empty text means that the file does not exist in that case. The expected name is the
    // value of the property "provider" in the file that should win, and an empty one means that no
    // provider is loaded.
    struct Case {
        const char* what;
        std::string user, prod, fw;
        std::string expected;
    };
    // One second apart, the smallest step this date format can show, so the comparison must use
    // the full time and not just the day.
    const std::string d0 = "2016-05-12T10:00:00", d1 = "2016-05-12T10:00:01";
    // Production wins over firmware only with a later date; a tie or an unreadable production date
    // goes to firmware. A user file comes first whatever the dates, as its case shows with d0
    // against the later d1 of production. A firmware file without content, <TelSG/>, leaves the
    // choice to production.
    const std::vector<Case> cases = {
        {"same date: firmware", "", providerFile(d0, "prod"), providerFile(d0, "fw"), "fw"},
        {"production one second later", "", providerFile(d1, "prod"), providerFile(d0, "fw"), "prod"},
        {"firmware later", "", providerFile(d0, "prod"), providerFile(d1, "fw"), "fw"},
        {"bad production date", "", providerFile("never", "prod"), providerFile(d0, "fw"), "fw"},
        {"only firmware", "", "", providerFile(d0, "fw"), "fw"},
        {"only production", "", providerFile(d0, "prod"), "<TelSG/>", "prod"},
        {"user first", providerFile(d0, "user"), providerFile(d1, "prod"), providerFile(d0, "fw"), "user"},
        {"none", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All three paths are cleared in every round, also those the case leaves empty, since a
        // file from the round before would otherwise take part in the choice.
        for (auto [path, text] : {std::pair{user, c.user}, {prod, c.prod}, {fw, c.fw}}) {
            ::unlink(path);
            if (!text.empty()) {
                writeFile(path, text);
            }
        }
        // The choice is made while the service starts, so every case needs a new one after its
        // files are in place.
        auto service = startService();
        auto& predefined = service->configuration().getForCategory(6);
        if (c.expected.empty()) {
            EXPECT_EQ(predefined.size(), 0u);
        } else {
            EXPECT_EQ(predefined.get<std::string>("provider"), c.expected);
        }
    }
}

}  // namespace

namespace {

TEST_F(ConfigFileTest, EmptyValueIsSkippedWhenAnsweringAndSaving) {
    // The type Float is unknown to the reader, so "u" enters the store as a name without a value,
    // next to the sound integer "a".
    writeFile(Configuration::configPath,
              configFile("<PropertyCount>2</PropertyCount>" + property("a", "Integer", "1") +
                         property("u", "Float", "1.5")));
    auto service = startService();
    util::ParcelCollection answer;
    service->getCategoryProperties(
        ConfigurationInterface::SystemConfig, "",
        [&](const util::ParcelCollection& c, const tarn::armi::ErrorCode&) { answer = c; });
    EXPECT_TRUE(answer.contains("a"));
    EXPECT_FALSE(answer.contains("u"));
    // Starts with a pair that differs from the expected answer in both parts, so a completion that
    // is never called cannot pass for the right answer.
    std::pair<bool, int32_t> value{true, 0};
    service->getInteger(ConfigurationInterface::SystemConfig, "u",
                        [&](const std::pair<bool, int32_t>& v, const tarn::armi::ErrorCode&) { value = v; });
    // An entry without a value is answered like a missing one: not found, with -1 in place of the
    // number.
    EXPECT_EQ(value, std::make_pair(false, -1));
    // A set replaces the empty value; the file never holds a property without a type.
    EXPECT_EQ(readFile(Configuration::configPath).find("<name>u</name>"), std::string::npos);
    // The set gives the entry a value and with it a type, so from now on it is written to the file
    // and counted like the others.
    service->setInteger(ConfigurationInterface::SystemConfig, "u", 3, nullptr);
    Configuration reread;
    ASSERT_EQ(reread.readConfig(1), 0);
    EXPECT_EQ(reread.getForCategory(1).get<int>("u"), 3);
}

}  // namespace
