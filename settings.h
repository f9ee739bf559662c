// Every PELLUXD_* setting, read and checked once at start-up.
#pragma once

#include <cstdint>

#include "endpoints/endpoints.h"

namespace pellux {

// Without initialisers: the table's defaults are the only ones.
struct Settings {
    EndpointSettings endpoints;
    std::uint32_t listenAddress;  // host byte order; 0, every address, when unset
    bool confine;
};

struct Setting;

// Reads `value` into the field its row fills. False, once the refusal is
// printed, when the value does not fit.
using SettingParser = bool (*)(const Setting& row, const char* value, Settings& out);

// Which field a row fills, and how: a reader bound to a member of Settings
// (settings.cpp makes them, and a reader given a field of another type
// does not compile there); and what that field holds, for the table's
// checks.
struct SettingField {
    SettingParser parse;
    std::uint16_t longestText;  // a text field: its size less the NUL; else 0
    std::uint16_t mostEntries;  // a list field: its rows; else 0
};

// One setting. Adding one means a row here, an entry in pelluxd(8)
// ENVIRONMENT and a line in packaging/pelluxd.env.example; a unit test
// fails if either is missing.
struct Setting {
    const char* name;
    const char* defaultValue;  // read as if it were set; nullptr: none
    SettingField field;
    std::uint32_t min;     // bounds: a text's longest length, a list's most
    std::uint32_t max;     // entries, a number's range
    const char* refusal;   // printed after "pellux, " and the name
    const char* unsetNote;  // unset without a default: said on standard error
};

// Every setting, in the order they are read.
extern const Setting settingTable[11];

// Fills `out` with the defaults, then reads the environment into it, row
// by row. Prints one "pellux, " line and returns false at the first value
// that does not fit or is malformed.
bool loadSettings(Settings& out);

}  // namespace pellux
