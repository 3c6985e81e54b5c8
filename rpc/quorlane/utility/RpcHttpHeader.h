#pragma once

#include <map>
#include <string>

namespace quorlane {
namespace utility {

// Header text of an HTTP request or response: a first line of three fields and header lines
// up to the blank line. Never fails: what does not have the expected shape stays empty.
class RpcHttpRequest {
public:
    explicit RpcHttpRequest(const std::string& text);
    ~RpcHttpRequest();

    std::string method;
    std::string path;
    std::string version;
    // Lower-case name -> value (a repeated name keeps the later value).
    std::map<std::string, std::string> headers;
};

class RpcHttpResponse {
public:
    explicit RpcHttpResponse(const std::string& text);
    ~RpcHttpResponse();

    std::string version;
    std::string statusCode;
    std::string reason;
    std::map<std::string, std::string> headers;
};

// The one parser behind both: fields one to three of the first line, then the headers.
void parseHttpHeader(const std::string& text, std::string& first, std::string& second, std::string& third,
                     std::map<std::string, std::string>& headers);

}  // namespace utility
}  // namespace quorlane
