// Polymorphic base of every event, with the process-wide class-id dictionary.
#pragma once

#include <memory>
#include <string>

#include "util/event/EventLink.h"

namespace util {

class Event {
public:
    explicit Event(unsigned int classId) : m_classId(classId) {}
    Event(const Event&) = default;
    Event& operator=(const Event&) = default;
    virtual ~Event() = default;

    virtual std::shared_ptr<Event> clone() const = 0;
    virtual const char* getClassName() const = 0;

    unsigned int getClassId() const { return m_classId; }
    const void* getSender() const { return m_sender; }
    void setSender(const void* sender) { m_sender = sender; }

    // Type name recorded for a class id, or an empty text when the id is unknown.
    static std::string registeredTypeName(unsigned int classId);

protected:
    // Called by each concrete class's constructors: records the class id with the
    // concrete type name; a second class with the same id stops the program.
    void registerClassId() const;

private:
    unsigned int m_classId;
    const void* m_sender = nullptr;
};

}  // namespace util
