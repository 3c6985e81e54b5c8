/*
 * Joins the configuration of one program with the state of its latest start. The pid and the ended
 * flag belong together: the pid is 0 before the first start, and the flag goes up once the child
 * is reaped.
 */
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarn {
namespace vigilux {

// One configured program of the run table.
class Process {
public:
    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }
    pid_t getPid() const { return m_pid; }
    void setPid(pid_t pid) {
        m_pid = pid;
        // A record can be started again, and the new child must not count as ended.
        m_ended = false;
    }
    const std::vector<std::string>& getParams() const { return m_params; }
    void setParams(const std::vector<std::string>& params) { m_params = params; }
    int32_t getPriority() const { return m_priority; }
    void setPriority(int32_t priority) { m_priority = priority; }
    const std::string& getPreExecute() const { return m_preExecute; }
    void setPreExecute(const std::string& command);
    const std::string& getPostExecute() const { return m_postExecute; }
    void setPostExecute(const std::string& command);
    // Stays true after the child ended, because markEnded keeps the pid; test hasEnded as well.
    bool isLaunched() const { return m_pid != 0; }
    // Reaped by the supervisor: its pid may belong to another process now.
    bool hasEnded() const { return m_ended; }
    void markEnded() { m_ended = true; }

private:
    std::string m_name;
    pid_t m_pid = 0;
    bool m_ended = false;
    std::vector<std::string> m_params;
    int32_t m_priority = 0;
    std::string m_preExecute;
    std::string m_postExecute;
};

}  // namespace vigilux
}  // namespace tarn
