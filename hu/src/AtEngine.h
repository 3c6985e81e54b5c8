// Ties one serial-port link to its parser and respondent: link events arrive on the stack thread
// and only post work to the event loop, where the complete lines are parsed and their command
// events emitted, with the engine as the source, to the engine's listeners.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "hu/src/spp/SppAdapterEvent.h"
#include "hu/src/spp/SppIo.h"
#include "tarn/armi/Flavour.h"
#include "util/event/EventEmitter.h"

template <class Parser, class Respondent>
class AtEngine : public util::EventEmitter, private util::EventEmitter::EventListener {
public:
    AtEngine(const std::string& name, tarn::armi::IoService& io, util::EventEmitter& linkEmitter, SppIo& link)
        : util::EventEmitter(name), m_io(io), m_linkEmitter(linkEmitter), m_parser(link), m_respondent(link) {
        m_linkEmitter.connect(this, name);
    }
    ~AtEngine() override { m_linkEmitter.disconnect(this); }

    Respondent& getRespondent() { return m_respondent; }

    // Event loop: every complete line the link holds. Reading stops while a new peer's connection
    // waits on the loop: the bytes behind it are that peer's and are read after it is handled.
    void taskFun() {
        while (m_connections.load() == 0) {
            std::shared_ptr<util::Event> event = m_parser.processCommand();
            if (!event) {
                break;
            }
            event->setSender(this);
            emit(*event);
        }
    }

private:
    // Stack thread.
    void onEvent(const util::Event& event) override {
        if (event.getClassId() != SppAdapterEvent::classId) {
            return;
        }
        const auto id = static_cast<const SppAdapterEvent&>(event).getEventId();
        if (id == SppAdapterEvents::DataToRead) {
            post([this] { taskFun(); });
        } else if (id == SppAdapterEvents::Connected) {
            ++m_connections;
            post([this] {
                m_parser.clearLine();
                --m_connections;
            });
        } else if (id == SppAdapterEvents::Disconnected) {
            post([this] { m_parser.clearLine(); });
        }
    }

    template <class F>
    void post(F work) {
        std::weak_ptr<int> alive = m_alive;
        tarn::armi::net::post(m_io, [alive, work] {
            if (!alive.expired()) {
                work();
            }
        });
    }

    tarn::armi::IoService& m_io;
    util::EventEmitter& m_linkEmitter;
    Parser m_parser;
    Respondent m_respondent;
    std::atomic<unsigned> m_connections{0};  // posted connections not yet handled
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
