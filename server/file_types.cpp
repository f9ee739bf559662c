// The types of a household's files, for names the five fixed rows miss.
#include "file_answer.h"
#include "server.h"

namespace pellux {

namespace {

// Suffix without its dot, lower case; ended by an empty row. Only a name
// ending in .html or .htm is a page: every other one is shown, played or
// downloaded, and never runs as a page of the device.
constexpr MimeEntry kFileTypes[] = {
    // Pages, in a case the fixed ".html" row misses (INDEX.HTML).
    {"html", "text/html"},
    {"htm", "text/html"},
    // Text.
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/plain"},
    {"ini", "text/plain"},
    {"conf", "text/plain"},
    {"nfo", "text/plain"},
    {"srt", "text/plain"},
    {"csv", "text/csv"},
    {"xml", "application/xml"},
    {"vtt", "text/vtt"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"json", "application/json"},
    // Pictures.
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"avif", "image/avif"},
    // Sound.
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"flac", "audio/flac"},
    {"wav", "audio/wav"},
    // Video.
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    // Fonts.
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    // Documents and archives.
    {"pdf", "application/pdf"},
    {"epub", "application/epub+zip"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    // The web's own.
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {nullptr, nullptr},
};
static_assert(kFileTypes[sizeof kFileTypes / sizeof kFileTypes[0] - 1].suffix == nullptr);

constexpr char kDownload[] = "application/octet-stream";

constexpr bool fileTypesFit() {
    for (const MimeEntry* row = kFileTypes; row->suffix != nullptr; ++row) {
        if (std::string_view(row->type).size() >= kContentTypeSize) return false;
    }
    return sizeof(kDownload) <= kContentTypeSize;
}
static_assert(fileTypesFit(), "every content type must fit its holder");

}  // namespace

const char* fileTypeFor(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : slice(path, slash + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return kDownload;
    std::string_view suffix = slice(name, dot + 1);
    for (const MimeEntry* row = kFileTypes; row->suffix != nullptr; ++row) {
        if (equalsIgnoringCase(suffix, row->suffix)) return row->type;
    }
    return kDownload;
}

}  // namespace pellux
