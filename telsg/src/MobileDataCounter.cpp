#include "telsg/src/MobileDataCounter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/SysPath.h"

namespace {

uint64_t readCounter(const char* systemPath) {
    std::FILE* file = std::fopen(util::sysPath(systemPath).c_str(), "r");
    if (file == nullptr) {
        return 0;
    }
    char line[64] = {};
    bool read = std::fgets(line, 63, file) != nullptr;
    std::fclose(file);
    if (!read) {
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(line, &end, 10);
    if (end == line || errno != 0) {
        return 0;
    }
    return value;
}

}  // namespace

uint64_t MobileDataCounter::readRxDataCounter() {
    return readCounter("/sys/class/net/usb0/statistics/rx_bytes");
}

uint64_t MobileDataCounter::readTxDataCounter() {
    return readCounter("/sys/class/net/usb0/statistics/tx_bytes");
}

int64_t MobileDataCounter::getReceivedData() {
    return m_rx.amount(readRxDataCounter());
}

int64_t MobileDataCounter::getTransmittedData() {
    return m_tx.amount(readTxDataCounter());
}

void MobileDataCounter::startCounters() {
    m_rx.restart(readRxDataCounter());
    m_tx.restart(readTxDataCounter());
}

int64_t MobileDataCounter::Direction::amount(uint64_t reading) {
    if (reading == 0) {
        return 0;
    }
    if (reading < last) {
        // The counter started again from 0: keep what was counted up to its last reading.
        carried += last - start;
        start = 0;
    }
    last = reading;
    return static_cast<int64_t>(carried + (reading - start));
}

void MobileDataCounter::Direction::restart(uint64_t reading) {
    start = reading;
    last = reading;
    carried = 0;
}
