/*
 * Turns the byte stream of one serial link into protocol events. processCommand collects bytes in
 * m_line until a carriage return, then hands the line to decodeAtCmd, which cuts it behind the
 * form marker, finds the table row with exactly that command part and passes the rest to the row's
 * parse function. Unknown and overlong lines give the derived class's error event instead. The
 * unfinished line and the discard flag are members, so a line may arrive over several calls;
 * clearLine resets both.
 */
#include "hu/src/ATParser.h"

#include <cctype>
#include <cstdint>

#include "debug/OSW_debug.h"

namespace {

constexpr char kCr = '\r';

// End of the command part: behind the first "=?", else "?", else "=", else the whole line.
std::size_t commandEnd(const std::string& line) {
    // The two-character marker is tried first, since a search for '?' or '=' alone would cut
    // inside or behind it wrongly: "AT+CSCS=?" has it at 7 and gives 9, while "AT+CSCS=1" gives 8.
    std::size_t pos = line.find("=?");
    if (pos != std::string::npos) {
        return pos + 2;
    }
    pos = line.find('?');
    if (pos != std::string::npos) {
        return pos + 1;
    }
    pos = line.find('=');
    return pos != std::string::npos ? pos + 1 : line.size();
}

// Whether the line holds the command's name (its command part without the form marker) at
// `start`, in any case.
bool startsWithName(const std::string& line, std::size_t start, const std::string& command) {
    const std::size_t name = command.find_first_of("=?");
    const std::size_t length = name == std::string::npos ? command.size() : name;
    // The caller keeps start at or below line.size(), so the unsigned subtraction cannot wrap.
    if (line.size() - start < length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (std::toupper(static_cast<unsigned char>(line[start + i])) !=
            std::toupper(static_cast<unsigned char>(command[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

ATParser::ATParser(std::vector<Command> table, SppIo& link, std::string initialLine, std::string name)
    : m_link(link), m_table(std::move(table)), m_line(std::move(initialLine)), m_name(std::move(name)) {}

void ATParser::clearLine() {
    m_line.clear();
    m_discarding = false;
}

std::shared_ptr<util::Event> ATParser::processCommand() {
    for (;;) {
        uint8_t byte = 0;
        uint32_t length = 1;
        // With no byte to read, the characters so far stay in m_line for the next call.
        if (m_link.readData(&byte, &length) != 0 || length != 1) {
            return nullptr;
        }
        if (byte == kCr) {
            if (m_discarding) {
                m_discarding = false;
                continue;
            }
            if (m_line.size() <= 1) {
                m_line.clear();
                continue;
            }
            // The swap empties m_line before the parse function runs, so the next line starts
            // fresh.
            std::string line;
            line.swap(m_line);
            return decodeAtCmd(line);
        }
        if (m_discarding) {
            continue;
        }
        // A line of exactly 8192 characters still passes; the next byte other than a carriage
        // return drops it.
        if (m_line.size() >= kMaxLineLength) {
            OSW_debugOut(0, "ATparser::%s() [%s] line longer than %u bytes dropped", __func__, m_name.c_str(),
                         static_cast<unsigned>(kMaxLineLength));
            m_line.clear();
            m_discarding = true;
            return getErrEvent();
        }
        m_line.push_back(static_cast<char>(byte));
    }
}

std::string ATParser::loggable(const std::string& line) const {
    std::size_t start = 0;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start])) != 0) {
        ++start;
    }
    for (const Command& row : m_table) {
        // The name is matched as a prefix and in any case, more loosely than the exact lookup, so
        // a mistyped secret command has its parameters hidden too.
        if (row.secret && startsWithName(line, start, row.command)) {
            return row.command + "<hidden>";
        }
    }
    return line;
}

std::shared_ptr<util::Event> ATParser::decodeAtCmd(const std::string& line) {
    OSW_debugOut(0, "ATparser::%s() [%s] %s", __func__, m_name.c_str(), loggable(line).c_str());
    const std::size_t end = commandEnd(line);
    for (auto itCmd = m_table.cbegin(); itCmd != m_table.cend(); ++itCmd) {
        if (itCmd->command.size() == end && line.compare(0, end, itCmd->command) == 0) {
            OSW_ASSERT((NULL != itCmd->parse) && "");
            return itCmd->parse(line.substr(end));
        }
    }
    OSW_debugOut(0, "ATparser::%s() unrecognized command", __func__);
    return getErrEvent();
}

// Splits parameters at commas, with quoted text taken whole and without its quotes: 1,"a,b",2
// gives 1 then a,b then 2. Runs of commas count as one, so empty unquoted fields vanish, while ""
// gives an empty element. Empty text gives one empty element.
std::vector<std::string> ATParser::parseCmd(const std::string& text) {
    std::vector<std::string> elements;
    if (text.empty()) {
        elements.emplace_back();
    }
    const char last = text.empty() ? '\0' : text.back();
    const bool keepTail = last != ',' && last != '"';
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ',') {
            ++i;
            continue;
        }
        if (text[i] == '"') {
            const std::size_t close = text.find('"', i + 1);
            if (close == std::string::npos) {
                if (keepTail) {
                    elements.push_back(text.substr(i + 1));
                }
                break;
            }
            elements.push_back(text.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        const std::size_t comma = text.find(',', i);
        if (comma == std::string::npos) {
            if (keepTail) {
                elements.push_back(text.substr(i));
            }
            break;
        }
        elements.push_back(text.substr(i, comma - i));
        i = comma;
    }
    OSW_debugOut(0, "ATparser::%s() elements: %d", __func__, static_cast<int>(elements.size()));
    return elements;
}
