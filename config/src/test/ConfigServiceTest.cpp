// A real optivault process under a fake supervisor, called through ConfigurationProxy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "util/event/Event.h"

#include "config/src/test/TestDir.h"
#include "proxies/ConfigurationProxy.h"
#include "proxies/VigiluxInterface.h"
#include "testing/DaemonProcess.h"
#include "testing/FakeService.h"
#include "testing/HeldRegistration.h"
#include "testing/RunProgram.h"
#include "util/SysPath.h"

using tarn::vigilux::VigiluxInterface;
using Cat = ConfigurationInterface::Category;

namespace {

// Runs optivault as a child process and judges it from outside: by its replies through the proxy,
// the XML file it stores, its exit status and its captured output. The fixture's fake supervisor
// works on one loop, while the proxy uses a second one, io, which the call helpers turn only until
// the awaited reply is in. SetUp installs the supervisor's answers before anything starts; start()
// then launches the process, waits until it serves and opens the proxy. Tests that expect an early
// exit launch the process themselves, since start() would wait for a registration or a loop that
// may never come.
class ConfigServiceTest : public ::testing::Test {
protected:
    // The reply rules must stand before optivault starts, because it registers during its start.
    // Removing a leftover socket file lets a test take the file's presence as the work of its own
    // process.
    void SetUp() override {
        ::unlink(testkit::prepare(ConfigurationInterface::socketPath).c_str());
        dir = configtest::makeWorkDir();
        vigilux.on("registerProgram").reply(int32_t(0));
        vigilux.on("notifyProgramAlive").reply(int32_t(0));
    }
    // A fatal assertion only returns from the function it stands in. The wrapper here, and the one
    // around start() in each test, carry the stop outward, so that no test goes on with a process
    // that is not running.
    void start() { ASSERT_NO_FATAL_FAILURE(startAs(OPTIVAULT_PATH, {"--debug", "--datapath=" + dir})); }
    // optivault started by program (which ends by running it in its place).
    void startAs(const std::string& program, const std::vector<std::string>& args) {
        // The arguments must include --debug: the wait for the loop message below reads the log on
        // the console.
        ASSERT_TRUE(optivault.start(program, args));
        ASSERT_TRUE(vigilux.waitFor("registerProgram", 1, std::chrono::seconds(20))) << optivault.output();
        // Registered and serving: a call that ends the service must not race the registration.
        ASSERT_TRUE(optivault.waitForOutput("enter io_service loop")) << optivault.output();
        // Opened last, once the log shows the loop running, so that the connection finds a serving
        // process.
        ASSERT_TRUE(proxy.open());
    }

    // Calls the method and runs the loop until the reply arrives.
    template <class R, class F>
    R call(F&& method) {
        // The optional tells "no reply yet" from a reply that happens to equal a default R. If the
        // wait gives up, the test is marked failed and goes on with R().
        std::optional<R> result;
        // The result is stored even when ec is set, so an error reply ends the wait at once and is
        // reported by its message instead of as a timeout.
        method([&](const R& value, const tarn::armi::ErrorCode& ec) {
            EXPECT_FALSE(ec) << ec.message();
            result = value;
        });
        EXPECT_TRUE(testkit::runUntil(io, [&] { return result.has_value(); }));
        return result.value_or(R());
    }
    void callVoid(const std::function<void(tarn::armi::Completion<void>)>& method) {
        // A reply without a value leaves nothing to store, so a flag marks its arrival; it is set
        // on an error too.
        bool done = false;
        method([&](const tarn::armi::ErrorCode& ec) {
            EXPECT_FALSE(ec) << ec.message();
            done = true;
        });
        EXPECT_TRUE(testkit::runUntil(io, [&] { return done; }));
    }

    // The answer of a set method.
    tarn::armi::ErrorCode setResult(const std::function<void(tarn::armi::Completion<void>)>& method) {
        // Unlike callVoid, an error is no failure here, since the caller compares the code itself.
        // The optional keeps a missing answer apart from an answer that reports success.
        std::optional<tarn::armi::ErrorCode> result;
        method([&](const tarn::armi::ErrorCode& ec) { result = ec; });
        EXPECT_TRUE(testkit::runUntil(io, [&] { return result.has_value(); }));
        return result.value_or(tarn::armi::ErrorCode());
    }

    // Keeps the order in which the collection is walked, so comparisons with a list check the
    // order as well as the names.
    std::vector<std::string> names(const util::ParcelCollection& c) {
        std::vector<std::string> result;
        for (const auto& entry : c) {
            result.push_back(entry.first);
        }
        return result;
    }

    std::string dir;
    // Members are destroyed in reverse order: optivault goes first, while the supervisor it talks
    // to still exists, and loop outlives the fake service built on it, as io outlives the proxy.
    testkit::LoopThread loop;
    testkit::FakeService<VigiluxInterface> vigilux{loop};
    tarn::armi::IoService io;
    ConfigurationProxy proxy{io, "optivault"};
    testkit::DaemonProcess optivault;
};

using Names = std::vector<std::string>;
using IntPair = std::pair<bool, int32_t>;
using BoolPair = std::pair<bool, bool>;

// One process serves all the steps, so they build on each other: "n" is stored first, read under
// two types, and removed near the end. Moving a step can change what the later ones see.
TEST_F(ConfigServiceTest, ServesTheThirteenMethods) {
    ASSERT_NO_FATAL_FAILURE(start());
    vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
    auto& p = proxy;
    using StrPair = std::pair<bool, std::string>;

    callVoid([&](auto done) { p.setInteger(Cat::SystemConfig, "n", 5, done); });
    EXPECT_EQ(call<IntPair>([&](auto done) { p.getInteger(Cat::SystemConfig, "n", done); }),
              IntPair(true, 5));
    // Reading an Integer as a Boolean is answered as not found, without an error. Writing another
    // type over it is a different matter, see SetOfAnotherTypeEndsTheService.
    EXPECT_EQ(call<BoolPair>([&](auto done) { p.getBoolean(Cat::SystemConfig, "n", done); }),
              BoolPair(false, false));
    // An absent integer comes back as -1, not 0, beside the false flag.
    EXPECT_EQ(call<IntPair>([&](auto done) { p.getInteger(Cat::SystemConfig, "absent", done); }),
              IntPair(false, -1));
    // The set has already been answered, so the value is expected in the file without further
    // waiting.
    EXPECT_NE(configtest::readFile(dir + "/data/telsg_config.xml").find("<name>n</name>"), std::string::npos);

    // Here "name" finds names that merely contain it; getCategoryProperties below wants the whole
    // name to match.
    EXPECT_EQ(call<Names>([&](auto done) { p.getAllPropertyNames(Cat::BluetoothConfig, "name", done); }),
              (Names{"bthu.name", "btph.name"}));  // byte-wise order
    // The \a is the C++ escape for byte 7. It belongs to the expected default and has to come
    // through the reply unchanged.
    EXPECT_EQ(
        call<ConfigurationInterface::StringPairs>(
            [&](auto done) { p.getAllStrings(Cat::BluetoothConfig, "", done); }),
        (ConfigurationInterface::StringPairs{{"bthu.name", "BT APD\a"}, {"btph.name", "QX Telephone"}}));

    // Whole-name match in the basic grammar.
    auto props = [&](Cat c, const std::string& pattern) {
        return names(
            call<util::ParcelCollection>([&](auto done) { p.getCategoryProperties(c, pattern, done); }));
    };
    // "bthu" is only the beginning of "bthu.name", so a whole-name match finds nothing; the added
    // ".*" covers the rest.
    EXPECT_EQ(props(Cat::BluetoothConfig, "bthu"), Names{});
    EXPECT_EQ(props(Cat::BluetoothConfig, "bthu.*"), Names{"bthu.name"});
    // Byte-wise order puts capitals first: 'C' is 67 and 'b' is 98. After the shared "bt", 'h'
    // comes before 'p'.
    EXPECT_EQ(props(Cat::BluetoothConfig, ""), (Names{"ConfigVersion", "bthu.name", "btph.name"}));
    // The two names tell the grammars apart. In the basic grammar "+" is a plain character, so
    // "a+" finds the name "a+" alone; in the extended one it would mean "one or more a" and find
    // "aa" instead.
    callVoid([&](auto done) { p.setString(Cat::WlanConfig, "aa", "1", done); });
    callVoid([&](auto done) { p.setString(Cat::WlanConfig, "a+", "2", done); });
    EXPECT_EQ(props(Cat::WlanConfig, "a+"), Names{"a+"});
    // The basic grammar writes a repeat count with escaped braces: exactly two times "a".
    EXPECT_EQ(props(Cat::WlanConfig, "a\\{2\\}"), Names{"aa"});
    auto values = call<util::ParcelCollection>(
        [&](auto done) { p.getCategoryProperties(Cat::WlanConfig, "aa", done); });
    EXPECT_EQ(values.get<std::string>("aa"), "1");

    // The variant coding and collections.
    auto variant = call<std::pair<bool, util::ParcelCollection>>(
        [&](auto done) { p.getPropertyCollection(Cat::SystemConfig, "VariantCoding", done); });
    EXPECT_TRUE(variant.first);
    // The fixture writes no coding record, so these are the defaults: 15 items, with 10 failed
    // probes, as expectDefaults in VariantCodingTest.cpp has them.
    EXPECT_EQ(variant.second.size(), 15u);
    EXPECT_EQ(variant.second.get<int>("dpdKeepAliveFailedProbes"), 10);
    util::ParcelCollection given;
    given.add<bool>("b") = true;
    given.add<std::string>("s") = "x";
    callVoid([&](auto done) { p.setPropertyCollection(Cat::MobileConfig, "c", given, done); });
    auto all = call<ConfigurationInterface::CollectionPairs>(
        [&](auto done) { p.getAllPropertyCollections(Cat::MobileConfig, done); });
    // Fatal, because the next lines read all[0], which an empty reply would not have.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].first, "c");
    EXPECT_EQ(names(all[0].second), (Names{"b", "s"}));

    // Category 6 changes in memory only; remove of an absent name is fine.
    callVoid([&](auto done) { p.setString(Cat::PredefinedInternetConfig, "apn", "web", done); });
    EXPECT_EQ(call<StrPair>([&](auto done) { p.getString(Cat::PredefinedInternetConfig, "apn", done); }),
              StrPair(true, "web"));
    EXPECT_EQ(configtest::readFile(dir + "/data/telsg_config.xml").find("apn"), std::string::npos);
    callVoid([&](auto done) { p.remove(Cat::SystemConfig, "absent", done); });
    callVoid([&](auto done) { p.remove(Cat::SystemConfig, "n", done); });
    // After the removal "n" reads just like a name that was never set.
    EXPECT_EQ(call<IntPair>([&](auto done) { p.getInteger(Cat::SystemConfig, "n", done); }),
              IntPair(false, -1));

    // SIGTERM: orderly end.
    EXPECT_EQ(optivault.stop(SIGTERM), 0) << optivault.output();
}

// "n" holds an Integer, and the Boolean set makes the process exit with 0, the same status as
// after SIGTERM. The second call does not go through callVoid, which would fail the test on an
// error or a missing answer; the exit is the result that counts here.
TEST_F(ConfigServiceTest, SetOfAnotherTypeEndsTheService) {
    ASSERT_NO_FATAL_FAILURE(start());
    callVoid([&](auto done) { proxy.setInteger(Cat::SystemConfig, "n", 5, done); });
    proxy.setBoolean(Cat::SystemConfig, "n", true, [](const tarn::armi::ErrorCode&) {});
    EXPECT_EQ(optivault.waitExit(), 0) << optivault.output();
}

TEST_F(ConfigServiceTest, UnknownOptionEndsWithStatusOne) {
    ASSERT_TRUE(optivault.start(OPTIVAULT_PATH, {"--bogus"}));
    EXPECT_EQ(optivault.waitExit(), 1) << optivault.output();
    // SetUp removed the socket file, so finding one now would mean that the process had bound it
    // before it refused the option.
    EXPECT_NE(access(util::sysPath(ConfigurationInterface::socketPath).c_str(), F_OK), 0);
}

TEST_F(ConfigServiceTest, NoSupervisorEndsWithStatusTwoAfterWritingTheFile) {
    // Takes out the 0 from SetUp, so that the refusal -1 is the one rule left for the
    // registration.
    vigilux.clearRules("registerProgram");
    vigilux.on("registerProgram").reply(int32_t(-1));
    ASSERT_TRUE(optivault.start(OPTIVAULT_PATH, {"--datapath=" + dir}));
    EXPECT_EQ(optivault.waitExit(), 2) << optivault.output();
    // The working directory started without a configuration file, so this content was written by
    // the run that ended with status 2.
    EXPECT_NE(configtest::readFile(dir + "/data/telsg_config.xml").find("VariantCoding"), std::string::npos);
}

// A bool byte other than 0 or 1 is undecodable input: optivault ends exactly as for any
// other malformed frame (a connection error ends it), never by a sanitizer report.
TEST_F(ConfigServiceTest, BoolByteOtherThanZeroOrOneIsRefusedLikeAMalformedFrame) {
    // Lowest byte first: le(59, 4) gives 3B 00 00 00.
    auto le = [](uint64_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<char>(value >> (8 * i)));
        }
        return out;
    };
    // A string travels as an 8-byte length followed by its characters, so "flag" takes 12 bytes.
    auto text = [&](const std::string& t) { return le(t.size(), 8) + t; };
    // Method name, category, property name, then the bool as the single byte 2. That makes 42 + 4
    // + 12 + 1 = 59 bytes, the method name itself having 34 characters.
    const std::string body =
        text("ConfigurationInterface::setBoolean") + le(Cat::SystemConfig, 4) + text("flag") + le(0x02, 1);
    // The first frame is a bare header that announces length 0 and serves as the ordinary
    // malformed case; the second has a correct length and only the bool byte wrong.
    const std::string frames[] = {le(0, 4), le(body.size(), 4) + body};
    std::vector<int> statuses;
    for (const std::string& frame : frames) {
        // Each frame ends the process it is sent to, so every round needs a new one.
        testkit::DaemonProcess daemon;
        ASSERT_TRUE(daemon.start(OPTIVAULT_PATH, {"--datapath=" + dir}));
        // The fake supervisor counts calls across rounds: the first process brings the count to 1,
        // the second to 2.
        ASSERT_TRUE(vigilux.waitFor("registerProgram", statuses.size() + 1, std::chrono::seconds(20)));
        // A plain socket, because the typed proxy takes a bool and could not send the byte 2.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = util::sysPath(ConfigurationInterface::socketPath);
        // Strictly less, because the copy below takes size() + 1 bytes to include the closing
        // zero.
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
        ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        // The exit is awaited while fd is still open, so it is the frame that ends the process and
        // not a client hanging up.
        statuses.push_back(daemon.waitExit());
        // The undefined-behaviour sanitizer can print "runtime error" and let the program run on,
        // so the exit status alone would not show such a report.
        EXPECT_EQ(daemon.output().find("runtime error"), std::string::npos) << daemon.output();
        EXPECT_EQ(daemon.output().find("Sanitizer"), std::string::npos) << daemon.output();
        close(fd);
        ::unlink(util::sysPath(ConfigurationInterface::socketPath).c_str());
    }
    // A real exit status lies between 0 and 255, so -1 cannot stem from a plain exit.
    EXPECT_NE(statuses[0], -1);
    EXPECT_NE(statuses[1], -1);
}

// The stored file has a damaged count in WlanConfig and EngineeringMode stored as an Integer:
// optivault starts all the same, with every value it could read and a copy of the file.
TEST_F(ConfigServiceTest, StartsOnADamagedFileWithAMistypedDefaultAndKeepsWhatItRead) {
    auto category = [](const std::string& name, const std::string& inner) {
        return "<" + name + ">" + inner + "</" + name + ">";
    };
    // Writes no cereal_class_version: cereal stores it only with the first object of a type. That
    // is why the first Property in the file, EngineeringMode, is spelled out by hand below.
    auto property = [](const std::string& name, const std::string& type, const std::string& value) {
        return "<Property><name>" + name + "</name><type>" + type + "</type><value>" + value +
               "</value></Property>";
    };
    const std::string file =
        "<?xml version=\"1.0\"?><TelSG><TelSG_Configuration><cereal_class_version>1</cereal_class_version>" +
        category(
            "SystemConfig",
            "<cereal_class_version>1</cereal_class_version><PropertyCount>1</PropertyCount><Property>"
            "<cereal_class_version>1</cereal_class_version><name>EngineeringMode</name><type>Integer</type>"
            "<value>1</value></Property>") +
        category("BluetoothConfig",
                 "<PropertyCount>1</PropertyCount>" + property("btph.name", "String", "My Car Phone")) +
        category("WlanConfig", "<PropertyCount>q</PropertyCount>" + property("w", "String", "x")) +
        category("MobileConfig", "<PropertyCount>1</PropertyCount>" + property("m", "Integer", "4")) +
        category("InternetConfig", "<PropertyCount>0</PropertyCount>") + "</TelSG_Configuration></TelSG>";
    // Must be written before start(), as the file is read during the start.
    configtest::writeFile(dir + "/data/telsg_config.xml", file);
    ASSERT_NO_FATAL_FAILURE(start());
    using StrPair = std::pair<bool, std::string>;
    // The stored name differs from the default "QX Telephone", so this answer can only come from
    // the damaged file.
    EXPECT_EQ(call<StrPair>([&](auto done) { proxy.getString(Cat::BluetoothConfig, "btph.name", done); }),
              StrPair(true, "My Car Phone"));
    // The count "q" is unreadable, yet the property after it is kept.
    EXPECT_EQ(call<StrPair>([&](auto done) { proxy.getString(Cat::WlanConfig, "w", done); }),
              StrPair(true, "x"));
    EXPECT_EQ(call<IntPair>([&](auto done) { proxy.getInteger(Cat::MobileConfig, "m", done); }),
              std::make_pair(true, 4));
    // The stored Integer 1 is dropped, not converted: a conversion would give true, while the
    // default put in its place is false.
    EXPECT_EQ(
        call<BoolPair>([&](auto done) { proxy.getBoolean(Cat::SystemConfig, "EngineeringMode", done); }),
        std::make_pair(true, false));
    // The copy must equal the input byte for byte, so nothing of the damaged file is lost when the
    // configuration is written anew.
    EXPECT_EQ(configtest::readFile(dir + "/data/telsg_config.xml.corrupt"), file);
    EXPECT_NE(
        optivault.output().find("data/telsg_config.xml is damaged, kept as data/telsg_config.xml.corrupt"),
        std::string::npos)
        << optivault.output();
    EXPECT_NE(optivault.output().find("WlanConfig: PropertyCount: "), std::string::npos)
        << optivault.output();
    // A damaged file must not be treated like a missing one, which would bring back plain
    // defaults.
    EXPECT_EQ(optivault.output().find("not found, setting default configuration"), std::string::npos);
    EXPECT_EQ(optivault.stop(SIGTERM), 0) << optivault.output();
}

// The data folder turns read-only: a set is answered with the error, and the store keeps what
// the file holds.
TEST_F(ConfigServiceTest, SetOnAReadOnlyDataFolderAnswersTheErrorAndKeepsTheStoredValue) {
    // sh -c hands the words after the script to it as $0, $1 and $2: the data folder, the
    // optivault path and the working directory. Binding the folder onto itself makes it a mount
    // point. The exec keeps the process id, so optivault.pid() names the daemon itself, which
    // nsenter and stop() depend on.
    const std::string data = dir + "/data";
    // A mount namespace of its own, where the data folder is a mount point that can turn read-only.
    ASSERT_NO_FATAL_FAILURE(startAs(
        "unshare",
        {"--mount", "--propagation", "private", "sh", "-c",
         "mount --bind \"$0\" \"$0\" && exec \"$1\" --debug --datapath=\"$2\"", data, OPTIVAULT_PATH, dir}));
    // Stored while the folder is still writable, so there is an old value to fall back on.
    callVoid([&](auto done) { proxy.setString(Cat::WlanConfig, "k", "old", done); });
    // Enters the daemon's mount namespace by its process id; with "bind" the remount changes this
    // one mount, not the file system under it. A read-only mount refuses writes even to root,
    // which file permissions would not.
    const auto remount = testkit::runCommand(
        "nsenter", {"-t", std::to_string(optivault.pid()), "-m", "mount", "-o", "remount,bind,ro", data});
    ASSERT_EQ(remount.status, 0) << remount.out << remount.err;
    EXPECT_EQ(setResult([&](auto done) { proxy.setString(Cat::WlanConfig, "k", "new", done); }).value(),
              EROFS);
    // The second case: a name that did not exist before must not appear after the failed set.
    EXPECT_EQ(setResult([&](auto done) { proxy.setInteger(Cat::WlanConfig, "n", 1, done); }).value(), EROFS);
    using StrPair = std::pair<bool, std::string>;
    EXPECT_EQ(call<StrPair>([&](auto done) { proxy.getString(Cat::WlanConfig, "k", done); }),
              StrPair(true, "old"));
    EXPECT_EQ(call<IntPair>([&](auto done) { proxy.getInteger(Cat::WlanConfig, "n", done); }),
              std::make_pair(false, -1));
    // Read from the test's own mount namespace; the bind mount shows the same directory, so this
    // is the file the daemon uses.
    const std::string stored = configtest::readFile(data + "/telsg_config.xml");
    EXPECT_NE(stored.find("<value>old</value>"), std::string::npos);
    EXPECT_EQ(stored.find("<value>new</value>"), std::string::npos);
    EXPECT_EQ(optivault.stop(SIGTERM), 0) << optivault.output();
}

// A start that fails (here its socket cannot be bound) does not end with the status of a stop.
TEST_F(ConfigServiceTest, FailedStartEndsWithAFailureStatus) {
    // A directory in the socket's place makes the bind fail. The file inside keeps it there, since
    // unlink does not remove a directory and rmdir refuses one that is not empty.
    const std::string socket = util::sysPath(ConfigurationInterface::socketPath);
    ASSERT_EQ(mkdir(socket.c_str(), 0700), 0);
    configtest::writeFile(socket + "/busy", "");
    ASSERT_TRUE(optivault.start(OPTIVAULT_PATH, {"--debug", "--datapath=" + dir}));
    const int status = optivault.waitExit();
    EXPECT_NE(status, 0) << optivault.output();
    EXPECT_NE(status, -1) << optivault.output();
    EXPECT_NE(optivault.output().find("Exception in main()"), std::string::npos) << optivault.output();
    ::unlink((socket + "/busy").c_str());
    ::rmdir(socket.c_str());
}

// SIGTERM while the supervisor holds its answer to the registration is the normal stop, not a
// supervisor out of reach.
TEST(ConfigServiceAlone, SigtermDuringTheRegistrationIsTheNormalStop) {
    ::unlink(testkit::prepare(ConfigurationInterface::socketPath).c_str());
    const auto end = testkit::stopDuringRegistration(OPTIVAULT_PATH,
                                                     {"--debug", "--datapath=" + configtest::makeWorkDir()});
    // Without a registration under way the signal would have hit another phase, and the status
    // would say nothing about this one.
    ASSERT_TRUE(end.registered) << end.output;
    EXPECT_EQ(end.status, 0) << end.output;
    // The next test expects this very message, so the two together keep a stop and an unreachable
    // supervisor apart.
    EXPECT_EQ(end.output.find("could not connect to vigilux service"), std::string::npos) << end.output;
    EXPECT_NE(end.output.find("exit io_service loop"), std::string::npos) << end.output;
}

// Uses no fixture, because that would put a fake supervisor on the socket. The status is 2, as
// when the supervisor refuses the registration.
TEST(ConfigServiceAlone, NobodyListeningOnTheSupervisorSocketEndsWithStatusTwo) {
    ::unlink(testkit::prepare(ConfigurationInterface::socketPath).c_str());
    ::unlink(testkit::prepare(tarn::vigilux::VigiluxInterface::socketPath).c_str());
    const std::string dir = configtest::makeWorkDir();
    testkit::DaemonProcess optivault;
    // --debug: log lines on the console, which the harness captures.
    ASSERT_TRUE(optivault.start(OPTIVAULT_PATH, {"--debug", "--datapath=" + dir}));
    EXPECT_EQ(optivault.waitExit(), 2) << optivault.output();
    EXPECT_NE(optivault.output().find("could not connect to vigilux service"), std::string::npos)
        << optivault.output();
}

}  // namespace
