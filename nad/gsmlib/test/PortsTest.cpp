// Port choice, module control lines, lists, the log handle and the library's own files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "debug/OSW_debugTest.h"
#include "nad/gsmlib/common/list.h"
#include "nad/gsmlib/common/serial_interface.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "nad/gsmlib/platform/os_wrapp.h"
#include "testing/DaemonProcess.h"
#include "testing/TestRoot.h"

namespace {

// Exercises the library's ports, modem control lines, lists, logging, routing marker and system
// wrappers without hardware. Plain files or FIFOs under the test root stand in for device nodes,
// and each test creates the ones it needs before calling the library. Where a call might wait on a
// FIFO, it runs in a child process with a time limit, and the parent judges it by exit code and
// printed output.
TEST(PortsTest, KindFollowsTheName) {
    struct Case {
        const char* name;
        void* (*open)(const char*, int);
    } cases[] = {
        {"/dev/ttyACM0", OpenPort}, {"stdin", OpenPort}, {"COM3", OpenPort},
        {"Mux3", openMux},          {"ClIf", open_cl},   {"/tmp/PhoneService_SapDataServer", OpenSocket},
    };
    for (const auto& c : cases) {
        port* p = gsm_CreateInterface(c.name);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(p->open, c.open) << c.name;
        EXPECT_STREQ(p->sdesc, c.name);
        // Creating a port only picks its functions; nothing is opened until open is called.
        EXPECT_EQ(p->handle, nullptr);
        gsm_DestroyInterface(p);
    }
    // A path that matches no known kind gives no port at all.
    EXPECT_EQ(gsm_CreateInterface("/var/run/other"), nullptr);
}

TEST(PortsTest, ControlLinesLiveUnderTheRoot) {
    char c = 'x';
    // With no sim-detect file the simulated state answers: the result is 100 and the state starts
    // as '0'.
    EXPECT_EQ(GetLocalHWSimState(&c), 100);
    EXPECT_EQ(c, '0');
    gsm_SetSimulState(1);
    GetLocalHWSimState(&c);
    EXPECT_EQ(c, '1');
    // Set back to 0 so that the '1' read next can only come from the file.
    gsm_SetSimulState(0);
    std::ofstream(testkit::prepare("/dev/tarn/modem/sim-detect")) << "1";
    EXPECT_GE(GetLocalHWSimState(&c), 0);
    EXPECT_EQ(c, '1');
    std::ofstream(testkit::prepare("/dev/tarn/modem/sim-present")) << "0";
    EXPECT_GE(ForwardLocalHWSimState('1'), 0);
    std::ifstream present(testkit::prepare("/dev/tarn/modem/sim-present"));
    EXPECT_EQ(present.get(), '1');
    // No reset line has been made in this test, so the reset must report failure.
    EXPECT_LT(ResetModem(), 0);
    std::ofstream(testkit::prepare("/dev/tarn/modem/pwron")) << "x";
    EXPECT_EQ(gsm_SwitchPower(0), 0);
    std::ifstream pwron(testkit::prepare("/dev/tarn/modem/pwron"));
    // Switching power off returns 0 but leaves the line untouched; only switching on writes '1',
    // as checked below.
    EXPECT_EQ(pwron.get(), 'x');
    EXPECT_EQ(gsm_SwitchPower(1), 0);
    std::ifstream pwron2(testkit::prepare("/dev/tarn/modem/pwron"));
    EXPECT_EQ(pwron2.get(), '1');
}

// A FIFO in each control line's place, nobody at its other end: each operation fails at once, as
// for a line that cannot be opened, and says so once however often it is tried.
TEST(PortsTest, ControlLinesFailAtOnceOnAFifoAndSayItOnce) {
    // The second word is the step expected to fail. A FIFO with no writer can be opened for
    // reading without waiting, so those lines fail at the read; a non-blocking open for writing
    // fails at once when nobody reads.
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"/dev/tarn/modem/sim-detect", "read"},
        {"/dev/tarn/modem/sim-present", "open"},
        {"/sys/bus/usb/devices/1-1/idProduct", "read"},
        {"/dev/tarn/modem/reset", "open"},
        {"/dev/tarn/modem/pwron", "open"}};
    for (const auto& line : lines) {
        const std::string path = testkit::prepare(line.first);
        ::unlink(path.c_str());
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    }
    // In a process of its own: an open that waits fails the test instead of hanging it.
    testkit::DaemonProcess child;
    ASSERT_TRUE(child.startFunction([] {
        oswtest::LogCapture log;
        // Three rounds give a repeated message the chance to show up in the count.
        for (int round = 0; round < 3; ++round) {
            char c = 'x';
            char id[5] = "xxxx";
            // The reading calls still return a non-negative result, with '0' or an empty id as the
            // value, while the writing calls return a negative one.
            if (GetLocalHWSimState(&c) < 0 || c != '0' || ForwardLocalHWSimState('1') >= 0 ||
                GetProductId(id) < 0 || id[0] != '\0' || ResetModem() >= 0 || PowerModemOn() >= 0) {
                return 1;
            }
        }
        // The parent counts the messages in the child's output, so they must be printed and
        // flushed before the child ends.
        log.print();
        std::fflush(stdout);
        return 0;
    }));
    EXPECT_EQ(child.waitExit(std::chrono::seconds(10)), 0) << child.output();
    const std::string output = child.output();
    for (const auto& line : lines) {
        const std::string failed = line.first + ": " + line.second + " failed";
        std::size_t count = 0;
        for (std::size_t at = output.find(failed); at != std::string::npos;
             at = output.find(failed, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 1u) << failed << "\n" << output;
        ::unlink(testkit::prepare(line.first).c_str());
    }
}

// The links must stay the first member: the test casts a ListEntry pointer straight to a Node.
struct Node {
    ListEntry links;
    int value;
};

TEST(ListTest, InsertRemoveMove) {
    ListEntry a;
    ListEntry b;
    InitializeListHead(&a);
    InitializeListHead(&b);
    Node n[3] = {{{nullptr, nullptr}, 0}, {{nullptr, nullptr}, 1}, {{nullptr, nullptr}, 2}};
    // Node 1 goes in first, 0 before it and 2 after it, so the order is 0, 1, 2.
    _InsertTailList(&a, &n[1].links);
    _InsertHeadList(&a, &n[0].links);
    _AddTailList(&a, &n[2].links);
    EXPECT_TRUE(IsListCircular(&a));
    EXPECT_TRUE(IsNodeOnList(&a, &n[2].links));
    // The target comes first. Moving the empty b onto a leaves the three nodes where they are; the
    // second call then takes them all to b and empties a.
    MoveList(&a, &b);
    EXPECT_TRUE(IsListCircular(&a));
    MoveList(&b, &a);
    EXPECT_TRUE(IsListEmpty(&a));
    EXPECT_EQ(reinterpret_cast<Node*>(_RemoveHeadList(&b))->value, 0);
    RemoveEntryList(&n[2].links);
    // Removal clears the node's own link, and node 1 is the only one left on b.
    EXPECT_EQ(n[2].links.Flink, nullptr);
    EXPECT_EQ(reinterpret_cast<Node*>(b.Flink)->value, 1);
    // This head points at node 1, but that node's links still lead to b, so the ring does not
    // close.
    ListEntry broken = {&n[1].links, &n[1].links};
    EXPECT_FALSE(IsListCircular(&broken));
}

std::vector<std::string> g_texts;
void hook(const char* text) {
    g_texts.emplace_back(text);
}

TEST(LogTest, HandleBuildsPrefixCutsLineEndsAndWritesTheCellFile) {
    // Follows one handle from setup through each kind of message, with both hooks collecting into
    // g_texts in call order.
    gsm_log_t h;
    std::string path = testkit::prepare("/var/log/cells.csv");
    ASSERT_EQ(gsm_extinit_logs(&h, GSM_LOG_LEV1 | GSM_LOG_CELLID, 0xFFFF, "gsm", path.c_str(), 0), &h);
    EXPECT_EQ(gsm_extinit_logs(nullptr, 0, 0, "gsm", "", 0), nullptr);
    extset_debug_hook(&h, hook);
    extset_error_hook(&h, hook);
    g_texts.clear();
    extprint_debug(&h, GSM_LOG_LEV1, "%s", "OK\r\n");
    extprint_error(&h, GSM_LOG_LEV1, "bad %d", 5);
    extprint_critic(&h, GSM_LOG_LEV1, "crit");
    // Cell lines reach the hook without the prefix and are also the only ones written to the file.
    extprint_debug(&h, GSM_LOG_CELLID, "%s", "262,01,1234");
    // A null handle drops the message, which is why four texts are expected from five calls.
    extprint_debug(nullptr, GSM_LOG_LEV1, "nothing");
    ASSERT_EQ(g_texts.size(), 4u);
    EXPECT_EQ(g_texts[0], "gsm D: OK\r\n");
    EXPECT_EQ(g_texts[1], "gsm E: bad 5");
    EXPECT_EQ(g_texts[2], "gsm C: crit");
    EXPECT_EQ(g_texts[3], "262,01,1234");
    std::ifstream file(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The line end is added for the file only. The handle still has the file open here, so the
    // line must already have left its buffer.
    EXPECT_EQ(content, "262,01,1234\r\n");
    std::string longText(1000, 'x');
    extprint_debug(&h, GSM_LOG_LEV1, "%s", longText.c_str());
    // The prefix counts towards the limit, and one place is kept for the terminator.
    EXPECT_EQ(g_texts.back().size(), static_cast<std::size_t>(GSM_LOG_TEXT_SIZE - 1));
    // The test closes the file itself, as the handle is not used again.
    fclose(h.file);
}

// Looks at the entry itself without following a link or opening it, so a FIFO cannot make it wait.
// A result of 0 means nothing is there.
mode_t typeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// In a folder of its own below the test's root, for the life of the object.
class InFolder {
public:
    explicit InFolder(const std::string& name) {
        // The process id keeps runs apart. The library uses paths relative to the current folder,
        // so changing into this one decides where its files land.
        const std::string dir = testkit::root() + "/" + name + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        EXPECT_EQ(chdir(dir.c_str()), 0);
        // The routing marker lies in data, so that folder must exist before the marker can be
        // made.
        mkdir("data", 0700);
    }
    ~InFolder() { EXPECT_EQ(chdir(testkit::root().c_str()), 0); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;
};

// The routing marker is made where nothing stands and removed again; a FIFO in its place counts
// as the marker and is never opened, and one in the cell log's place is neither waited on nor
// written.
TEST(FilesTest, RoutingMarkerAndCellLogNeverWaitOnAFifo) {
    InFolder folder("routing");
    const std::string marker = "./data/routingDisabled.dat";
    // No marker means routing is enabled; the code ending in 1 creates the marker and the one
    // ending in 0 removes it.
    EXPECT_EQ(gsm_IsRoutingEnabled(), 1);
    EXPECT_EQ(gsm_CheckExtHashCodes("###6048260482*1**"), 1);
    EXPECT_EQ(typeOf(marker), static_cast<mode_t>(S_IFREG));
    EXPECT_EQ(gsm_IsRoutingEnabled(), 0);
    EXPECT_EQ(gsm_CheckExtHashCodes("###6048260482*0**"), 1);
    EXPECT_EQ(typeOf(marker), 0u);

    ASSERT_EQ(mkfifo(marker.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo("cells.csv", 0600), 0);
    // In a process of its own: an open that waits fails the test instead of hanging it.
    testkit::DaemonProcess child;
    ASSERT_TRUE(child.startFunction([] {
        if (gsm_CheckExtHashCodes("###6048260482*1**") != 1 || gsm_IsRoutingEnabled() != 0) {
            return 1;
        }
        // With no reader at its other end, and with one.
        gsm_log_t h;
        gsm_extinit_logs(&h, GSM_LOG_CELLID, 0xFFFF, "gsm", "cells.csv", 0);
        // With a reader present even a non-blocking open for writing would succeed, so the second
        // handle stays without a file only if the library looks at the file type. The first handle
        // covers the case with no reader.
        const int reader = ::open("cells.csv", O_RDONLY | O_NONBLOCK);
        gsm_log_t read;
        gsm_extinit_logs(&read, GSM_LOG_CELLID, 0xFFFF, "gsm", "cells.csv", 0);
        // Exit code 2 tells a cell log failure from a routing failure, which returns 1.
        return h.file == nullptr && reader >= 0 && read.file == nullptr ? 0 : 2;
    }));
    EXPECT_EQ(child.waitExit(std::chrono::seconds(10)), 0) << child.output();
    // Both are still FIFOs, so neither was replaced by a regular file.
    EXPECT_EQ(typeOf(marker), static_cast<mode_t>(S_IFIFO));
    EXPECT_EQ(typeOf("cells.csv"), static_cast<mode_t>(S_IFIFO));
}

TEST(OsTest, RecursiveMutexAndDate) {
    os_mutex_t* m = osMutexCreate(1);
    osMutexLock(m);
    // The second lock by the same thread would hang on a plain mutex; each lock needs its own
    // unlock.
    osMutexLock(m);
    osMutexUnLock(m);
    osMutexUnLock(m);
    osMutexDestroy(m);
    char date[32];
    osw_GetFullDate(date, sizeof(date));
    // Eight characters, an underscore at index 8 and six more make 15.
    EXPECT_EQ(std::string(date).size(), 15u);
    EXPECT_EQ(date[8], '_');
}

}  // namespace
