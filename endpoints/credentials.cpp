// Credential store: get_token, post_token, rm_token and the token file.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../server/server.h"
#include "endpoints.h"

namespace pellux {

CredentialSlots credentialSlots = {};

namespace {

constexpr char kMask[] = "******";
constexpr char kFake[] = "fake";
constexpr int kMaxLinkHops = 8;

// Longest body: both consumer fields and two pairs, all at 63 chars.
static_assert(sizeof("oauth_consumer_key=&oauth_signature=%26") - 1 + 2 * (kSlotSize - 1) +
                      2 * (2 + 2 * (kSlotSize - 1)) <
                  kTokenBodySize);

// Value texts are at most 63 chars; anything longer never reaches a slot.
void setSlot(std::array<char, kSlotSize>& slot, const char* text) {
    slot.fill('\0');
    std::memcpy(slot.data(), text, ::strnlen(text, kSlotSize - 1));
}

bool appendFormatted(std::array<char, kTokenBodySize>& out, std::size_t& length,
                     const char* a, const char* b) {
    int n = std::snprintf(out.data() + length, out.size() - length, "&%s&%s", a, b);
    if (n < 0 || static_cast<std::size_t>(n) >= out.size() - length) return false;
    length += static_cast<std::size_t>(n);
    return true;
}

// Follows symbolic links, dangling ones included, so that the file they
// point to is read and replaced while the link itself stays.
bool resolveLinks(const std::array<char, kSettingPathSize>& path,
                  std::array<char, kPathSize>& out) {
    // The setting is shorter than the holder: it was checked at start-up.
    static_assert(kSettingPathSize <= kPathSize);
    out.fill('\0');
    std::memcpy(out.data(), path.data(), path.size());
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        char target[kPathSize];
        ssize_t n = ::readlink(out.data(), target, sizeof target);
        if (n < 0) return true;  // not a link (or not there): this is the file
        if (static_cast<std::size_t>(n) >= sizeof target) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::array<char, kPathSize> link = out;
        std::string_view pointsTo(target, static_cast<std::size_t>(n));
        if (!joinLinkTarget(link.data(), pointsTo, out)) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
    errno = ELOOP;
    return false;
}

bool resolveTokenPath(std::array<char, kPathSize>& out) {
    return resolveLinks(settings.tokenFile, out);
}

void readTokenFile() {
    std::array<char, kPathSize> path;
    if (!resolveTokenPath(path)) return;
    int fd = openRegularFile(path.data());
    if (fd < 0) return;
    TokenFileParser parser;
    char chunk[256];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0 && parser.count < 2 && !parser.malformed)
        parser.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
    ::close(fd);
    parser.finish();
    if (got < 0 || parser.malformed) return;  // counts as unread

    setSlot(credentialSlots.tempToken, kFake);
    setSlot(credentialSlots.tempSecret, kFake);
    if (parser.count > 0) credentialSlots.accessToken = parser.words[0];
    if (parser.count > 1) credentialSlots.accessSecret = parser.words[1];
}

bool writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void syncDirectoryOf(const char* path) {
    std::array<char, kPathSize> dir;
    if (!parentDirectory(path, dir)) return;
    int fd = ::open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Replaces the token file atomically: a power cut leaves the old pair or the
// new one, never a torn file. Failures are passed over in silence.
void saveTokenFile() {
    std::array<char, kPathSize> path;
    if (!resolveTokenPath(path)) return;
    char temp[kPathSize];
    int n = std::snprintf(temp, sizeof temp, "%s.tmp", path.data());
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp) return;
    char content[2 * kSlotSize];
    n = std::snprintf(content, sizeof content, "%s %s", credentialSlots.accessToken.data(),
                      credentialSlots.accessSecret.data());
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof content) return;

    ::unlink(temp);  // a leftover from an earlier power cut
    int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = writeAll(fd, content, static_cast<std::size_t>(n)) && ::fsync(fd) == 0;
    if (!ok || ::rename(temp, path.data()) != 0) {
        ::close(fd);
        ::unlink(temp);
        return;
    }
    // On FAT the file's size and first cluster live in the directory entry
    // the rename reused, written with the file's inode, not the directory:
    // without this second fsync a power cut can leave the old entry pointing
    // at freed clusters, which the boot-time check truncates to nothing.
    ::fsync(fd);
    ::close(fd);
    syncDirectoryOf(path.data());
}

long leadingNumber(const char* text) {
    // Like atoi, but without undefined behaviour on overflow.
    return std::strtol(text, nullptr, 10);
}

// A client outside PELLUXD_CREDENTIAL_CLIENTS gets a 404 and changes
// nothing. An answer rather than a silent close: an integrator's own client
// on the wrong network sees why at once, even with the console discarded.
bool admitted(int socket, const char* route) {
    if (!settings.credentialClientsSet || settings.credentialClients.contains(peerAddress))
        return true;
    std::uint32_t a = peerAddress;
    std::printf("[tessora]Refused %s from %u.%u.%u.%u: not a credential client\n", route,
                a >> 24, a >> 16 & 255u, a >> 8 & 255u, a & 255u);
    // As for a page refused to its user, the send's result changes nothing.
    sendText(socket, formatNotFoundHeader("Client not allowed !!"));
    return false;
}

}  // namespace

const char* maskSecret(const char*) { return kMask; }

void TokenFileParser::feed(std::string_view chunk) {
    for (char c : chunk) {
        if (count == 2 || malformed) return;
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (inWord_) {
                ++count;
                inWord_ = false;
                length_ = 0;
            }
            continue;
        }
        // Never cut a long word into a shorter credential.
        if (c == '\0' || length_ == kSlotSize - 1) {
            malformed = true;
            return;
        }
        words[count][length_++] = c;
        inWord_ = true;
    }
}

void TokenFileParser::finish() {
    if (inWord_ && !malformed) ++count;
    inWord_ = false;
}

bool joinLinkTarget(std::string_view linkPath, std::string_view target,
                    std::array<char, kPathSize>& out) {
    std::size_t dirLength = 0;
    if (target.empty() || target.front() != '/') {
        std::size_t slash = linkPath.rfind('/');
        if (slash != std::string_view::npos) dirLength = slash + 1;
    }
    if (dirLength + target.size() >= out.size()) return false;
    std::array<char, kPathSize> joined = {};
    std::memcpy(joined.data(), linkPath.data(), dirLength);
    std::memcpy(joined.data() + dirLength, target.data(), target.size());
    out = joined;
    return true;
}

std::size_t formatTokenBody(std::array<char, kTokenBodySize>& out, const char* key,
                            const char* secret, const CredentialSlots& slots) {
    out.fill('\0');
    int n = std::snprintf(out.data(), out.size(), "oauth_consumer_key=%s&oauth_signature=%s%%26",
                          key, secret);
    if (n < 0 || static_cast<std::size_t>(n) >= out.size()) return 0;
    std::size_t length = static_cast<std::size_t>(n);
    if (slots.tempToken[0] != '\0' && slots.tempSecret[0] != '\0' &&
        !appendFormatted(out, length, slots.tempToken.data(), slots.tempSecret.data()))
        return 0;
    if (slots.accessToken[0] != '\0' && slots.accessSecret[0] != '\0' &&
        !appendFormatted(out, length, slots.accessToken.data(), slots.accessSecret.data()))
        return 0;
    return length;
}

std::size_t writtenFiles(std::array<char, kPathSize> (&out)[3]) {
    std::size_t count = 0;
    if (resolveTokenPath(out[count])) ++count;
    // The log is created and removed where it is configured, and appended
    // to where its links lead.
    out[count].fill('\0');
    std::memcpy(out[count].data(), settings.logFile.data(), settings.logFile.size());
    ++count;
    if (resolveLinks(settings.logFile, out[count])) ++count;
    return count;
}

int getToken(int socket, const QueryParamTable&) {
    if (!admitted(socket, "get_token")) return kNotApproved;
    readTokenFile();
    std::array<char, kTokenBodySize> body;
    std::size_t length = formatTokenBody(body, settings.consumerKey.data(),
                                         settings.consumerSecret.data(), credentialSlots);
    if (!sendText(socket, buildOkHeader(static_cast<long long>(length), nullptr)) ||
        !sendBytes(socket, body.data(), length)) {
        reportSystemError("send header to init page!");
        return kShortSend;
    }
    std::printf("[tessora]Handle get_token: %s", maskSecret(body.data()));
    return kSent;
}

int postToken(int socket, const QueryParamTable& params) {
    if (!admitted(socket, "post_token")) return kNotApproved;
    const char* typeText = lookupValue("post_token", params);
    if (typeText == nullptr) return kShortSend;  // no answer at all
    long type = leadingNumber(typeText);
    const char* token = lookupValue("token", params);
    const char* secret = lookupValue("secret", params);
    // Without a usable token and secret the stored pair stays as it was.
    if (token != nullptr && secret != nullptr) {
        if (type == 1) {
            // Kept in memory only, exactly as sent: an empty value hides the pair.
            setSlot(credentialSlots.tempToken, token);
            setSlot(credentialSlots.tempSecret, secret);
            std::printf("[tessora]Handle post_token %d: %s - %s\n", 1, maskSecret(token),
                        maskSecret(secret));
        } else if (type == 2 && token[0] != '\0' && secret[0] != '\0') {
            // An empty word could not be read back from the file.
            setSlot(credentialSlots.accessToken, token);
            setSlot(credentialSlots.accessSecret, secret);
            std::printf("[tessora]Handle post_token %d: %s - %s  & save to flash\n", 2,
                        maskSecret(token), maskSecret(secret));
            saveTokenFile();
        }
    }
    if (!sendText(socket, buildOkHeader(0, nullptr))) {
        reportSystemError("send header to postToken!");
        return kShortSend;
    }
    return kSent;
}

int rmToken(int socket, const QueryParamTable&) {
    if (!admitted(socket, "rm_token")) return kNotApproved;
    credentialSlots = CredentialSlots{};
    bool sent = sendText(socket, buildOkHeader(0, nullptr));
    if (!sent) reportSystemError("[tessora]send header to rmToken!");
    // Forget the pair on disk even if the client has gone: it must not come
    // back at the next get_token.
    std::array<char, kPathSize> path;
    if (!resolveTokenPath(path) || ::unlink(path.data()) != 0)
        reportSystemError("[tessora]remove access token!");
    return sent ? kSent : kShortSend;
}

}  // namespace pellux
