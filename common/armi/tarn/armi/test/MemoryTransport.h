#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "tarn/armi/Acceptor.h"
#include "tarn/armi/Transport.h"

namespace armitest {

// An in-memory transport: bytes are fed in by the test, read all or nothing, and
// written bytes are collected.
class MemoryTransport : public tarn::armi::Transport {
public:
    void feed(const std::string& bytes) { m_in += bytes; }
    uint32_t buffered() const { return static_cast<uint32_t>(m_in.size()); }
    const std::string& written() const { return m_out; }

    bool isOpen() override { return m_open; }
    bool open() override { return m_open = true; }
    void close() override { m_open = false; }
    uint32_t read(uint8_t* dst, uint32_t count) override {
        if (m_in.size() < count) {
            return 0;
        }
        std::memcpy(dst, m_in.data(), count);
        m_in.erase(0, count);
        return count;
    }
    void write(const uint8_t* src, uint32_t count) override {
        m_out.append(reinterpret_cast<const char*>(src), count);
    }

private:
    bool m_open = true;
    std::string m_in;
    std::string m_out;
};

// An acceptor that hands over whatever transport the test gives it.
class HandAcceptor : public tarn::armi::Acceptor {
public:
    bool isOpen() override { return m_open; }
    void open() override { m_open = true; }
    void close() override { m_open = false; }
    void accept(std::shared_ptr<tarn::armi::Transport> t) { m_listener->onClientAccepted(std::move(t)); }

private:
    bool m_open = false;
};

}  // namespace armitest
