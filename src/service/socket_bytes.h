// The kernel's byte counts of a TCP socket, which move while the transport
// still waits for a whole chunk.
#pragma once

#include <cstdint>
#include <optional>

namespace Norvi {

// The socket's inode, which tells it from a later socket under the same
// number; nothing when `fd` is not a socket.
std::optional<uint64_t> SocketInode(int fd);

// Bytes received plus bytes the peer acknowledged on the TCP socket `fd`,
// when `fd` is still the socket with `inode`; nothing otherwise.
std::optional<uint64_t> SocketBytesMoved(int fd, uint64_t inode);

}  // namespace Norvi
