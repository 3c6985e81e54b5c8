#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "supervisor/source/src/Process.h"
#include "supervisor/source/src/SingletonBase.h"
#include "supervisor/source/src/XmlSettings.h"

namespace tarn {
namespace vigilux {

using KillSequence = std::vector<std::pair<std::string, uint32_t>>;

// Run table and kill sequence: a main file plus one file per program, or one single file.
class ProcessSettings : public XmlSettings, public SingletonBase<ProcessSettings> {
public:
    static const std::string ConfigDir;
    static const std::string MainConfigFile;

    // Public so that tests can build their own; the program uses instance().
    ProcessSettings();

    std::vector<Process> getProcessSettingsTable(bool updateMode);
    KillSequence getProcessKillSequence(bool updateMode);

    const std::string& configDir() const { return m_configDir; }
    const std::string& configFile() const { return m_configFile; }

private:
    void splitConfigPath(const std::string& path);
    std::string getTagName(const std::string& tag) const;
    void loadAll(bool updateMode);
    void loadSingleProcessSettings(const std::string& directory, const std::string& fileName);
    void loadSingleProcessSettings(const std::string& programName);
    void addProcessWithSettings(const std::string& groupTag);

    bool m_tablesLoaded = false;
    bool m_singleFile = false;
    std::string m_configDir;
    std::string m_configFile;
    std::vector<Process> m_processes;
    KillSequence m_killSequence;
};

}  // namespace vigilux
}  // namespace tarn
