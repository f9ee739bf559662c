// HTTP dates, written and read without gmtime or strptime: those read the
// time zone file and the locale, a system call or several per answer.
#include <cstring>

#include "file_answer.h"
#include "server.h"

namespace pellux {

namespace {

constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr long long kDaySeconds = 86400;

bool isLeap(long long year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned daysInMonth(long long year, unsigned month) {
    constexpr unsigned kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : kLengths[month - 1];
}

void putDigits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Reads a text left to right; every step fails once one has.
struct Cursor {
    std::string_view text;
    std::size_t at = 0;
    bool ok = true;

    bool literal(std::string_view s) {
        ok = ok && slice(text, at, s.size()) == s;
        if (ok) at += s.size();
        return ok;
    }
    // Exactly `width` digits.
    unsigned digits(int width) {
        unsigned value = 0;
        for (int i = 0; ok && i < width; ++i, ++at) {
            ok = at < text.size() && text[at] >= '0' && text[at] <= '9';
            if (ok) value = value * 10 + static_cast<unsigned>(text[at] - '0');
        }
        return value;
    }
    // One of `names` (each `count` long or NUL-ended), as its index.
    template <typename Names>
    unsigned oneOf(const Names& names, unsigned count) {
        for (unsigned i = 0; ok && i < count; ++i) {
            std::string_view name(names[i]);
            if (slice(text, at, name.size()) == name) {
                at += name.size();
                return i;
            }
        }
        ok = false;
        return 0;
    }
    bool finished() const { return ok && at == text.size(); }
};

struct Fields {
    long long year;
    unsigned month;  // 1..12
    unsigned day, hour, minute, second;
};

void readTime(Cursor& c, Fields& f) {
    f.hour = c.digits(2);
    c.literal(":");
    f.minute = c.digits(2);
    c.literal(":");
    f.second = c.digits(2);
}

bool toSeconds(const Fields& f, long long& seconds) {
    // A leap second (60) is allowed by the grammar; it counts as the next.
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > daysInMonth(f.year, f.month) ||
        f.hour > 23 || f.minute > 59 || f.second > 60)
        return false;
    seconds = daysFromCivil(f.year, f.month, f.day) * kDaySeconds + f.hour * 3600LL +
              f.minute * 60LL + f.second;
    return true;
}

}  // namespace

long long daysFromCivil(long long year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    long long era = (year >= 0 ? year : year - 399) / 400;
    long long yearOfEra = year - era * 400;
    long long dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void civilFromDays(long long days, long long& year, unsigned& month, unsigned& day) {
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long dayOfEra = days - era * 146097;
    long long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    long long mp = (5 * dayOfYear + 2) / 153;
    day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
    month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

void formatHttpDate(long long seconds, char (&out)[kHttpDateSize]) {
    const long long first = daysFromCivil(0, 1, 1) * kDaySeconds;
    const long long last = daysFromCivil(9999, 12, 31) * kDaySeconds + kDaySeconds - 1;
    if (seconds < first) seconds = first;
    if (seconds > last) seconds = last;
    long long days = seconds / kDaySeconds;
    long long rest = seconds % kDaySeconds;
    if (rest < 0) {
        rest += kDaySeconds;
        --days;
    }
    long long year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    // 1970-01-01 was a Thursday.
    unsigned weekday = static_cast<unsigned>(((days % 7) + 7 + 4) % 7);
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
    Fields f{};
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    {
        Cursor c{text};
        c.oneOf(kDays, 7);
        c.literal(", ");
        f.day = c.digits(2);
        c.literal(" ");
        f.month = c.oneOf(kMonths, 12) + 1;
        c.literal(" ");
        f.year = c.digits(4);
        c.literal(" ");
        readTime(c, f);
        c.literal(" GMT");
        if (c.finished()) return toSeconds(f, seconds);
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    {
        Cursor c{text};
        c.oneOf(kLongDays, 7);
        c.literal(", ");
        f.day = c.digits(2);
        c.literal("-");
        f.month = c.oneOf(kMonths, 12) + 1;
        c.literal("-");
        unsigned year = c.digits(2);
        // Two digits: the usual pivot, as no clock is asked.
        f.year = year < 70 ? 2000 + year : 1900 + year;
        c.literal(" ");
        readTime(c, f);
        c.literal(" GMT");
        if (c.finished()) return toSeconds(f, seconds);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    {
        Cursor c{text};
        c.oneOf(kDays, 7);
        c.literal(" ");
        f.month = c.oneOf(kMonths, 12) + 1;
        c.literal(" ");
        if (c.ok && c.at < text.size() && text[c.at] == ' ') {
            ++c.at;
            f.day = c.digits(1);
        } else {
            f.day = c.digits(2);
        }
        c.literal(" ");
        readTime(c, f);
        c.literal(" ");
        f.year = c.digits(4);
        if (c.finished()) return toSeconds(f, seconds);
    }
    return false;
}

}  // namespace pellux
