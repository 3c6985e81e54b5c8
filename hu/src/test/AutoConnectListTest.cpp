// The auto-connect list: order, cursor, denied flags, synchronisation, and its XML file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "debug/OSW_debugTest.h"
#include "hu/src/AutoConnectList.h"
#include "hu/src/XmlDepth.h"
#include "hu/src/test/TestPeers.h"
#include "testing/DaemonProcess.h"
#include "testing/StepFailure.h"
#include "testing/StoreSweep.h"
#include "testing/TestRoot.h"
#include "util/SysPath.h"
#include "util/tarn_file.h"

namespace {

using hutest::kSim;

const bt::BtAddress kA("0A:1B:2C:3D:4E:5F");
const bt::BtAddress kB("00:11:22:33:44:55");
const bt::BtAddress kC("00:99:88:77:66:55");

std::vector<bt::BtAddress> order(AutoConnectList& list) {
    std::vector<bt::BtAddress> out;
    for (auto* d = list.getTopDevice(); d != nullptr; d = list.getNextDevice()) {
        out.push_back(d->address);
    }
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

TEST(AutoConnectList, MoveToTopReportsChangesAndKeepsOtherOrder) {
    AutoConnectList list;
    EXPECT_FALSE(list.isTopDev(kA));
    EXPECT_EQ(list.getTopDevice(), nullptr);
    EXPECT_EQ(list.getNextDevice(), nullptr);
    struct Step {
        bt::BtAddress address;
        const char* name;
        bool changed;
        std::vector<bt::BtAddress> order;
        const char* topName;
    };
    const std::vector<Step> steps = {
        {kA, "", true, {kA}, ""},
        {kA, "", false, {kA}, ""},
        {kA, "Phone", true, {kA}, "Phone"},
        {kA, "Phone", false, {kA}, "Phone"},
        {kB, "B", true, {kB, kA}, "B"},
        {kC, "C", true, {kC, kB, kA}, "C"},
        {kA, "", true, {kA, kC, kB}, "Phone"},
        {kB, "Bee", true, {kB, kA, kC}, "Bee"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.address.toString() + " " + s.name);
        EXPECT_EQ(list.moveToTop(s.address, s.name), s.changed);
        EXPECT_EQ(order(list), s.order);
        EXPECT_TRUE(list.isTopDev(s.address));
        EXPECT_EQ(list.getTopDevice()->name, s.topName);
    }
    // A moved device loses its denied flag; one already on top keeps it.
    EXPECT_TRUE(list.setDenied(kC));
    EXPECT_TRUE(list.setDenied(kB));
    EXPECT_FALSE(list.setDenied(kSim));
    EXPECT_TRUE(list.moveToTop(kC, ""));
    EXPECT_FALSE(list.isDenied(kC));
    EXPECT_TRUE(list.isDenied(kB));
    EXPECT_FALSE(list.isDenied(kSim));
}

TEST(AutoConnectList, CursorWalkRemovalAndClone) {
    AutoConnectList list;
    list.moveToTop(kB, "");
    list.moveToTop(kA, "");
    // Two devices: first, second, end, then first again.
    EXPECT_EQ(list.getTopDevice()->address, kA);
    EXPECT_EQ(list.getNextDevice()->address, kB);
    EXPECT_EQ(list.getNextDevice(), nullptr);
    EXPECT_EQ(list.getNextDevice()->address, kA);

    list.moveToTop(kC, "");  // C, A, B
    EXPECT_TRUE(list.removeDevice(kA));
    EXPECT_EQ(list.getNextDevice()->address, kB);  // the cursor stood on C
    EXPECT_FALSE(list.removeDevice(kA));
    EXPECT_TRUE(list.removeDevice(kC));  // the top: the cursor goes to the new top
    EXPECT_EQ(list.getNextDevice(), nullptr);

    list.setDenied(kB);
    AutoConnectList copy;
    list.clone(copy);
    EXPECT_EQ(order(copy), std::vector<bt::BtAddress>{kB});
    EXPECT_FALSE(copy.isDenied(kB));
    list.clear();
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.getNextDevice(), nullptr);
}

TEST(AutoConnectList, SynchronisationKeepsPoolAndZeroEntries) {
    AutoConnectList list;
    for (const auto& a : {kA, bt::BtAddress(), kSim, kB, kC}) {
        list.moveToTop(a, "");
    }
    EXPECT_TRUE(list.isNadDeviceOnList());
    EXPECT_TRUE(list.synchronizeDeviceList({kB}));
    EXPECT_EQ(order(list), (std::vector<bt::BtAddress>{kB, kSim, bt::BtAddress()}));
    EXPECT_FALSE(list.synchronizeDeviceList({kB}));
    EXPECT_TRUE(list.synchronizeDeviceList({}));
    EXPECT_EQ(order(list), (std::vector<bt::BtAddress>{kSim, bt::BtAddress()}));
}

class AutoConnectFile : public ::testing::Test {
protected:
    void SetUp() override { (void)testkit::prepare(path); }
    const std::string path = "/var/ac/autoconnect_list.xml";
};

TEST_F(AutoConnectFile, SavedXmlMatchesTheGoldenFileAndLoadsBack) {
    AutoConnectList list;
    list.moveToTop(kSim, "SIM Card");
    list.moveToTop(kA, "Phone");
    ASSERT_TRUE(autoconnect::save(list, path));
    EXPECT_EQ(readFile(util::sysPath(path)), readFile(std::string(TEST_DATA_DIR) + "/autoconnect_list.xml"));

    AutoConnectList loaded;
    ASSERT_TRUE(autoconnect::load(loaded, path));
    EXPECT_EQ(loaded.toString(),
              "dev[addr[0A:1B:2C:3D:4E:5F] name[Phone]] dev[addr[02:5A:C3:97:53:18] name[SIM Card]] ");
}

// What is not the writer's text is kept aside (an empty file holds nothing to keep); what reads
// of it stays in the list.
TEST_F(AutoConnectFile, LoadResults) {
    const std::string golden = readFile(std::string(TEST_DATA_DIR) + "/autoconnect_list.xml");
    const auto replaced = [&golden](const std::string& what, const std::string& with) {
        return std::string(golden).replace(golden.find(what), what.size(), with);
    };
    const std::string zero = "dev[addr[00:00:00:00:00:00] name[]] ";
    const std::string whole =
        "dev[addr[0A:1B:2C:3D:4E:5F] name[Phone]] dev[addr[02:5A:C3:97:53:18] name[SIM Card]] ";
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        bool result;
        std::string list;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, false, "", false},
        {"empty file", "", false, "", false},
        {"whole", golden, true, whole, false},
        {"not xml", "<cereal><value0>", false, "", true},
        {"version 2 reads nothing", replaced("<cereal_class_version>1<", "<cereal_class_version>2<"), false,
         "", true},
        {"version 7 reads nothing", replaced("<cereal_class_version>1<", "<cereal_class_version>7<"), false,
         "", true},
        // The first device's third octet is bad: both devices stay, not filled.
        {"bad octet", replaced("<value2>61</value2>", "<value2>xy</value2>"), false,
         "dev[addr[00:00:00:00:4E:5F] name[]] " + zero, true},
        // Read as another address.
        {"octet 6a", replaced("<value2>61</value2>", "<value2>6a</value2>"), false,
         "dev[addr[0A:1B:2C:06:4E:5F] name[Phone]] dev[addr[02:5A:C3:97:53:18] name[SIM Card]] ", true},
        {"octet 300", replaced("<value2>61</value2>", "<value2>300</value2>"), false,
         "dev[addr[0A:1B:2C:2C:4E:5F] name[Phone]] dev[addr[02:5A:C3:97:53:18] name[SIM Card]] ", true},
    };
    const std::string aside = util::sysPath(path) + TARN_FILE_ASIDE_SUFFIX;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(util::sysPath(path).c_str());
        std::remove(aside.c_str());
        if (c.content.has_value()) {
            writeFile(util::sysPath(path), *c.content);
        }
        AutoConnectList list;
        list.moveToTop(kC, "stale");
        EXPECT_EQ(autoconnect::load(list, path), c.result);
        EXPECT_EQ(list.size() == 0 ? std::string() : list.toString(), c.list);
        EXPECT_EQ(access(aside.c_str(), F_OK) == 0, c.kept);
        if (c.kept) {
            EXPECT_EQ(readFile(aside), *c.content);
            // The next save replaces the file, not the copy.
            ASSERT_TRUE(autoconnect::save(list, path));
            EXPECT_EQ(readFile(aside), *c.content);
        }
    }
}

// Each byte of the file damaged in turn (four ways): a file read whole holds the list it held, or
// is the very text the writer writes for the list it reads as (nothing could have told the change).
TEST_F(AutoConnectFile, EveryByteDamagedReadsWholeOnlyAsItsWriterWritesIt) {
    const std::string golden = readFile(std::string(TEST_DATA_DIR) + "/autoconnect_list.xml");
    AutoConnectList original;
    std::istringstream in(golden);
    ASSERT_TRUE(autoconnect::parse(original, in));
    for (std::size_t at = 0; at < golden.size(); ++at) {
        const char byte = golden[at];
        for (const char with : {static_cast<char>(byte ^ 0x20), static_cast<char>(byte + 1), '<', '\0'}) {
            if (with == byte) {
                continue;
            }
            SCOPED_TRACE("byte " + std::to_string(at) + " ('" + std::string(1, byte) + "') replaced by " +
                         std::to_string(static_cast<unsigned char>(with)));
            std::string damaged = golden;
            damaged[at] = with;
            AutoConnectList list;
            std::istringstream text(damaged);
            if (!autoconnect::parse(list, text) || list.toString() == original.toString()) {
                continue;
            }
            ASSERT_TRUE(autoconnect::save(list, path));
            ASSERT_EQ(readFile(util::sysPath(path)), damaged) << "read whole as " << list.toString();
        }
    }
}

// The list's file with any one of its lines gone (what a cut write or an editor leaves): it is
// refused with an error line and an empty list. Only the XML declaration and the blank line at
// the end are not needed to read the whole list, but without them the file is not as its writer
// writes it either: an error line too.
TEST_F(AutoConnectFile, AFileMissingAnyOneLineIsRefusedOrReadAsDamaged) {
    std::vector<std::string> lines;
    {
        std::istringstream in(readFile(std::string(TEST_DATA_DIR) + "/autoconnect_list.xml"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line + "\n");
        }
    }
    ASSERT_EQ(lines.front().rfind("<?xml ", 0), 0u);
    ASSERT_EQ(lines.back(), "\n");
    const std::string whole =
        "dev[addr[0A:1B:2C:3D:4E:5F] name[Phone]] dev[addr[02:5A:C3:97:53:18] name[SIM Card]] ";
    for (std::size_t cut = 0; cut < lines.size(); ++cut) {
        SCOPED_TRACE(lines[cut]);
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            text += i == cut ? std::string() : lines[i];
        }
        writeFile(util::sysPath(path), text);
        oswtest::LogCapture log;
        AutoConnectList list;
        const bool optional = cut == 0 || cut == lines.size() - 1;
        EXPECT_FALSE(autoconnect::load(list, path));
        EXPECT_EQ(list.size() == 0 ? std::string() : list.toString(), optional ? whole : "");
        EXPECT_TRUE(log.contains("auto-connect list", OSW_DEBUG_KIND_ERROR));
    }
}

// A FIFO, a folder or a malformed file in the list's place: the load neither blocks nor fails,
// it is kept aside whole, the list starts empty and the next save writes a file there.
TEST_F(AutoConnectFile, WhatCannotBeReadIsKeptAsideWithoutBlocking) {
    const std::string file = util::sysPath(path);
    const std::string aside = file + TARN_FILE_ASIDE_SUFFIX;
    enum Kind { kFifo, kFolder, kMalformed };
    for (const Kind kind : {kFifo, kFolder, kMalformed}) {
        SCOPED_TRACE(kind == kFifo ? "FIFO" : kind == kFolder ? "folder" : "malformed");
        for (const std::string& name : {file, aside}) {
            unlink((name + "/inside").c_str());
            rmdir(name.c_str());
            unlink(name.c_str());
        }
        if (kind == kFifo) {
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        } else if (kind == kFolder) {
            ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
            writeFile(file + "/inside", "kept");
        } else {
            writeFile(file, "<cereal><value0>");
        }
        // In a process of its own: a load that blocks fails the test instead of hanging it.
        testkit::DaemonProcess child;
        ASSERT_TRUE(child.startFunction([this] {
            AutoConnectList list;
            list.moveToTop(kC, "stale");
            if (autoconnect::load(list, path) || list.size() != 0) {
                return 10;
            }
            list.moveToTop(kA, "Phone");
            return autoconnect::save(list, path) ? 0 : 11;
        }));
        EXPECT_EQ(child.waitExit(std::chrono::seconds(10)), 0) << child.output();
        struct stat st {};
        ASSERT_EQ(lstat(aside.c_str(), &st), 0);
        EXPECT_TRUE(kind == kFifo     ? S_ISFIFO(st.st_mode)
                    : kind == kFolder ? S_ISDIR(st.st_mode)
                                      : S_ISREG(st.st_mode));
        if (kind != kFifo) {
            EXPECT_EQ(readFile(kind == kFolder ? aside + "/inside" : aside),
                      kind == kFolder ? "kept" : "<cereal><value0>");
        }
        AutoConnectList loaded;
        EXPECT_TRUE(autoconnect::load(loaded, path));
        EXPECT_EQ(loaded.toString(), "dev[addr[0A:1B:2C:3D:4E:5F] name[Phone]] ");
    }
}

// The list in the store sweep: a load, a device moved to the top and the save.
const testkit::StoreSweepEntry kSweep("auto-connect list", [] {
    static const std::string path = "/var/acsweep/autoconnect_list.xml";
    (void)testkit::prepare(path);
    testkit::SweptStore store;
    store.path = util::sysPath(path);
    store.stored = readFile(std::string(TEST_DATA_DIR) + "/autoconnect_list.xml");
    store.damaged = store.stored;
    store.damaged.replace(store.damaged.find("<value2>61</value2>"), 19, "<value2>xy</value2>");
    store.facts = [](const std::string& bytes) -> std::optional<std::set<std::string>> {
        AutoConnectList list;
        std::istringstream in(bytes);
        if (!autoconnect::parse(list, in)) {
            return std::nullopt;
        }
        std::set<std::string> facts;
        for (auto* device = list.getTopDevice(); device != nullptr; device = list.getNextDevice()) {
            facts.insert(device->toString());
        }
        if (list.getTopDevice() != nullptr) {
            facts.insert("top " + list.getTopDevice()->address.toString());
        }
        return facts;
    };
    store.startAndChange = [] {
        AutoConnectList list;
        autoconnect::load(list, path);
        list.moveToTop(kC, "Car");
        return autoconnect::save(list, path);
    };
    store.added = {"addr[" + kC.toString() + "] name[Car]", "top " + kC.toString()};
    store.removed = {"top " + kA.toString()};
    return store;
});

// A file whose bytes cannot be read (EIO, EACCES, EMFILE), or that is larger than the file may be
// (not read at all): the list starts empty and the file is kept aside before a save replaces it,
// so its devices stay in the copy. The error line says what happened.
TEST_F(AutoConnectFile, FileThatCannotBeReadIsKeptAsideBeforeASaveReplacesIt) {
    const std::string golden = readFile(std::string(TEST_DATA_DIR) + "/autoconnect_list.xml");
    const std::string large = golden + std::string(autoconnect::kFileLimit, ' ');
    const std::string file = util::sysPath(path);
    struct Case {
        const char* what;
        int error;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"EIO", EIO, golden, " could not be read (" + std::string(std::strerror(EIO)) + ")"},
        {"EACCES", EACCES, golden, " could not be read (" + std::string(std::strerror(EACCES)) + ")"},
        {"EMFILE", EMFILE, golden, " could not be read (" + std::string(std::strerror(EMFILE)) + ")"},
        {"larger than the file may be", 0, large, " is larger than the file may be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((file + TARN_FILE_ASIDE_SUFFIX).c_str());
        writeFile(file, c.bytes);
        oswtest::LogCapture log;
        AutoConnectList list;
        {
            testkit::StepFailure failing(c.error != 0 ? testkit::StepFailure::Steps{{"read", file, c.error}}
                                                      : testkit::StepFailure::Steps{});
            EXPECT_FALSE(autoconnect::load(list, path));
        }
        EXPECT_EQ(list.size(), 0u);
        EXPECT_TRUE(log.contains("auto-connect list " + file + c.line + " - the list starts empty; kept as",
                                 OSW_DEBUG_KIND_ERROR))
            << ::testing::PrintToString(log.texts());
        list.moveToTop(kC, "Car");
        EXPECT_TRUE(autoconnect::save(list, path));
        EXPECT_EQ(readFile(file + TARN_FILE_ASIDE_SUFFIX), c.bytes);
        AutoConnectList saved;
        EXPECT_TRUE(autoconnect::load(saved, path));
        EXPECT_EQ(saved.toString(), list.toString());
    }
    // No copy can be kept either: the file is not replaced, and the save says so.
    writeFile(file, golden);
    std::remove((file + TARN_FILE_ASIDE_SUFFIX).c_str());
    testkit::StepFailure failing({{"read", file, EIO}, {"link", file + TARN_FILE_ASIDE_SUFFIX}});
    oswtest::LogCapture log;
    AutoConnectList list;
    EXPECT_FALSE(autoconnect::load(list, path));
    EXPECT_TRUE(log.contains(
        "no copy kept (" + std::string(std::strerror(ENOSPC)) + "), so no save is stored until one is",
        OSW_DEBUG_KIND_ERROR))
        << ::testing::PrintToString(log.texts());
    list.moveToTop(kC, "Car");
    EXPECT_FALSE(autoconnect::save(list, path));
    EXPECT_EQ(readFile(file), golden);
}

// A file of elements nested without end (300000 "<a>", within the file's bound) is damage, read
// without descending into it: the load ends (in a process of its own, so that a crash fails the
// test), the list starts empty and the file is kept aside.
TEST_F(AutoConnectFile, DeeplyNestedFileIsDamageAndKeptAside) {
    const std::string file = util::sysPath(path);
    std::string nested;
    for (int i = 0; i < 300000; ++i) {
        nested += "<a>";
    }
    ASSERT_LE(nested.size(), autoconnect::kFileLimit);
    std::remove((file + TARN_FILE_ASIDE_SUFFIX).c_str());
    writeFile(file, nested);
    testkit::DaemonProcess child;
    ASSERT_TRUE(child.startFunction([this] {
        AutoConnectList list;
        return !autoconnect::load(list, path) && list.size() == 0 ? 0 : 1;
    }));
    EXPECT_EQ(child.waitExit(std::chrono::seconds(20)), 0) << child.output();
    EXPECT_EQ(readFile(file + TARN_FILE_ASIDE_SUFFIX), nested);
}

// The depth a recursive parser reaches, from what XML means: markup inside comments, character
// data, processing instructions, document types and quoted values opens nothing; end tags close;
// counting stops once past the limit.
TEST(XmlElementDepth, CountsTheNestingAParserDescendsInto) {
    std::string deep;
    for (int i = 0; i < 70; ++i) {
        deep += "<a>";
    }
    struct Case {
        std::string text;
        std::size_t depth;
    } cases[] = {
        {"", 0},
        {"<a/>", 1},
        {"<a><b/><c><d></d></c></a>", 3},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a><b></b></a>", 2},
        {"<?xml version=\"?><x><y>\"?><a/>", 1},
        {"<?pi <x><y> ?><a/>", 1},
        {"<a><!-- <b><c> --></a>", 1},
        {"<a><![CDATA[<b><c>]]></a>", 1},
        {"<a x=\"<b><c>\" y='>'><b/></a>", 2},
        {"<!DOCTYPE a [<!ELEMENT a (b)> <!ENTITY e \"<x>\">]><a/>", 1},
        {"<!x y><a/>", 1},
        {"<a></a></a></a><b><c/></b>", 2},
        {"<a><b></b><b></b><b></b></a>", 2},
        {"<a><b", 2},
        {deep, 65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(autoconnect::xmlElementDepth(c.text, 64), c.depth);
    }
}

// A list whose file would be larger than a load reads is not saved: the old file stays.
TEST_F(AutoConnectFile, ListTooLargeForItsFileIsNotSaved) {
    AutoConnectList list;
    list.moveToTop(kA, "Phone");
    ASSERT_TRUE(autoconnect::save(list, path));
    const std::string before = readFile(util::sysPath(path));
    list.moveToTop(kB, std::string(autoconnect::kFileLimit, 'n'));
    EXPECT_FALSE(autoconnect::save(list, path));
    EXPECT_EQ(readFile(util::sysPath(path)), before);
}

TEST_F(AutoConnectFile, FailedWriteKeepsTheOldFileAndReportsFalse) {
    AutoConnectList list;
    list.moveToTop(kA, "Phone");
    ASSERT_TRUE(autoconnect::save(list, path));
    const std::string before = readFile(util::sysPath(path));
    // The target is a directory: the rename fails, nothing is left behind.
    const std::string blocked = "/var/ac/blocked/autoconnect_list.xml";
    (void)testkit::prepare(blocked);
    mkdir(util::sysPath(blocked).c_str(), 0755);
    EXPECT_FALSE(autoconnect::save(list, blocked));
    EXPECT_FALSE(autoconnect::save(list, "/var/ac/missing-dir/autoconnect_list.xml"));
    EXPECT_EQ(readFile(util::sysPath(path)), before);
}

}  // namespace
