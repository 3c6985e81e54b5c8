/*
 * Checks SystemDiagnostics in-process: parsing of a meminfo file, ordering and formatting helpers,
 * the memory sum over process entries, and construction from XML settings. The helpers are static
 * and need no object; the last test alone builds one, handing over its process table in a
 * unique_ptr. The parser reads a file written under the test root, so the host's own memory
 * figures play no part.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "supervisor/source/src/SystemDiagnostics.h"
#include "supervisor/source/src/WatchdogException.h"
#include "supervisor/source/src/test/TestFiles.h"
#include "testing/TestRoot.h"

using namespace tarn::vigilux;

namespace {
class EmptyTable : public ProcessTable {
public:
    bool lookup(std::vector<ProcessEntry>& entries) override {
        entries.clear();
        return true;
    }
};

std::string settingsXml(const std::string& interval, const std::string& filtering) {
    return "<c><vigilux><system_diagnostics><log_interval_millis type=\"int\" value=\"" + interval +
           "\"/><process_log_filtering type=\"bool\" value=\"" + filtering +
           "\"/></system_diagnostics></vigilux></c>";
}
}  // namespace

TEST(SystemDiagnostics, ReadsMeminfoTags) {
    std::string path = testkit::root() + "/meminfo";
    // SwapCached follows Cached on purpose of the check below: matching "Cached:" anywhere in a
    // line could yield 9 instead of 40.
    vigiluxtest::writeFile(path,
                           "MemTotal:  1000 kB\nMemFree: 200 kB\nMemAvailable: 5 kB\nBuffers: 30 kB\n"
                           "Cached:      40 kB\nSwapCached: 9 kB\n");
    SystemDiagnostics::MemInfo info;
    SystemDiagnostics::readMeminfo(info, path.c_str());
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(1000u, info.total);
    EXPECT_EQ(200u, info.free);
    EXPECT_EQ(30u, info.buffers);
    EXPECT_EQ(40u, info.cached);
    SystemDiagnostics::MemInfo missing;
    SystemDiagnostics::readMeminfo(missing, (testkit::root() + "/none").c_str());
    EXPECT_FALSE(missing.valid);
    EXPECT_EQ(0u, missing.cached);
}

TEST(SystemDiagnostics, OrderNamesAndUnits) {
    ProcessEntry a{"a", 1, 5.0f, 100};
    ProcessEntry b{"b", 2, 5.0f, 200};
    ProcessEntry c{"c", 3, 7.0f, 0};
    EXPECT_TRUE(SystemDiagnostics::processorLoadCompare(c, a));
    EXPECT_TRUE(SystemDiagnostics::processorLoadCompare(b, a));
    // An entry must not precede itself, as the strict ordering of std::sort demands.
    EXPECT_FALSE(SystemDiagnostics::processorLoadCompare(a, a));
    EXPECT_STREQ("OTHR", SystemDiagnostics::getSchedulerName(0));
    EXPECT_STREQ("FIFO", SystemDiagnostics::getSchedulerName(1));
    EXPECT_STREQ("  RR", SystemDiagnostics::getSchedulerName(2));
    EXPECT_STREQ("----", SystemDiagnostics::getSchedulerName(-1));
    EXPECT_STREQ("  ??", SystemDiagnostics::getSchedulerName(7));
    // 2 pages of 4096 bytes are 8192 bytes, hence 8 kB.
    EXPECT_EQ(8u, SystemDiagnostics::toKilobytes(2, 4096));
}

// Above 4 GiB in all, and for one process, the sum does not wrap.
TEST(SystemDiagnostics, MemoryFiguresAboveFourGigabytes) {
    const uint64_t gib = 1024ull * 1024 * 1024;
    const std::vector<ProcessEntry> entries{
        {"a", 1, 0.0f, 3 * gib}, {"b", 2, 0.0f, 3 * gib}, {"c", 3, 0.0f, 5 * gib}};
    // The sum is 11 GiB, or 11534336 kB; a 32-bit byte count would wrap to 3 GiB.
    EXPECT_EQ(11 * gib / 1024, SystemDiagnostics::memoryKilobytes(entries));
}

TEST(SystemDiagnostics, SettingsAreCheckedAndWorkerRuns) {
    XmlSettings settings("");
    std::string bad = settingsXml("-1", "true");
    settings.loadFromBuffer(bad.data(), bad.size());
    // An interval of -1 is refused in the constructor, while 0 below is accepted.
    EXPECT_THROW(SystemDiagnostics(settings, std::make_unique<EmptyTable>()), WatchdogException);
    std::string good = settingsXml("0", "true");
    settings.loadFromBuffer(good.data(), good.size());
    SystemDiagnostics diagnostics(settings, std::make_unique<SystemProcessTable>());
    diagnostics.logSystemLoad();
    diagnostics.startLogging();
    // Repeated start and stop calls must be tolerated; the test passes if nothing throws or hangs.
    diagnostics.startLogging();
    diagnostics.stopLogging();
    diagnostics.stopLogging();
}
