// A diagnosis result the handset sends over RHP: its diagnosis service, its result value
// and a data value.
#pragma once

#include <string>

class RhpDiagServiceResult {
public:
    RhpDiagServiceResult(int service, int result, int dataValue)
        : m_service(service), m_result(result), m_dataValue(dataValue) {}

    int getDiagService() const { return m_service; }
    int getDiagResult() const { return m_result; }
    int getDiagDataValue() const { return m_dataValue; }
    std::string toString() const {
        return "service[" + std::to_string(m_service) + "] result[" + std::to_string(m_result) + "] data[" +
               std::to_string(m_dataValue) + "]";
    }

private:
    int m_service;
    int m_result;
    int m_dataValue;
};
