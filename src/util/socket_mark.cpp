/*
 * Applies the agent's own firewall mark to a socket through SO_MARK.
 */
#include "util/socket_mark.hpp"

#include <sys/socket.h>

namespace korvane {

bool mark_agent_socket(int fd) {
    uint32_t mark = kAgentSocketMark;
    return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

}  // namespace korvane
