#pragma once

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <fstream>

#include "quorlane/logging/ILogAdapter.h"

namespace quorlane {
namespace logging {

// Writes an XML-like log file: one logmessage or logbinary element per line.
class FileLogAdapter : public ILogAdapter {
public:
    // Truncates the file; E_BROKER_CANT_OPEN_LOG_FILE when it cannot be opened.
    explicit FileLogAdapter(const std::string& path);
    ~FileLogAdapter() override;

    void logString(const std::string& timestamp, const RpcLogLevel::type& level, const std::string& tag,
                   const std::string& message) override;
    void logBinary(const std::string& timestamp, const RpcLogLevel::type& level, const std::string& tag,
                   const std::vector<uint8_t>& data) override;
    void dispose() override {}

private:
    void writeElementStart(const char* element, int level, const std::string& tag);

    boost::mutex m_mutex;
    std::ofstream m_stream;
};

}  // namespace logging
}  // namespace quorlane
