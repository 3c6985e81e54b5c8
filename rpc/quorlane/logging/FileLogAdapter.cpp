/*
 * Writes log entries to a text file as elements inside one enclosing logfile element. The
 * constructor writes the opening tag and the destructor the closing one, so the file is complete
 * only after the adapter is destroyed; dispose() does not end it. Each entry is written whole
 * under m_mutex and then flushed, so entries from several threads do not mix.
 */
#include "quorlane/logging/FileLogAdapter.h"

#include <ctime>

#include "quorlane/exceptions/RpcException.h"
#include "quorlane/utility/RpcWebUtils.h"
#include "util/SysPath.h"

namespace quorlane {
namespace logging {

namespace {

std::string localDateTime() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[32];
    // A four-digit year gives 8 + 1 + 8 = 17 characters plus the terminator, within the 32 bytes.
    std::strftime(text, sizeof(text), "%Y%m%d %H:%M:%S", &parts);
    return text;
}

}  // namespace

FileLogAdapter::FileLogAdapter(const std::string& path)
    : m_stream(util::sysPath(path), std::ios::out | std::ios::trunc) {
    // Throwing from the constructor means the destructor does not run, so no closing tag is
    // attempted.
    if (!m_stream.is_open()) {
        throw exceptions::RpcException(exceptions::RpcErrorCode::E_BROKER_CANT_OPEN_LOG_FILE);
    }
    m_stream << "<logfile startTime=\"" << localDateTime() << "\">" << std::endl;
}

FileLogAdapter::~FileLogAdapter() {
    m_stream << "</logfile>" << std::endl;
}

// The caller must hold m_mutex. The time is taken here, with the date, and not from the timestamp
// passed to the log call.
void FileLogAdapter::writeElementStart(const char* element, int level, const std::string& tag) {
    m_stream << "<" << element << " t=\"" << localDateTime() << "\" cat=\"" << logLevelText(level)
             << "\" tag=\"" << utility::RpcWebUtils::htmlEncode(tag) << "\">";
}

void FileLogAdapter::logString(const std::string&, const RpcLogLevel::type& level, const std::string& tag,
                               const std::string& message) {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    writeElementStart("logmessage", level, tag);
    m_stream << utility::RpcWebUtils::htmlEncode(message) << "</logmessage>" << std::endl;
}

void FileLogAdapter::logBinary(const std::string&, const RpcLogLevel::type& level, const std::string& tag,
                               const std::vector<uint8_t>& data) {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    writeElementStart("logbinary", level, tag);
    // Base64 text holds no markup characters, so the bytes need no HTML encoding.
    m_stream << std::endl
             << utility::RpcWebUtils::base64_encode(data.data(), static_cast<unsigned int>(data.size()))
             << std::endl
             << "</logbinary>" << std::endl;
}

}  // namespace logging
}  // namespace quorlane
