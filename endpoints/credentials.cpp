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

constexpr char kFake[] = "fake";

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

bool resolveTokenPath(std::array<char, kPathSize>& out) {
    return resolveLinks(endpointSettings().tokenFile, out);
}

void readTokenFile() {
    std::array<char, kPathSize> path;
    if (!resolveTokenPath(path)) return;
    long long size;
    int fd = openRegularFile(path.data(), size);
    if (fd < 0) return;
    TokenFileParser parser;
    char chunk[kTokenReadChunk];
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

// Writes all of `data` to a file, retrying after signals. False, with
// errno set, when the file takes less.
bool writeFully(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Closes `fd` keeping the errno of the step that failed before.
void closeKeepingErrno(int fd) {
    int cause = errno;
    ::close(fd);
    errno = cause;
}

// Makes a rename or removal in `path`'s directory survive a power cut.
// File systems that cannot sync a directory say EINVAL: nothing to do.
bool syncDirectoryOf(const char* path) {
    std::array<char, kPathSize> dir;
    if (!parentDirectory(path, dir)) {
        errno = ENAMETOOLONG;
        return false;
    }
    int fd = ::open(dir.data(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    closeKeepingErrno(fd);
    return synced;
}

// Removes the temporary file of a failed save, keeping the cause in errno.
bool abandonSave(int fd, const char* temp) {
    int cause = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp);
    errno = cause;
    return false;
}

// Replaces the token file atomically: a power cut leaves the old pair or the
// new one, never a torn file. True once the pair is on disk; false, with
// errno set and no temporary file left, when any step failed.
bool saveTokenFile(const char* token, const char* secret) {
    std::array<char, kPathSize> path;
    if (!resolveTokenPath(path)) return false;
    char temp[kPathSize];
    int n = std::snprintf(temp, sizeof temp, "%s.tmp", path.data());
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp) {
        errno = ENAMETOOLONG;
        return false;
    }
    char content[2 * kSlotSize];
    n = std::snprintf(content, sizeof content, "%s %s", token, secret);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof content) {
        errno = EOVERFLOW;
        return false;
    }

    ::unlink(temp);  // a leftover from an earlier power cut
    int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return abandonSave(fd, temp);
    if (!writeFully(fd, content, static_cast<std::size_t>(n)) || ::fsync(fd) != 0 ||
        ::rename(temp, path.data()) != 0)
        return abandonSave(fd, temp);
    // On FAT the file's size and first cluster live in the directory entry
    // the rename reused, written with the file's inode, not the directory:
    // without this second fsync a power cut can leave the old entry pointing
    // at freed clusters, which the boot-time check truncates to nothing.
    bool synced = ::fsync(fd) == 0;
    closeKeepingErrno(fd);
    return synced && syncDirectoryOf(path.data());
}

long leadingNumber(const char* text) {
    // Like atoi, but without undefined behaviour on overflow.
    return std::strtol(text, nullptr, 10);
}

}  // namespace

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

bool storableWord(const char* word) {
    if (word[0] == '\0') return false;
    for (const char* c = word; *c != '\0'; ++c)
        if (std::isspace(static_cast<unsigned char>(*c))) return false;
    return true;
}

int getToken(int socket, const QueryParamTable&) {
    readTokenFile();
    std::array<char, kTokenBodySize> body;
    const EndpointSettings& settings = endpointSettings();
    std::size_t length = formatTokenBody(body, settings.consumerKey.data(),
                                         settings.consumerSecret.data(), credentialSlots);
    if (!sendResponse(socket, buildOkHeader(static_cast<long long>(length), nullptr), body,
                      length)) {
        reportSystemError("send header to init page!");
        return kShortSend;
    }
    say("[tessora]Handle get_token: %s", kSecretMask);
    return kSent;
}

int postToken(int socket, const QueryParamTable& params) {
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
            say("[tessora]Handle post_token %d: %s - %s\n", 1, kSecretMask,
                        kSecretMask);
        } else if (type == 2 && storableWord(token) && storableWord(secret)) {
            say("[tessora]Handle post_token %d: %s - %s  & save to flash\n", 2,
                        kSecretMask, kSecretMask);
            // The client is told the pair is kept only once it is on disk.
            if (!saveTokenFile(token, secret)) {
                reportSystemError("[tessora]save access token!");
                sendText(socket, buildQuietNotFoundHeader("Token not saved !!"));
                return kSent;  // the refusal went
            }
            setSlot(credentialSlots.accessToken, token);
            setSlot(credentialSlots.accessSecret, secret);
        }
    }
    if (!sendText(socket, buildOkHeader(0, nullptr))) {
        reportSystemError("send header to postToken!");
        return kShortSend;
    }
    return kSent;
}

int rmToken(int socket, const QueryParamTable&) {
    // Removed before the answer, and whether or not the client is still
    // there: the pair must not come back at the next get_token.
    std::array<char, kPathSize> path;
    if (!resolveTokenPath(path)) {
        reportSystemError("[tessora]remove access token!");
        sendText(socket, buildQuietNotFoundHeader("Token not removed !!"));
        return kSent;  // the refusal went
    }
    switch (removeFile(path.data())) {
    case Removal::kRemoved:
        // A power cut after the answer must not bring the file back; should
        // the sync fail, the removal still stands in the running system.
        (void)syncDirectoryOf(path.data());
        break;
    case Removal::kAbsent:
        // Nothing to remove is a success. The console names a missing file
        // even where a read-only disk refused the unlink before looking.
        errno = ENOENT;
        reportSystemError("[tessora]remove access token!");
        break;
    case Removal::kFailed:
        reportSystemError("[tessora]remove access token!");
        sendText(socket, buildQuietNotFoundHeader("Token not removed !!"));
        return kSent;  // the refusal went
    }
    credentialSlots = CredentialSlots{};
    if (!sendText(socket, buildOkHeader(0, nullptr))) {
        reportSystemError("[tessora]send header to rmToken!");
        return kShortSend;
    }
    return kSent;
}

}  // namespace pellux
