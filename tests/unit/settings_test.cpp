// The settings reader: switches, the log limit and the host list, and the
// table against pelluxd(8) (ENVIRONMENT and START-UP) and the example
// settings file. Messages and the
// exit status are checked against the binary (test_startup.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "settings.h"

namespace pellux {
namespace {

// Environment clears just these names and the consumer pair, so a setting tested through it must
// be listed here. A name left out would stay set after its test and leak into the next load.
constexpr const char* kNames[] = {"PELLUXD_CONFINE", "PELLUXD_ORIGIN_CHECK", "PELLUXD_LOG_LIMIT",
                                  "PELLUXD_ALLOWED_HOSTS"};

// Holds one setting in the process environment for a scope. It must be built before loadSettings
// runs and outlive that call. A null value leaves the setting unset, which is how the tests reach
// the defaults.
struct Environment {
    explicit Environment(const char* name, const char* value) {
        // Clearing first keeps a value inherited from the shell, or set by an earlier test, from
        // changing the result.
        for (const char* n : kNames) ::unsetenv(n);
        // The consumer pair only adds a warning; keep it quiet.
        ::setenv("PELLUXD_CONSUMER_KEY", "k", 1);
        ::setenv("PELLUXD_CONSUMER_SECRET", "s", 1);
        // An empty string is still set here, which differs from unset: the tables below expect ""
        // to be refused but an unset variable to give the default.
        if (value != nullptr) ::setenv(name, value, 1);
    }
    // Also runs when an ASSERT leaves the test early. The variables end up unset; values from
    // before the test are not restored.
    ~Environment() {
        for (const char* n : kNames) ::unsetenv(n);
        ::unsetenv("PELLUXD_CONSUMER_KEY");
        ::unsetenv("PELLUXD_CONSUMER_SECRET");
    }
};

TEST(Settings, OnOffSwitches) {
    struct Case {
        const char* value;  // nullptr: unset
        bool accepted;
        // Compared for accepted rows alone; the value in a refused row has no effect.
        bool on;
    } const cases[] = {
        {nullptr, true, true}, {"on", true, true}, {"off", true, false},
        {"OFF", false, true},  {"0", false, true}, {"", false, true},
    };
    for (const char* name : {"PELLUXD_CONFINE", "PELLUXD_ORIGIN_CHECK"}) {
        for (const Case& c : cases) {
            // Adding a null pointer to a std::string is undefined, so the unset row needs its own
            // text.
            SCOPED_TRACE(std::string(name) + "=" + (c.value ? c.value : "(unset)"));
            Environment env(name, c.value);
            // A fresh object for each row, so a value from the row before cannot pass for this
            // one's.
            Settings s;
            ASSERT_EQ(loadSettings(s), c.accepted);
            if (!c.accepted) continue;
            bool on = std::string(name) == "PELLUXD_CONFINE" ? s.confine : s.endpoints.originCheck;
            EXPECT_EQ(on, c.on);
        }
    }
}

// Zero is accepted on its own, apart from the range 128 to 1073741824 (2^30). The rows 127 and
// 1073741825 sit one outside each end, and the 23-digit row is too big for 64 bits, so a
// conversion that wraps or clamps into the range would show.
TEST(Settings, LogLimit) {
    struct Case {
        const char* value;
        bool accepted;
        long long limit;
    } const cases[] = {
        {nullptr, true, 131072},
        {"0", true, 0},
        {"128", true, 128},
        {"4096", true, 4096},
        {"1073741824", true, 1073741824},
        // Less than the longest entry, too big, or not a plain number.
        {"127", false, 0},
        {"1", false, 0},
        {"1073741825", false, 0},
        {"99999999999999999999999", false, 0},
        {"-1", false, 0},
        {"+4096", false, 0},
        {" 4096", false, 0},
        {"4096 ", false, 0},
        {"4k", false, 0},
        {"0x1000", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        Environment env("PELLUXD_LOG_LIMIT", c.value);
        Settings s;
        ASSERT_EQ(loadSettings(s), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(s.endpoints.logLimit, c.limit);
        }
    }
}

// Each case has its own block, so one Environment is gone before the next sets the same variable.
TEST(Settings, AllowedHosts) {
    {
        Environment env("PELLUXD_ALLOWED_HOSTS", "nas.example.net,*.example.org");
        Settings s;
        ASSERT_TRUE(loadSettings(s));
        EXPECT_FALSE(s.endpoints.allowedHosts.any);
        // The plain name and the wildcard pattern each take one entry.
        EXPECT_EQ(s.endpoints.allowedHosts.count, 2u);
    }
    {
        Environment env("PELLUXD_ALLOWED_HOSTS", "*");
        Settings s;
        ASSERT_TRUE(loadSettings(s));
        EXPECT_TRUE(s.endpoints.allowedHosts.any);
    }
    // A set but empty list, an empty item between two commas and a space inside a name each refuse
    // the whole setting, even where other items are good.
    for (const char* bad : {"", "a,,b", "a b"}) {
        Environment env("PELLUXD_ALLOWED_HOSTS", bad);
        Settings s;
        EXPECT_FALSE(loadSettings(s)) << bad;
    }
}

// Reads a file under the source tree, without line ends. A file that won't open records a failure
// and gives an empty list, so callers go on. It has to be EXPECT: ASSERT returns no value and does
// not compile in a function that returns one.
std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream file(std::string(PELLUXD_SOURCE_DIR) + "/" + path);
    EXPECT_TRUE(file) << path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// The settings the init script and the unit read, not the server.
const std::set<std::string> kInitOnly = {"PELLUXD_DOCROOT", "PELLUXD_PORT", "PELLUXD_CONSOLE"};

// A new row that misses pelluxd(8) ENVIRONMENT or the example file fails
// here, and so does a default written differently there.
TEST(SettingsTable, ManualAndExampleFileNameEverySetting) {
    // ENVIRONMENT: each setting a ".TP" then ".B NAME", its text up to the next.
    std::map<std::string, std::string> manual;
    bool inSection = false;
    // Points at the text being collected inside the map. Later insertions leave it valid, because
    // std::map does not move its elements.
    std::string* entry = nullptr;
    std::vector<std::string> lines = linesOf("packaging/pelluxd.8");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Every .SH line sets the flag anew, so the next section heading ends ENVIRONMENT.
        if (line.rfind(".SH ", 0) == 0) inSection = line == ".SH ENVIRONMENT";
        if (!inSection) continue;
        if (line == ".TP" || line == ".PP") entry = nullptr;
        // Looks one line ahead, since .TP alone does not say whether a setting follows. For ".B
        // PELLUXD_CONFINE", substr(3) drops ".B " and leaves the name as key.
        if (line == ".TP" && i + 1 < lines.size() && lines[i + 1].rfind(".B PELLUXD_", 0) == 0) {
            entry = &manual[lines[i + 1].substr(3)];
            // Steps over the name line, so the text collected starts after it.
            ++i;
        } else if (entry != nullptr) {
            *entry += line + "\n";
        }
    }
    // The example file: "NAME=value", or "#NAME=value" for a default.
    std::map<std::string, std::string> example;
    for (const std::string& line : linesOf("packaging/pelluxd.env.example")) {
        std::size_t eq = line.find('=');
        // Skips the '#' of a commented default. In "#PELLUXD_LOG_LIMIT=131072" start is 1 and eq
        // is 18, giving the 17-character name. The whole line is kept as the value, '#' included,
        // for the exact comparison below.
        std::size_t start = line.rfind("#PELLUXD_", 0) == 0 ? 1 : 0;
        if (eq == std::string::npos || line.compare(start, 8, "PELLUXD_") != 0) continue;
        example[line.substr(start, eq - start)] = line;
    }

    std::set<std::string> names;
    for (const Setting& row : settingTable) {
        SCOPED_TRACE(row.name);
        names.insert(row.name);
        // These two ASSERTs come before the lookups with [], which would otherwise add an empty
        // entry for a missing name.
        ASSERT_EQ(manual.count(row.name), 1u) << "not in pelluxd(8) ENVIRONMENT";
        ASSERT_EQ(example.count(row.name), 1u) << "not in packaging/pelluxd.env.example";
        if (row.defaultValue == nullptr) continue;
        EXPECT_NE(manual[row.name].find(row.defaultValue), std::string::npos)
            << "pelluxd(8) does not give the default " << row.defaultValue;
        EXPECT_EQ(example[row.name], "#" + std::string(row.name) + "=" + row.defaultValue)
            << "the example file shows the default commented";
    }
    // The reverse direction: a name documented but no longer in the table fails. In the example
    // file the sum must be exactly 1, so a name in both the table and kInitOnly fails too.
    for (const auto& named : manual) EXPECT_EQ(names.count(named.first), 1u) << named.first;
    for (const auto& named : example)
        EXPECT_EQ(names.count(named.first) + kInitOnly.count(named.first), 1u) << named.first;
}

// START-UP's lines for a malformed setting, each a pattern: the bold parts
// as written, the italic ones (NAME, N, ENTRY...) any text.
std::vector<std::regex> startupRefusals() {
    std::vector<std::regex> patterns;
    bool inSection = false;
    bool inList = false;
    for (const std::string& line : linesOf("packaging/pelluxd.8")) {
        if (line.rfind(".SH ", 0) == 0) inSection = line == ".SH START-UP";
        if (!inSection) continue;
        if (line == ".RS") inList = true;
        if (line == ".RE") inList = false;
        // .BI switches between bold and italic at each argument, starting bold; a .B line is bold
        // throughout.
        bool alternating = line.rfind(".BI ", 0) == 0;
        if (!inList || (!alternating && line.rfind(".B ", 0) != 0)) continue;
        std::string pattern;
        bool italic = false;
        std::size_t at = line.find(' ') + 1;
        while (at < line.size()) {
            std::string part;
            // A quoted argument keeps its spaces, an unquoted one ends at the next space. The
            // parts are joined with nothing between, so ".BI "bad " NAME " here"" becomes "bad .*
            // here".
            if (line[at] == '"') {
                std::size_t end = line.find('"', at + 1);
                part = line.substr(at + 1, end - at - 1);
                at = end + 1;
            } else {
                std::size_t end = line.find(' ', at);
                if (end == std::string::npos) end = line.size();
                part = line.substr(at, end - at);
                at = end;
            }
            while (at < line.size() && line[at] == ' ') ++at;
            // Done after the split, so the quote it yields cannot end an argument, and before the
            // escaping below, which would break up the sequence.
            for (std::size_t dq; (dq = part.find("\\(dq")) != std::string::npos;) part.replace(dq, 4, "\"");
            if (italic) {
                pattern += ".*";
            } else {
                for (char c : part) {
                    // Without the backslash, a '.' in the manual's wording would match any
                    // character and hide a difference.
                    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
                    pattern += c;
                }
            }
            if (alternating) italic = !italic;
        }
        patterns.emplace_back(pattern);
    }
    return patterns;
}

// Every refusal the settings print stands in pelluxd(8) START-UP, and every
// line there is one of them: one malformed value a line.
TEST(SettingsTable, ManualListsEveryRefusal) {
    const std::string networks17 = [] {
        std::string list = "10.0.0.0/24";
        for (int i = 1; i < 17; ++i) list += ",10.0." + std::to_string(i) + ".0/24";
        return list;
    }();
    const std::string hosts17 = [] {
        std::string list = "h0.example";
        for (int i = 1; i < 17; ++i) list += ",h" + std::to_string(i) + ".example";
        return list;
    }();
    const std::pair<const char*, std::string> cases[] = {
        {"PELLUXD_CONSUMER_KEY", std::string(64, 'k')},
        {"PELLUXD_CONSUMER_SECRET", std::string(64, 's')},
        {"PELLUXD_APP_DIR", std::string(256, 'a')},
        {"PELLUXD_TOKEN_FILE", std::string(256, 't')},
        {"PELLUXD_LOG_FILE", std::string(256, 'l')},
        {"PELLUXD_LISTEN_ADDRESS", "localhost"},
        {"PELLUXD_CREDENTIAL_CLIENTS", "127.0.0.1"},
        {"PELLUXD_CREDENTIAL_CLIENTS", "192.168.1.5/24"},
        {"PELLUXD_CREDENTIAL_CLIENTS", ""},
        {"PELLUXD_CREDENTIAL_CLIENTS", networks17},
        {"PELLUXD_CONFINE", "no"},
        {"PELLUXD_LOG_LIMIT", "127"},
        {"PELLUXD_ALLOWED_HOSTS", ""},
        {"PELLUXD_ALLOWED_HOSTS", "nas..example.net"},
        {"PELLUXD_ALLOWED_HOSTS", "*.com"},
        {"PELLUXD_ALLOWED_HOSTS", hosts17},
        {"PELLUXD_ORIGIN_CHECK", "yes"},
    };
    std::vector<std::regex> manual = startupRefusals();
    ASSERT_FALSE(manual.empty()) << "no refusal lines found in pelluxd(8) START-UP";
    std::vector<bool> shown(manual.size(), false);
    std::map<std::string, std::string> printed;  // setting -> its lines
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + "=" + c.second.substr(0, 40));
        // Clears the whole table, as the cases go beyond kNames. The case's own value is set last,
        // so it replaces the placeholder when the consumer key or secret is under test.
        for (const Setting& row : settingTable) ::unsetenv(row.name);
        ::setenv("PELLUXD_CONSUMER_KEY", "k", 1);
        ::setenv("PELLUXD_CONSUMER_SECRET", "s", 1);
        ::setenv(c.first, c.second.c_str(), 1);
        Settings s;
        testing::internal::CaptureStdout();
        bool loaded = loadSettings(s);
        std::string out = testing::internal::GetCapturedStdout();
        // Comes before the ASSERTs, which may return from the test with no destructor to clean up.
        for (const Setting& row : settingTable) ::unsetenv(row.name);
        ASSERT_FALSE(loaded);
        // Exactly one line: the first newline is also the last character.
        ASSERT_TRUE(!out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1) << out;
        out.pop_back();
        printed[c.first] += out + "\n";
        bool found = false;
        for (std::size_t i = 0; i < manual.size(); ++i) {
            // The match must cover the whole message. The loop has no break, so each pattern that
            // fits is marked as shown.
            if (std::regex_match(out, manual[i])) shown[i] = found = true;
        }
        EXPECT_TRUE(found) << "not in pelluxd(8) START-UP: " << out;
    }
    for (std::size_t i = 0; i < manual.size(); ++i)
        EXPECT_TRUE(shown[i]) << "START-UP line " << i + 1 << " of the list is printed by no case here";
    // A setting without a case gets an empty string from printed[], so a new row in the table
    // needs a case above.
    for (const Setting& row : settingTable)
        EXPECT_NE(printed[row.name].find(row.refusal), std::string::npos)
            << row.name << ": no case prints its refusal \"" << row.refusal << "\"";
}

}  // namespace
}  // namespace pellux
