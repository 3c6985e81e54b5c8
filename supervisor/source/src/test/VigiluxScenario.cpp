/*
 * Builds the XML settings for two fixture programs, starts vigilux on them and records the events
 * it sends. settings() joins the document from small string helpers, and startVigilux() writes it
 * to disk before it launches the process. Both halves share the hold file: startVigilux() creates
 * it and Observer::connect() removes it, so the fixtures stay unregistered until an observer has
 * connected. The observer's proxy runs on a loop thread while the test thread reads the record,
 * which is why m_mutex guards m_events.
 */
#include "supervisor/source/src/test/VigiluxScenario.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "supervisor/source/src/test/TestFiles.h"
#include "testing/TestRoot.h"

namespace vigiluxtest {

using namespace std::chrono_literals;

namespace {

// Holds the fixture programs' registration until the observer is connected.
const std::string kHoldFile = "/tmp/vigilux_fixture.hold";

// Indexes follow the order of the values, from 0. Text goes in unescaped, here and in the helpers
// below, so a double quote, an ampersand or a less-than sign in a name or command would break the
// document.
std::string xmlTable(const std::string& tag, const std::vector<std::string>& values) {
    std::string text = "<" + tag + " type=\"table\" tableElementType=\"string\">";
    for (size_t i = 0; i < values.size(); ++i) {
        text += "<element index=\"" + std::to_string(i) + "\" value=\"" + values[i] + "\"/>";
    }
    return text + "</" + tag + ">";
}

// The number is written as text: a first row of {"a", 4000} gives index 0, value_1 "a" and value_2
// "4000". The size attribute states these two columns and has to change with them.
std::string pairTable(const std::string& tag, const std::vector<std::pair<std::string, int>>& rows) {
    std::string text = "<" + tag + " type=\"table\" tableElementType=\"string_table\" size=\"2\">";
    for (size_t i = 0; i < rows.size(); ++i) {
        text += "<element index=\"" + std::to_string(i) + "\" value_1=\"" + rows[i].first + "\" value_2=\"" +
                std::to_string(rows[i].second) + "\"/>";
    }
    return text + "</" + tag + ">";
}

std::string value(const std::string& tag, const char* type, const std::string& v) {
    return "<" + tag + " type=\"" + type + "\" value=\"" + v + "\"/>";
}

std::string program(const std::string& name, const std::string& option, const std::string& preExecute,
                    const std::string& postExecute) {
    // An empty option gives a table without elements, not a table holding one empty string.
    return "<programm>" + value("name", "string", name) +
           xmlTable("input_params",
                    option.empty() ? std::vector<std::string>{} : std::vector<std::string>{option}) +
           value("priority", "int", "0") + value("pre_execute", "string", preExecute) +
           value("post_execute", "string", postExecute) + "</programm>";
}

}  // namespace

std::string settings(const std::string& first, const std::string& second, const std::string& firstOption,
                     const std::string& secondOption, const char* monitoring,
                     const std::string& extraRequired, const std::string& firstPreExecute,
                     const std::string& secondPreExecute, const std::string& secondPostExecute) {
    // The fixture programs register within a minute of scaled time: a loaded machine can take
    // seconds to start them, and only the programs a test names as missing may miss it.
    std::vector<std::pair<std::string, int>> required{{first, 1200000}, {second, 1200000}};
    if (!extraRequired.empty()) {
        // The extra name goes into the monitored modules only, not into the run sequence or a
        // programm group, so nothing in these settings starts it and it can miss its 2000 ms.
        required.emplace_back(extraRequired, 2000);
    }
    return "<vigilux_config><vigilux><module_monitor>" + value("enabled", "bool", monitoring) +
           value("trigger_backtrace", "bool", "false") + pairTable("modules", required) +
           "</module_monitor><cpu_hog_detector>" + value("enabled", "bool", "false") +
           value("check_interval_millis", "int", "1000") +
           value("intensive_check_interval_millis", "int", "100") + value("hog_ticks_to_kill", "int", "5") +
           "</cpu_hog_detector><system_diagnostics>" + value("enabled", "bool", "false") +
           value("log_interval_millis", "int", "1000") + value("process_log_filtering", "bool", "false") +
           "</system_diagnostics>" + value("modules_controlling_interval_millis", "int", "500") +
           value("keep_alive_interval_millis", "int", "1000") + "</vigilux><programm_config><run_sequence>" +
           xmlTable("normal_mode", {first, second}) + xmlTable("update_mode", {first}) +
           "</run_sequence><kill_sequence>" + pairTable("normal_mode", {{first, 4000}, {second, 4000}}) +
           pairTable("update_mode", {{first, 4000}}) + value("min_timeout_millis", "int", "100") +
           value("max_timeout_millis", "int", "5000") + "</kill_sequence>" +
           program(first, firstOption, firstPreExecute, "") +
           program(second, secondOption, secondPreExecute, secondPostExecute) +
           "</programm_config></vigilux_config>";
}

bool startVigilux(testkit::DaemonProcess& vigilux, const std::string& xml, const std::string& first,
                  const std::string& second, const char* timeScale, const testkit::Env& env,
                  const std::vector<std::string>& launcher, const std::vector<std::string>& options) {
    writeSystemFile("/etc/vigilux/all.xml", xml);
    // The hold has to exist before vigilux starts the fixtures, or they could register before an
    // observer listens.
    writeSystemFile(kHoldFile, "");
    std::filesystem::path bin = testkit::root() + "/bin";
    std::string fixture = testkit::binary("supervisor/source/src/vigilux_fixture");
    std::error_code error;
    std::filesystem::create_directories(bin, error);
    for (const std::string& name : {first, second}) {
        // A link left by an earlier start would make create_symlink() fail. The check below sees
        // only the result of create_symlink(), which overwrites the one of remove().
        std::filesystem::remove(bin / name, error);
        std::filesystem::create_symlink(fixture, bin / name, error);
        if (error) {
            return false;
        }
    }
    const char* path = getenv("PATH");
    testkit::Env entries{{"PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                         {"TARN_TIME_SCALE", timeScale}};
    entries.insert(entries.end(), env.begin(), env.end());
    // Without a launcher the vigilux binary is the first entry and so the command that is run;
    // with one, the binary and its options become the launcher's arguments.
    std::vector<std::string> command = launcher;
    command.push_back(testkit::binary("supervisor/source/src/vigilux"));
    command.push_back("--config_single=/etc/vigilux/all.xml");
    command.push_back("--debug");
    command.insert(command.end(), options.begin(), options.end());
    return vigilux.start(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                         entries);
}

// The listener is added in the body, when m_mutex and m_events exist, and before the first open(),
// so it is in place when events begin.
Observer::Observer() : m_proxy(m_loop.io(), "vigilux") {
    m_proxy.addServiceListener(this);
}

// The link is closed before the members go: m_events and m_mutex are destroyed ahead of m_proxy,
// and an event arriving then would use them.
Observer::~Observer() {
    m_loop.call([this]() { m_proxy.close(); });
}

// Retries every 20 ms for up to 10 s, as vigilux may still be starting. When it gives up, the hold
// file stays and the fixtures remain held.
bool Observer::connect() {
    auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
        bool open = false;
        m_loop.call([&]() { open = m_proxy.open(); });
        if (open) {
            std::remove((testkit::root() + kHoldFile).c_str());
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

void Observer::onServiceEvent(const Event& event) {
    // Taken before the lock, so that waiting for a reader does not shift the arrival time.
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.emplace_back(static_cast<int>(event), now);
}

std::vector<int> Observer::events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<int> events;
    for (const auto& e : m_events) {
        events.push_back(e.first);
    }
    return events;
}

bool Observer::waitFor(int event, std::chrono::milliseconds timeout) {
    return arrival(event, timeout) != Clock::time_point{};
}

// Searches the record from its beginning, so an event that came before the call counts too, and a
// second wait for the same event returns the first arrival at once.
Observer::Clock::time_point Observer::arrival(int event, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& e : m_events) {
                if (e.first == event)
                    return e.second;
            }
        }
        // Checked after the search, so even a timeout of 0 looks once.
        if (Clock::now() >= end) {
            return {};
        }
        std::this_thread::sleep_for(1ms);
    }
}

}  // namespace vigiluxtest
