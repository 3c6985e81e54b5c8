#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "supervisor/source/src/shps_process_info.h"

namespace tarn {
namespace vigilux {

struct ProcessEntry {
    std::string name;
    pid_t pid;
    float cpuLoad;
    uint64_t memBytes;
};

// A source of process tables with processor shares relative to its own previous lookup.
class ProcessTable {
public:
    virtual ~ProcessTable();
    // All processes; false when the table could not be read.
    virtual bool lookup(std::vector<ProcessEntry>& entries) = 0;
};

// The real table (procps) with a baseline of its own.
class SystemProcessTable : public ProcessTable {
public:
    SystemProcessTable();
    ~SystemProcessTable() override;
    SystemProcessTable(const SystemProcessTable&) = delete;
    SystemProcessTable& operator=(const SystemProcessTable&) = delete;
    bool lookup(std::vector<ProcessEntry>& entries) override;

private:
    ShpsBaseline* m_baseline;
};

// Running processes whose command name contains one of the names (no processor shares); with
// TARN_PROCESS_LOOKUP=session (a PC run without a process namespace) only those of the caller's
// session.
std::vector<ProcessEntry> findProcessesByName(const std::vector<std::string>& names);

}  // namespace vigilux
}  // namespace tarn
