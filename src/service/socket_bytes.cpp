#include "service/socket_bytes.h"

// <linux/tcp.h> has the byte counts of tcp_info; glibc's <netinet/tcp.h>,
// which asio includes, has not, and the two do not mix in one file.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace Norvi {

std::optional<uint64_t> SocketInode(int fd) {
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(status.st_ino);
}

std::optional<uint64_t> SocketBytesMoved(int fd, uint64_t inode) {
  if (SocketInode(fd) != inode) return std::nullopt;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  return info.tcpi_bytes_received + info.tcpi_bytes_acked;
}

}  // namespace Norvi
