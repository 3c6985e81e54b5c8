/*
 * Stores parcels under unique names and turns failed lookups, creations and type checks into
 * std::logic_error, for the templates in the header too.
 */
#include "util/event/ParcelCollection.h"

#include <stdexcept>

#include "debug/OSW_debug.h"

namespace util {
namespace {

[[noreturn]] void fail(const std::string& text) {
    // Logged before the throw, because unwinding discards the frames of the caller.
    OSW_logBacktrace();
    throw std::logic_error(text);
}

}  // namespace

bool ParcelCollection::add(const std::string& name, std::shared_ptr<ParcelBase> parcel) {
    // emplace() never overwrites, so a name holding an empty pointer is refused as well.
    return m_parcels.emplace(name, std::move(parcel)).second;
}

const ParcelBase& ParcelCollection::get(const std::string& name) const {
    auto found = m_parcels.find(name);
    // An entry with an empty pointer fails like a missing one, which keeps the dereference below
    // valid.
    if (found == m_parcels.end() || !found->second) {
        fail("Parcel [" + name + "] not found in collection");
    }
    return *found->second;
}

bool ParcelCollection::contains(const std::string& name) const {
    auto found = m_parcels.find(name);
    return found != m_parcels.end() && found->second;
}

void ParcelCollection::failCreate(const std::string& name) {
    fail("Failed to create parcel [" + name + "]");
}

void ParcelCollection::failType(const std::string& name) {
    fail("get() wrong type given for parcel [" + name + "]");
}

}  // namespace util
