/*
 * Lets the AT engine run on two strings instead of a device: reads take bytes off the front of
 * toEngine, writes append to written. The MemPort itself is the handle both callbacks get. Open
 * takes it from g_opening, which is set only for the length of the attach call, so an open at
 * another time returns null.
 */
#include "nad/gsmlib/test/MemPort.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace gsmtest {

namespace {

void* memOpen(const char*, int) {
    return nullptr;
}
int memClose(void*) {
    return 0;
}
int memRead(void* h, char* buffer, int size) {
    auto* mem = static_cast<MemPort*>(h);
    // The smallest limit wins: with 600 bytes waiting, size 1024 and readChunk 512, this read
    // returns 512 and the next 88; nothing waiting returns 0.
    std::size_t n = std::min({mem->toEngine.size(), static_cast<std::size_t>(size), mem->readChunk});
    std::memcpy(buffer, mem->toEngine.data(), n);
    mem->toEngine.erase(0, n);
    return static_cast<int>(n);
}
int memWrite(void* h, const char* data, int length) {
    auto* mem = static_cast<MemPort*>(h);
    if (mem->refuseWrites) {
        return -1;
    }
    mem->written.append(data, static_cast<std::size_t>(length));
    return length;
}
int memIoctl(void*, int) {
    return 0;
}

MemPort* g_opening = nullptr;
void* memOpenCurrent(const char*, int) {
    return g_opening;
}

}  // namespace

io_data_t* attachMemPort(MemPort& mem, const char* name) {
    auto* p = static_cast<port*>(std::calloc(1, sizeof(port)));
    p->open = memOpenCurrent;
    p->close = memClose;
    p->read = memRead;
    p->write = memWrite;
    p->ioctl = memIoctl;
    p->sdesc = strdup(name);
    (void)memOpen;
    g_opening = &mem;
    io_data_t* io = eng_AttachIOInterface(p);
    g_opening = nullptr;
    return io;
}

void ticks(int n) {
    for (int i = 0; i < n; ++i) {
        eng_ServiceRoutine();
    }
}

}  // namespace gsmtest
