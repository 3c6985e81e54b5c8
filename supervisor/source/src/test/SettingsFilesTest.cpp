/*
 * Checks which XML files the settings classes choose from the command-line values, how those files
 * become a process table and a kill sequence, and which messages a faulty configuration raises.
 * Small helpers build the XML as plain strings, and a test writes that text to the path it puts
 * into the static WatchdogSettings members. The tests set those members before constructing the
 * ProcessSettings that is to follow them. The members are shared by the whole test binary, so the
 * fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "supervisor/source/src/ProcessSettings.h"
#include "supervisor/source/src/WatchdogException.h"
#include "supervisor/source/src/WatchdogSettings.h"
#include "supervisor/source/src/test/TestFiles.h"

using namespace tarn::vigilux;
using vigiluxtest::writeSystemFile;

namespace {

// The index attributes count up from 0 in the order of the vector, so {"lumidor", "kelvane"} gives
// index 0 for lumidor and 1 for kelvane. Values go in unescaped: a quote or an angle bracket in
// one would break the XML.
std::string table(const std::string& name, const std::vector<std::string>& values) {
    std::string text = "<" + name + " type=\"table\" tableElementType=\"string\">";
    for (size_t i = 0; i < values.size(); ++i) {
        text += "<element index=\"" + std::to_string(i) + "\" value=\"" + values[i] + "\"/>";
    }
    return text + "</" + name + ">";
}

// The rows come ready-made from the caller, but the column count is fixed at 2. LoadErrors
// searches for this exact size text to alter it, so a change of spelling here must be made there
// too.
std::string killTable(const std::string& name, const std::string& rows) {
    return "<" + name + " type=\"table\" tableElementType=\"string_table\" size=\"2\">" + rows + "</" + name +
           ">";
}

// Both modes are filled with different contents, so a test can tell which one was read: normal
// mode runs two programs, update mode only kelvane. The default time-outs, 100 and 5000, lie
// exactly on the two limits and must be accepted.
std::string sequences(
    const std::string& normalKill = "<element index=\"0\" value_1=\"lumidor\" value_2=\"100\"/>",
    const std::string& minTimeout = "100") {
    return "<run_sequence>" + table("normal_mode", {"lumidor", "kelvane"}) +
           table("update_mode", {"kelvane"}) + "</run_sequence><kill_sequence>" +
           killTable("normal_mode", normalKill) +
           killTable("update_mode", "<element index=\"0\" value_1=\"kelvane\" value_2=\"5000\"/>") +
           "<min_timeout_millis type=\"int\" value=\"" + minTimeout +
           "\"/><max_timeout_millis type=\"int\" value=\"5000\"/></kill_sequence>";
}

// The second parameter holds a space to show that it is read back as one parameter and not split.
std::string program(const std::string& name, const std::string& tag = "programm") {
    return "<" + tag + "><name type=\"string\" value=\"" + name + "\"/>" +
           table("input_params", {"-a", "b c"}) +
           "<priority type=\"int\" value=\"3\"/><pre_execute type=\"string\" value=\"\"/>"
           "<post_execute type=\"string\" value=\"echo done\"/></" +
           tag + ">";
}

class SettingsFiles : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        WatchdogSettings::CmdLineArgConfigFile.clear();
        WatchdogSettings::CmdLineArgConfigFileSingle.clear();
        WatchdogSettings::UpdateMode = false;
    }
};

// An empty result means that the load succeeded. Searching it for an expected message finds
// nothing, so a missing error fails the test.
std::string loadError(ProcessSettings& settings) {
    try {
        settings.getProcessSettingsTable(false);
    } catch (const WatchdogException& exception) {
        return exception.what();
    }
    return "";
}

}  // namespace

TEST_F(SettingsFiles, FileChoiceByCommandLine) {
    EXPECT_EQ("config/vigilux/vigilux_config.xml", WatchdogSettings().getSettingsFilePath());
    ProcessSettings byDefault;
    EXPECT_EQ("config/vigilux", byDefault.configDir());
    EXPECT_EQ("main.xml", byDefault.configFile());

    WatchdogSettings::CmdLineArgConfigFile = "/etc/x/sup.xml";
    EXPECT_EQ("/etc/x/sup.xml", WatchdogSettings().getSettingsFilePath());
    ProcessSettings byConfig;
    EXPECT_EQ("/etc/x", byConfig.configDir());
    EXPECT_EQ("main.xml", byConfig.configFile());

    // Without a slash in the path there is no directory part to take, so the current directory is
    // expected.
    WatchdogSettings::CmdLineArgConfigFile = "sup.xml";
    ProcessSettings bare;
    EXPECT_EQ(".", bare.configDir());
    EXPECT_EQ("main.xml", bare.configFile());

    // The other member still holds "sup.xml" here, which shows that the single file takes
    // precedence when both are set.
    WatchdogSettings::CmdLineArgConfigFileSingle = "/etc/y/all.xml";
    EXPECT_EQ("/etc/y/all.xml", WatchdogSettings().getSettingsFilePath());
    ProcessSettings single;
    EXPECT_EQ("/etc/y", single.configDir());
    EXPECT_EQ("all.xml", single.configFile());
}

TEST_F(SettingsFiles, SeparateFilesGiveRunTableAndKillSequence) {
    writeSystemFile("/etc/x/main.xml", "<main>" + sequences() + "</main>");
    // The file's own name wins over the run-sequence entry.
    writeSystemFile("/etc/x/lumidor.xml", "<p>" + program("lumidor2") + "</p>");
    writeSystemFile("/etc/x/kelvane.xml", "<p>" + program("kelvane") + "</p>");
    WatchdogSettings::CmdLineArgConfigFile = "/etc/x/sup.xml";
    ProcessSettings settings;
    KillSequence kill = settings.getProcessKillSequence(false);
    ASSERT_EQ(1u, kill.size());
    EXPECT_EQ("lumidor", kill[0].first);
    EXPECT_EQ(100u, kill[0].second);
    // Loaded once: the later argument does not matter.
    std::vector<Process> processes = settings.getProcessSettingsTable(true);
    ASSERT_EQ(2u, processes.size());
    EXPECT_EQ("lumidor2", processes[0].getName());
    EXPECT_EQ((std::vector<std::string>{"-a", "b c"}), processes[0].getParams());
    EXPECT_EQ(3, processes[0].getPriority());
    EXPECT_EQ("", processes[0].getPreExecute());
    EXPECT_EQ("echo done", processes[0].getPostExecute());
    EXPECT_EQ("kelvane", processes[1].getName());
}

TEST_F(SettingsFiles, SingleFileFindsGroupsByNameInAnyOrder) {
    // The program groups stand in the reverse of the normal run order, so a lookup by position
    // would pick the wrong one.
    writeSystemFile("/etc/y/all.xml", "<vigilux_config><programm_config>" + sequences() + program("kelvane") +
                                          program("lumidor") + "</programm_config></vigilux_config>");
    WatchdogSettings::CmdLineArgConfigFileSingle = "/etc/y/all.xml";
    WatchdogSettings::UpdateMode = true;
    ProcessSettings settings;
    std::vector<Process> processes = settings.getProcessSettingsTable(WatchdogSettings::UpdateMode);
    ASSERT_EQ(1u, processes.size());
    EXPECT_EQ("kelvane", processes[0].getName());
    // 5000 comes from the update-mode kill table; the normal-mode one would give 100.
    EXPECT_EQ(5000u, settings.getProcessKillSequence(true)[0].second);
}

// The first two time-outs miss the range by one on either side. The third case uses 100 and 5000,
// both allowed, so that the missing kelvane group is what gets reported. In the last, -1 equals
// its own minimum, so only the check of the minimum itself can reject it.
TEST_F(SettingsFiles, LoadErrors) {
    WatchdogSettings::CmdLineArgConfigFileSingle = "/etc/z/all.xml";
    struct Case {
        std::string killRows;
        std::string programs;
        std::string message;
        std::string minTimeout = "100";
    } cases[] = {
        {"<element index=\"0\" value_1=\"a\" value_2=\"1\"/>", program("lumidor") + program("kelvane"),
         "In tag <kill_sequence> timeoutMillis=1 out of range [100;5000]"},
        {"<element index=\"0\" value_1=\"a\" value_2=\"5001\"/>", program("lumidor") + program("kelvane"),
         "In tag <kill_sequence> timeoutMillis=5001 out of range [100;5000]"},
        {"<element index=\"0\" value_1=\"a\" value_2=\"100\"/><element index=\"1\" value_1=\"b\" "
         "value_2=\"5000\"/>",
         program("lumidor"),
         "Program group index not found for program: kelvane, please check the vigilux .xml config"},
        {"<element index=\"0\" value_1=\"a\" value_2=\"-1\"/>", program("lumidor") + program("kelvane"),
         "In tag <kill_sequence> min_timeout_millis=-1 is below 0", "-1"},
    };
    for (const Case& c : cases) {
        writeSystemFile("/etc/z/all.xml", "<vigilux_config><programm_config>" +
                                              sequences(c.killRows, c.minTimeout) + c.programs +
                                              "</programm_config></vigilux_config>");
        // A new object for each case, because one that has loaded keeps its result.
        ProcessSettings settings;
        EXPECT_NE(std::string::npos, loadError(settings).find(c.message)) << loadError(settings);
    }
    std::string threeColumns = sequences();
    // The lengths 9 and 13 are those of the searched texts. Only the first match changes, which is
    // the normal-mode kill table; the update-mode one keeps two columns.
    threeColumns.replace(threeColumns.find("size=\"2\">"), 9, "size=\"3\">");
    threeColumns.replace(threeColumns.find("value_2=\"100\""), 13, "value_2=\"100\" value_3=\"x\"");
    writeSystemFile("/etc/z/all.xml", "<vigilux_config><programm_config>" + threeColumns +
                                          "</programm_config></vigilux_config>");
    ProcessSettings settings;
    EXPECT_NE(
        std::string::npos,
        loadError(settings).find("Incorrect string element count: 3 for tag <kill_sequence>, expected: 2"))
        << loadError(settings);
}
