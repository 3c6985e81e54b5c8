/*
 * Keeps the optional shell commands of a run-table record and logs each one stored; an empty
 * string leaves the earlier value in place, so these setters cannot clear a command.
 */
#include "supervisor/source/src/Process.h"

#include "supervisor/source/src/VigiluxLog.h"

namespace tarn {
namespace vigilux {

void Process::setPreExecute(const std::string& command) {
    if (command.empty()) {
        return;
    }
    m_preExecute = command;
    vigiluxLogDebug(1, "process: %s, preExecute command: '%s'", m_name.c_str(), command.c_str());
}

void Process::setPostExecute(const std::string& command) {
    if (command.empty()) {
        return;
    }
    m_postExecute = command;
    vigiluxLogDebug(1, "process: %s, postExcute command: '%s'", m_name.c_str(), command.c_str());
}

}  // namespace vigilux
}  // namespace tarn
