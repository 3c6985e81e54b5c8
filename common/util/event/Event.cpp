#include "util/event/Event.h"

#include <map>
#include <mutex>
#include <typeinfo>

#include "debug/OSW_debug.h"

namespace util {
namespace {

// Class id -> type name of the class that uses it. Events are built on several
// threads, so the dictionary is guarded.
struct ClassIdDictionary {
    std::mutex mutex;
    std::map<unsigned int, std::string> m_hashDict;
};

ClassIdDictionary& dictionary() {
    static ClassIdDictionary instance;
    return instance;
}

}  // namespace

void Event::registerClassId() const {
    ClassIdDictionary& dict = dictionary();
    std::unique_lock<std::mutex> lock(dict.mutex);
    auto inserted = dict.m_hashDict.emplace(m_classId, typeid(*this).name());
    if (inserted.second) {
        return;
    }
    const auto found = inserted.first;
    const bool sameClass = found->second == typeid(*this).name();
    lock.unlock();
    if (!sameClass) {
        OSW_ASSERT(found->second == typeid(*this).name());
    }
}

std::string Event::registeredTypeName(unsigned int classId) {
    ClassIdDictionary& dict = dictionary();
    std::lock_guard<std::mutex> lock(dict.mutex);
    auto found = dict.m_hashDict.find(classId);
    return found == dict.m_hashDict.end() ? std::string() : found->second;
}

}  // namespace util
