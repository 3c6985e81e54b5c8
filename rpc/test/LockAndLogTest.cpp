// Lockable objects and the log module with its console, file and custom adapters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/recursive_mutex.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "quorlane/exceptions/RpcException.h"
#include "quorlane/locks/RpcMutexBasedLockable.h"
#include "quorlane/locks/RpcReadWriteLockable.h"
#include "quorlane/logging/RpcLogModule.h"
#include "util/SysPath.h"

using namespace quorlane;
using logging::ILogAdapter;
using logging::RpcLogLevel;
using logging::RpcLogModule;

namespace {

// True when f has not returned within 100 ms (it is then left to finish in the background).
bool blocks(std::thread& t, std::atomic<bool>& done) {
    // The wait is a fixed time, so true means only that the flag was still unset after 100 ms. The
    // caller then has to release the lock and join the thread, because the thread still uses the
    // caller's locals.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)t;
    return !done.load();
}

// Turns each call into one short string, so a single vector shows both which calls got through and
// in what order. The timestamp is left out because it differs from run to run.
class RecordingAdapter : public ILogAdapter {
public:
    void logString(const std::string&, const RpcLogLevel::type& level, const std::string& tag,
                   const std::string& message) override {
        lines.push_back(std::to_string(level) + "|" + tag + "|" + message);
        // The line is stored before the throw, so even a failing adapter shows that it was
        // reached.
        if (fail) {
            throw exceptions::RpcException(exceptions::RpcErrorCode::E_TRANSPORT_NOT_OPEN);
        }
    }
    void logBinary(const std::string&, const RpcLogLevel::type&, const std::string& tag,
                   const std::vector<uint8_t>& data) override {
        lines.push_back(tag + "|" + std::to_string(data.size()));
    }
    // A counter rather than a flag, so that disposing twice would show as 2.
    void dispose() override { ++disposed; }

    std::vector<std::string> lines;
    int disposed = 0;
    bool fail = false;
};

}  // namespace

TEST(Lockables, ReadWriteSharedThenExclusiveWaits) {
    locks::RpcReadWriteLockable lock;
    lock.enterSharedLock();
    // Taken by the thread that already holds the shared lock. If the two kinds excluded each
    // other, the test would hang here.
    lock.enterTempLock();  // shared and temporary held together
    std::atomic<bool> done{false};
    std::thread writer([&] {
        lock.enterExclusiveLock();
        done = true;
        lock.exitExclusiveLock();
    });
    // The writer has to outwait both holds. The second check, after the temporary lock is gone,
    // shows that the shared lock alone still keeps it out.
    EXPECT_TRUE(blocks(writer, done));
    lock.exitTempLock();
    EXPECT_TRUE(blocks(writer, done));
    lock.exitSharedLock();
    // Returns only after the writer has had its turn, so the last check on done does not depend on
    // timing.
    writer.join();
    EXPECT_TRUE(done);
}

TEST(Lockables, RecursiveLockableReentersAndExcludesOthers) {
    // Declared outside the inner block so that it outlives the lockable and can still be tried
    // after the block ends.
    boost::recursive_mutex outside;
    {
        locks::RpcMutexBasedLockable<boost::recursive_mutex> lock(&outside);
        lock.enterSharedLock();
        // The same thread enters a second time, which needs a recursive mutex. It is now held
        // twice, so the other thread gets in only after two exits.
        lock.enterExclusiveLock();
        std::atomic<bool> done{false};
        std::thread other([&] {
            lock.enterSharedLock();
            done = true;
            lock.exitSharedLock();
        });
        EXPECT_TRUE(blocks(other, done));
        lock.exitExclusiveLock();
        // One exit has brought the hold count from 2 to 1, so this thread still owns the mutex.
        EXPECT_TRUE(blocks(other, done));
        lock.exitSharedLock();
        other.join();
        EXPECT_TRUE(done);
    }
    // By now the lockable has been destroyed. A successful try_lock takes the mutex, so it must be
    // unlocked again before the mutex itself is destroyed.
    EXPECT_TRUE(outside.try_lock()) << "a mutex from outside stays alive";
    outside.unlock();
}

TEST(LogModule, LevelsAdaptersAndDisposal) {
    RpcLogModule module;
    auto a = std::make_shared<RecordingAdapter>();
    auto b = std::make_shared<RecordingAdapter>();
    // Adapter a throws on every line it gets, so the lines recorded by b show whether the module
    // carries on with the other adapters.
    a->fail = true;
    module.enableCustomLogging(a, "a");
    module.enableCustomLogging(b, "b");
    // Verbose lies below the level a new module starts with, so this line reaches no adapter. It
    // passes once minLogLevel is lowered further down.
    module.logString(RpcLogLevel::LOG_VERBOSE, "T", "dropped");
    module.logString(RpcLogLevel::LOG_INFO, "T", "m");
    EXPECT_THAT(b->lines, testing::ElementsAre("4|T|m")) << "an adapter's exception does not stop the line";
    module.minLogLevel = RpcLogLevel::LOG_VERBOSE;
    module.logString(RpcLogLevel::LOG_VERBOSE, "T", "v");
    module.logBinary(RpcLogLevel::LOG_ERROR, "B", {1, 2, 3});
    EXPECT_THAT(b->lines, testing::ElementsAre("4|T|m", "2|T|v", "B|3"));

    // The same pointer under the same key must not count as a replacement, or b would be disposed
    // while still in use. Only a different adapter under "b" disposes it.
    module.enableCustomLogging(b, "b");
    EXPECT_EQ(b->disposed, 0) << "same adapter again changes nothing";
    auto c = std::make_shared<RecordingAdapter>();
    module.enableCustomLogging(c, "b");
    EXPECT_EQ(b->disposed, 1);
    module.disableCustomLogging("absent");
    // Only a and c are left in the module by now. Adapter b was disposed when c took over its key
    // and is not touched again.
    module.disableAnyLogging();
    EXPECT_EQ(a->disposed, 1);
    EXPECT_EQ(c->disposed, 1);
    module.logString(RpcLogLevel::LOG_ERROR, "T", "after");
    EXPECT_TRUE(c->lines.empty());
}

TEST(LogModule, ConsoleLineFormatAndSingleAdapter) {
    RpcLogModule module;
    module.enableConsoleLogging();
    // The second call must not add another console adapter. Two of them would print the line twice
    // and the exact comparison below would fail.
    module.enableConsoleLogging();
    testing::internal::CaptureStdout();
    module.logString(RpcLogLevel::LOG_ERROR, "X", "Y");
    module.disableConsoleLogging();
    module.logString(RpcLogLevel::LOG_ERROR, "X", "gone");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR:X:Y\n");
    // Twelve characters is the length of a time such as 12:00:00.000.
    EXPECT_EQ(RpcLogModule::getTimestamp().size(), 12u);
}

TEST(LogModule, FileFormat) {
    // The path is the same on every run and the pattern has to match the whole file, so a repeated
    // run passes only if enabling starts the file anew.
    const std::string path = "/tmp/quorlane-log.xml";
    RpcLogModule module;
    module.enableFileLogging(path);
    module.logString(RpcLogLevel::LOG_INFO, "RpcTcpServer", "a\"b");
    module.logBinary(RpcLogLevel::LOG_WARNING, "<t>", {'f', 'o', 'o'});
    module.disableFileLogging(path);  // destroys the adapter: closing element

    std::ifstream in(util::sysPath(path));
    std::stringstream text;
    text << in.rdbuf();
    const std::string dt = "[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    // The text and the tag are escaped for XML, so a"b becomes a&quot;b and <t> becomes &lt;t&gt;.
    // Binary data goes out as Base64, where the bytes of foo give Zm9v.
    EXPECT_THAT(text.str(),
                testing::MatchesRegex(
                    "<logfile startTime=\"" + dt + "\">\n" + "<logmessage t=\"" + dt +
                    "\" cat=\"INFO\" tag=\"RpcTcpServer\">a&quot;b</logmessage>\n" + "<logbinary t=\"" + dt +
                    "\" cat=\"WARNING\" tag=\"&lt;t&gt;\">\nZm9v\n" + "</logbinary>\n</logfile>\n"));

    try {
        // The directory is missing, so the file cannot be opened, and the caller has to learn of
        // it through an exception.
        module.enableFileLogging("/no-such-dir/x.log");
        FAIL() << "expected 1124";
    } catch (const exceptions::RpcException& e) {
        EXPECT_EQ(e.errorCode, 1124);
    }
}

TEST(LogModule, RemoteAdapterIsMadeOutsideTheLockAndKeyedByUri) {
    RpcLogModule module;
    auto remote = std::make_shared<RecordingAdapter>();
    bool lockFree = false;
    module.enableAdapterCreatedOutsideLock(RpcLogModule::remoteLogKey("tcp://010.0.0.1:9/#4"), [&] {
        // Another thread can take the module's lock meanwhile.
        std::thread([&] { module.logString(RpcLogLevel::LOG_ERROR, "T", "x"); }).join();
        lockFree = true;
        return remote;
    });
    EXPECT_TRUE(lockFree);
    module.enableAdapterCreatedOutsideLock(RpcLogModule::remoteLogKey("tcp://10.0.0.1:9/#4"),
                                           []() -> std::shared_ptr<ILogAdapter> {
                                               ADD_FAILURE() << "key exists: nothing made";
                                               return nullptr;
                                           });
    // The factory's exception must stay inside the call, since nothing here catches it.
    module.enableAdapterCreatedOutsideLock("tcp://1.1.1.1:1/#1", []() -> std::shared_ptr<ILogAdapter> {
        throw exceptions::RpcException(exceptions::RpcErrorCode::E_BROKER_CANT_RESOLVE_TRANSPORT);
    });
    // The plain URI finds the adapter that was registered under the 010 spelling, so removal has
    // to normalize the address as well.
    module.disableRemoteLogging("tcp://10.0.0.1:9/#4");
    EXPECT_EQ(remote->disposed, 1);
}
