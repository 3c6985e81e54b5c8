/*
 * Prints each text line to standard output and flushes it at once, without the timestamp, as in
 * "INFO:net:ready".
 */
#include "quorlane/logging/ConsoleLogAdapter.h"

#include <iostream>

namespace quorlane {
namespace logging {

void ConsoleLogAdapter::logString(const std::string&, const RpcLogLevel::type& level, const std::string& tag,
                                  const std::string& message) {
    std::cout << logLevelText(level) << ":" << tag << ":" << message << std::endl;
}

}  // namespace logging
}  // namespace quorlane
