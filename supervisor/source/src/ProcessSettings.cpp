/*
 * Loads the run table and the kill sequence from XML, either from a main file with one further
 * file per program or from a single file with numbered program groups. The constructor only
 * settles the paths; the first getter call reads both tables, and later calls return copies of
 * them. One settings file is current at a time, so the order of reads in loadAll matters.
 */
#include "supervisor/source/src/ProcessSettings.h"

#include <cstdlib>

#include "supervisor/source/src/WatchdogException.h"
#include "supervisor/source/src/WatchdogSettings.h"

namespace tarn {
namespace vigilux {

const std::string ProcessSettings::ConfigDir = "config/vigilux";
const std::string ProcessSettings::MainConfigFile = "main.xml";

// The single-file argument wins over the other one. From CmdLineArgConfigFile only the directory
// is used: "cfg/x.xml" leads to "cfg" and "main.xml".
ProcessSettings::ProcessSettings() : XmlSettings("") {
    if (!WatchdogSettings::CmdLineArgConfigFileSingle.empty()) {
        splitConfigPath(WatchdogSettings::CmdLineArgConfigFileSingle);
        m_singleFile = true;
        return;
    }
    if (!WatchdogSettings::CmdLineArgConfigFile.empty()) {
        splitConfigPath(WatchdogSettings::CmdLineArgConfigFile);
    } else {
        m_configDir = ConfigDir;
    }
    m_configFile = MainConfigFile;
    m_singleFile = false;
}

// Splits at the last slash: "a/b.xml" gives "a" and "b.xml", a bare "b.xml" gets the directory
// ".", and "/b.xml" gives an empty directory, which loadAll joins back to "/b.xml".
void ProcessSettings::splitConfigPath(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        m_configDir = ".";
        m_configFile = path;
    } else {
        m_configDir = path.substr(0, slash);
        m_configFile = path.substr(slash + 1);
    }
}

// In a single file the main settings sit one level deeper, below the program configuration tag.
std::string ProcessSettings::getTagName(const std::string& tag) const {
    return m_singleFile ? XmlTagProgrammConfig + "." + tag : tag;
}

std::vector<Process> ProcessSettings::getProcessSettingsTable(bool updateMode) {
    // The mode of the first call, through either getter, decides what is loaded; later calls
    // ignore theirs. If loadAll throws, the flag stays false and the next call tries again.
    if (!m_tablesLoaded) {
        loadAll(updateMode);
        m_tablesLoaded = true;
    }
    return m_processes;
}

KillSequence ProcessSettings::getProcessKillSequence(bool updateMode) {
    if (!m_tablesLoaded) {
        loadAll(updateMode);
        m_tablesLoaded = true;
    }
    return m_killSequence;
}

void ProcessSettings::loadAll(bool updateMode) {
    // Removes what a load that threw halfway may have left, so a retry does not add rows twice.
    m_processes.clear();
    m_killSequence.clear();
    setSettingsFilePath(m_configDir + "/" + m_configFile);
    const char* mode = updateMode ? "update_mode" : "normal_mode";
    // boost::get throws when the value has another type than the one asked for. All reads from the
    // main file come before the program loop, which may switch to other files.
    StringVector runSequence =
        boost::get<StringVector>(getValue(getTagName(std::string("run_sequence.") + mode)));
    StringTable killTable =
        boost::get<StringTable>(getValue(getTagName(std::string("kill_sequence.") + mode)));
    int minTimeout = boost::get<int>(getValue(getTagName("kill_sequence.min_timeout_millis")));
    int maxTimeout = boost::get<int>(getValue(getTagName("kill_sequence.max_timeout_millis")));
    // A negative time-out would pass the range check and wrap to about 49 days.
    if (minTimeout < 0) {
        throw WatchdogException(
            "In tag <kill_sequence> min_timeout_millis=" + std::to_string(minTimeout) + " is below 0",
            "loadAll", LoadSettingsError);
    }
    for (const auto& row : killTable) {
        if (row.size() != 2) {
            throw WatchdogException("Incorrect string element count: " + std::to_string(row.size()) +
                                        " for tag <kill_sequence>, expected: " + std::to_string(2),
                                    "loadAll", LoadSettingsError);
        }
        long timeout = std::strtol(row[1].c_str(), nullptr, 10);
        // Both limits are allowed: with 100 and 5000, a row of 100 or 5000 passes while 99 and
        // 5001 throw. As the minimum is not negative, the cast to unsigned below keeps the value.
        if (timeout > maxTimeout || timeout < minTimeout) {
            throw WatchdogException("In tag <kill_sequence> timeoutMillis=" + std::to_string(timeout) +
                                        " out of range [" + std::to_string(minTimeout) + ";" +
                                        std::to_string(maxTimeout) + "]",
                                    "loadAll", LoadSettingsError);
        }
        m_killSequence.emplace_back(row[0], static_cast<uint32_t>(timeout));
    }
    // The order of this list becomes the order of the run table and so the start order.
    for (const auto& name : runSequence) {
        if (m_singleFile) {
            loadSingleProcessSettings(name);
        } else {
            loadSingleProcessSettings(m_configDir, name + ".xml");
        }
    }
}

void ProcessSettings::loadSingleProcessSettings(const std::string& directory, const std::string& fileName) {
    setSettingsFilePath(directory + "/" + fileName);
    addProcessWithSettings(XmlTagProgramm);
}

void ProcessSettings::loadSingleProcessSettings(const std::string& programName) {
    // Groups are numbered from 0 without a separator, and the first one with the wanted name is
    // taken. A name from the run sequence without a group makes the whole load fail.
    for (int i = 0; i < getProgramGroupCount(); ++i) {
        std::string group = getTagName(XmlTagProgramm) + std::to_string(i);
        if (boost::get<std::string>(getValue(group + ".name")) == programName) {
            addProcessWithSettings(group);
            return;
        }
    }
    throw WatchdogException("Program group index not found for program: " + programName +
                                ", please check the vigilux .xml config",
                            "loadSingleProcessSettings", LoadSettingsError);
}

void ProcessSettings::addProcessWithSettings(const std::string& groupTag) {
    Process process;
    process.setName(boost::get<std::string>(getValue(groupTag + ".name")));
    process.setParams(boost::get<StringVector>(getValue(groupTag + ".input_params")));
    process.setPriority(boost::get<int>(getValue(groupTag + ".priority")));
    // An empty command is ignored by the setter, so the record simply has none.
    process.setPreExecute(boost::get<std::string>(getValue(groupTag + ".pre_execute")));
    process.setPostExecute(boost::get<std::string>(getValue(groupTag + ".post_execute")));
    m_processes.push_back(process);
}

}  // namespace vigilux
}  // namespace tarn
