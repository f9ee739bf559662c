// Header lines of a request, for the guards and the file answers. Pure: no
// sockets, no copies.
#include "server.h"

namespace pellux {

std::string_view trimBlanks(std::string_view s) {
    std::size_t from = 0;
    std::size_t to = s.size();
    while (from < to && (s[from] == ' ' || s[from] == '\t')) ++from;
    while (to > from && (s[to - 1] == ' ' || s[to - 1] == '\t')) --to;
    return slice(s, from, to - from);
}

std::string_view headerBlock(std::string_view request) {
    std::size_t firstEnd = request.find('\n');
    if (firstEnd == std::string_view::npos) return {};
    std::string_view rest = slice(request, firstEnd + 1);
    if (slice(rest, 0, 2) == "\r\n") return {};  // no header lines at all
    std::size_t end = rest.find("\r\n\r\n");
    // Keep the last line's own line end; drop the blank line.
    return end == std::string_view::npos ? rest : slice(rest, 0, end + 2);
}

void findHeaders(std::string_view block, const std::string_view* names, HeaderField* fields,
                 std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) fields[i] = {{}, 0, false};
    HeaderField* current = nullptr;  // the field of the line before, if asked for
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t end = block.find('\n', pos);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = slice(block, pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line = slice(line, 0, line.size() - 1);
        if (line.empty()) break;  // the blank line: the header is over
        if (line.front() == ' ' || line.front() == '\t') {
            // Obsolete folding: the previous line goes on here.
            if (current != nullptr) current->folded = true;
            continue;
        }
        current = nullptr;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = slice(line, 0, colon);
        for (std::size_t i = 0; i < count; ++i) {
            if (!equalsIgnoringCase(name, names[i])) continue;
            current = &fields[i];
            if (current->count == 0) current->value = trimBlanks(slice(line, colon + 1));
            ++current->count;
            break;
        }
    }
}

HeaderField findHeader(std::string_view block, std::string_view name) {
    HeaderField field;
    findHeaders(block, &name, &field, 1);
    return field;
}

std::string_view requestMethod(std::string_view requestText) {
    return slice(requestText, 0, requestText.find(' '));
}

}  // namespace pellux
