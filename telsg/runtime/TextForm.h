#pragma once

#include <map>
#include <string>

namespace telsg {

// Shown in text forms in place of a password or a user id that is set.
extern const char* const kSecretMask;
// Shown by the access point's chunked text form for a field that is not set.
extern const char* const kNotAvailable;

// Value texts of the record text forms: decimal integers, "1"/"0" for bools,
// doubles as "%.17g" (nan/inf with a leading "-" when the sign bit is set).
void appendNumber(std::string& out, long long value);
void appendBool(std::string& out, bool value);
void appendDouble(std::string& out, double value);
// The enumerator's name from the value-to-name map when present, else the number.
void appendEnum(std::string& out, const std::map<int, const char*>* names, int value);

// Name of a value in a value-to-name map; std::logic_error
// "value not found in <mapName>" when absent.
const char* enumNameOrThrow(const std::map<int, const char*>& names, int value, const char* mapName);

}  // namespace telsg
