// Command lines of one serial-port link: bytes are collected into lines ended by a carriage
// return, the command part of a line is looked up in a table, and the row's parse function turns
// the rest into the protocol's event. RDP and RHP derive their parsers from it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "hu/src/spp/SppIo.h"
#include "util/event/Event.h"

class ATParser {
public:
    using ParseFunction = std::shared_ptr<util::Event> (*)(const std::string& params);

    struct Command {
        std::string command;  // the exact command part, form marker included ("AT+CSCS=")
        ParseFunction parse;
        bool secret;  // the parameters carry a PIN, PUK or passkey and are never logged
    };

    // A longer line gives one error event and is dropped up to its carriage return.
    static constexpr std::size_t kMaxLineLength = 8192;

    ATParser(std::vector<Command> table, SppIo& link, std::string initialLine, std::string name);
    virtual ~ATParser() = default;
    ATParser(const ATParser&) = delete;
    ATParser& operator=(const ATParser&) = delete;

    // Reads from the link up to the next line that gives an event and returns that event; null
    // once the link holds no complete line. Lines of 0 or 1 characters give none.
    std::shared_ptr<util::Event> processCommand();
    // Forgets an unfinished line (a new peer, or the old one gone).
    void clearLine();
    std::shared_ptr<util::Event> decodeAtCmd(const std::string& line);
    static std::vector<std::string> parseCmd(const std::string& text);
    virtual std::shared_ptr<util::Event> getErrEvent() = 0;

private:
    // The line as logged: the parameters of a secret command are hidden.
    std::string loggable(const std::string& line) const;

    SppIo& m_link;
    std::vector<Command> m_table;
    std::string m_line;
    std::string m_name;
    bool m_discarding = false;
};
