// HTTP dates, written and read without gmtime or strptime: those read the
// time zone file and the locale, a system call or several per answer.
#include <cstring>

#include "file_answer.h"
#include "server.h"

namespace pellux {

namespace {

constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr long long kDaySeconds = 86400;

// The three forms HTTP allows, as patterns: 'a' a day's short name, 'l' its
// long one, 'b' a month's, 'd' the day in two digits, 'e' in two digits or
// a space and one, 'y' the year in two digits, 'Y' in four, 'h', 'm' and
// 's' the time's two digits each; any other character stands for itself.
constexpr const char* kForms[] = {
    "a, d b Y h:m:s GMT",  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    "l, d-b-y h:m:s GMT",  // RFC 850:     Sunday, 06-Nov-94 08:49:37 GMT
    "a b e h:m:s Y",       // asctime:     Sun Nov  6 08:49:37 1994
};

bool isLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned daysInMonth(int year, unsigned month) {
    constexpr unsigned char kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : kLengths[month - 1];
}

// Floor division, for days before 1970 too.
int floorDiv(int a, int b) {
    int q = a / b;
    return a % b < 0 ? q - 1 : q;
}

void putDigits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Exactly `width` digits at `at`, which moves past them.
bool readDigits(std::string_view text, std::size_t& at, int width, unsigned& value) {
    value = 0;
    for (int i = 0; i < width; ++i, ++at) {
        if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[at] - '0');
    }
    return true;
}

// One of `names` at `at`, which moves past it, as its index; -1 if none.
int readName(std::string_view text, std::size_t& at, const char* const* names, int count) {
    for (int i = 0; i < count; ++i) {
        std::string_view name(names[i]);
        if (slice(text, at, name.size()) == name) {
            at += name.size();
            return i;
        }
    }
    return -1;
}

// The whole of `text` in the form `form`, into its seconds.
bool readForm(std::string_view text, const char* form, long long& seconds) {
    int year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0, two = 0;
    std::size_t at = 0;
    bool ok = true;
    for (const char* p = form; ok && *p != '\0'; ++p) {
        switch (*p) {
        case 'a': ok = readName(text, at, kDays, 7) >= 0; break;
        case 'l': ok = readName(text, at, kLongDays, 7) >= 0; break;
        case 'b': {
            int index = readName(text, at, kMonths, 12);
            ok = index >= 0;
            month = static_cast<unsigned>(index + 1);
            break;
        }
        case 'e':
            if (at < text.size() && text[at] == ' ') {
                ++at;
                ok = readDigits(text, at, 1, day);
                break;
            }
            ok = readDigits(text, at, 2, day);
            break;
        case 'd': ok = readDigits(text, at, 2, day); break;
        case 'y':
            // Two digits: the usual pivot, as no clock is asked.
            ok = readDigits(text, at, 2, two);
            year = static_cast<int>(two < 70 ? 2000 + two : 1900 + two);
            break;
        case 'Y':
            ok = readDigits(text, at, 4, two);
            year = static_cast<int>(two);
            break;
        case 'h': ok = readDigits(text, at, 2, hour); break;
        case 'm': ok = readDigits(text, at, 2, minute); break;
        case 's': ok = readDigits(text, at, 2, second); break;
        default: ok = at < text.size() && text[at++] == *p; break;
        }
    }
    // A leap second (60) is allowed by the grammar; it counts as the next.
    if (!ok || at != text.size() || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 60)
        return false;
    seconds = daysFromCivil(year, month, day) * kDaySeconds + hour * 3600LL + minute * 60LL +
              second;
    return true;
}

}  // namespace

int daysFromCivil(int year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    int era = (year >= 0 ? year : year - 399) / 400;
    int yearOfEra = year - era * 400;
    int dayOfYear = static_cast<int>((153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1);
    int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void civilFromDays(int days, int& year, unsigned& month, unsigned& day) {
    days += 719468;
    int era = (days >= 0 ? days : days - 146096) / 146097;
    int dayOfEra = days - era * 146097;
    int yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int mp = (5 * dayOfYear + 2) / 153;
    day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
    month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

void formatHttpDate(long long seconds, char (&out)[kHttpDateSize]) {
    const long long first = daysFromCivil(0, 1, 1) * kDaySeconds;
    const long long last = daysFromCivil(9999, 12, 31) * kDaySeconds + kDaySeconds - 1;
    if (seconds < first) seconds = first;
    if (seconds > last) seconds = last;
    // Held within years 0 to 9999, seconds / 128 fits 32 bits, and the day
    // comes from a 32-bit division (86400 = 128 * 675): a 32-bit core calls
    // no 64-bit division routine for it.
    int days = floorDiv(static_cast<int>(seconds >> 7), 675);
    int rest = static_cast<int>(seconds - days * kDaySeconds);
    int year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    // 1970-01-01 was a Thursday.
    int weekday = (days % 7 + 11) % 7;
    std::memcpy(out, "Sun, 00 Jan 0000 00:00:00 GMT", kHttpDateSize);
    std::memcpy(out, kDays[weekday], 3);
    putDigits(out + 5, day, 2);
    std::memcpy(out + 8, kMonths[month - 1], 3);
    putDigits(out + 12, static_cast<unsigned>(year), 4);
    putDigits(out + 17, static_cast<unsigned>(rest / 3600), 2);
    putDigits(out + 20, static_cast<unsigned>(rest / 60 % 60), 2);
    putDigits(out + 23, static_cast<unsigned>(rest % 60), 2);
}

bool parseHttpDate(std::string_view text, long long& seconds) {
    for (const char* form : kForms) {
        if (readForm(text, form, seconds)) return true;
    }
    return false;
}

}  // namespace pellux
