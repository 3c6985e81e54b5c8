/*
 * Splits a URI string into scheme, host, port, path and fragment, and joins the parts back into a
 * server ID or a full URI. The constructor fills the fields from left to right and returns once
 * the text runs out, so later parts keep their empty or zero defaults. Network schemes get their
 * host normalised while parsing, so two spellings of one IP address give the same server ID.
 */
#include "quorlane/utility/RpcUri.h"

#include "quorlane/utility/RpcIPAddress.h"

namespace quorlane {
namespace utility {

namespace {

// The port as lexical_cast<uint16_t> reads it ("+" or "-" then decimal digits, "-" negating
// modulo 65536), but without its signed overflow on long digit runs; 0 when it is no port.
uint16_t parsePort(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) {
        return 0;
    }
    uint32_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        // Checked after each digit, so value is at most 65535 before the next step and value * 10
        // + 9 fits in uint32_t. Leading zeros pass in any number.
        if (value > 0xFFFF) {
            return 0;
        }
    }
    // "-80" gives 65536 - 80 = 65456; the mask turns the 65536 of "-0" into 0.
    return static_cast<uint16_t>(negative ? (0x10000 - value) & 0xFFFF : value);
}

bool isNetworkScheme(const std::string& scheme) {
    return scheme == "tcp" || scheme == "udp" || scheme == "ws";
}

}  // namespace

RpcUri::RpcUri(const std::string& text) {
    size_t sep = text.find("://");
    if (sep == std::string::npos) {
        scheme = text;
        return;
    }
    scheme = text.substr(0, sep);
    size_t p = sep + 3;
    if (isNetworkScheme(scheme)) {
        size_t slash = text.find('/', p);
        if (slash == std::string::npos && p >= text.size()) {
            return;
        }
        if (slash != p) {
            std::string authority =
                text.substr(p, slash == std::string::npos ? std::string::npos : slash - p);
            // The last colon splits off the port, which leaves the earlier colons of an IPv6 host
            // in place.
            size_t colon = authority.rfind(':');
            if (colon == std::string::npos) {
                host = authority;
            } else {
                host = authority.substr(0, colon);
                port = parsePort(authority.substr(colon + 1));
            }
            correctHostIPAddress();
        }
        if (slash == std::string::npos) {
            return;
        }
        p = slash + 1;
    }
    std::string rest = text.substr(p);
    // A file path keeps its '#', so a file URI gets no fragment.
    size_t hash = scheme == "file" ? std::string::npos : rest.find('#');
    if (hash == std::string::npos) {
        path = rest;
    } else {
        path = rest.substr(0, hash);
        fragment = rest.substr(hash + 1);
    }
}

void RpcUri::correctHostIPAddress() {
    if (!isNetworkScheme(scheme)) {
        return;
    }
    RpcIPAddress address(host);
    // A host name is no valid address and stays as written.
    if (address.isValid()) {
        host = address.toString();
    }
}

std::string RpcUri::createServerID() const {
    if (scheme == "inproc") {
        return "inproc://*/";
    }
    if (scheme == "file" || scheme == "mmf" || scheme == "unix") {
        return scheme + "://" + path;
    }
    std::string id = scheme + "://" + host;
    if (port != 0) {
        id += ":" + std::to_string(port);
    }
    return id + "/" + path;
}

std::string RpcUri::toString() const {
    if (scheme == "file") {
        return createServerID();
    }
    return createServerID() + "#" + fragment;
}

bool RpcUri::operator==(const RpcUri& other) const {
    return scheme == other.scheme && host == other.host && port == other.port && path == other.path &&
           fragment == other.fragment;
}

}  // namespace utility
}  // namespace quorlane
