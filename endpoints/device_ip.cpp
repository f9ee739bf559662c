// Device address (get_ip): the last configured IPv4 interface but "lo".
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "../server/server.h"
#include "endpoints.h"

namespace pellux {

int findDeviceAddress(std::array<char, kAddressSize>& holder) {
    int query = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (query < 0) {
        reportSystemError("socket");
        return -1;
    }
    alignas(struct ifreq) char list[kInterfaceListSize];
    struct ifconf conf;
    std::memset(&conf, 0, sizeof conf);
    conf.ifc_len = sizeof list;
    conf.ifc_buf = list;
    if (::ioctl(query, SIOCGIFCONF, &conf) == 0) {
        // The record size is the platform's: 32 bytes on 32-bit ARM, 40 on x86_64.
        std::size_t records = static_cast<std::size_t>(conf.ifc_len) / sizeof(struct ifreq);
        const struct ifreq* entries = reinterpret_cast<const struct ifreq*>(list);
        for (std::size_t i = 0; i < records; ++i) {
            char name[IFNAMSIZ + 1] = {};
            std::memcpy(name, entries[i].ifr_name, IFNAMSIZ);
            if (std::strcmp(name, "lo") == 0) continue;
            struct sockaddr_in address;
            std::memcpy(&address, &entries[i].ifr_addr, sizeof address);
            char dotted[16];
            dottedQuad(ntohl(address.sin_addr.s_addr), dotted);
            say("[tessora]open addr = [%s : %s]\n", name, dotted);
            static_assert(sizeof dotted <= kAddressSize);
            holder.fill('\0');
            std::memcpy(holder.data(), dotted, std::strlen(dotted));
        }
    }
    ::close(query);
    return 0;
}

int getIp(int socket, const QueryParamTable&) {
    std::array<char, kAddressSize> address = {};
    findDeviceAddress(address);
    say("[tessora]get ip = %s\n", address.data());
    std::size_t length = std::strlen(address.data());
    bool headerSent;
    if (!sendResponse(socket, buildOkHeader(static_cast<long long>(length), nullptr), address,
                      length, &headerSent)) {
        reportSystemError(headerSent ? "[tessora]get ip content." : "[tessora]get ip header.");
        return kShortSend;
    }
    say("[tessora]Handle getIp: %s", address.data());
    return kSent;
}

}  // namespace pellux
