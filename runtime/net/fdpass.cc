// Descriptor passing over a unix socket (SCM_RIGHTS).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "runtime/net/conn.h"
#include "runtime/net/conn_impl.h"

namespace rt::net {

using internal::ErrnoStatus;

namespace {

// One byte with room for one descriptor.
struct FDMessage {
  char byte = 0;
  iovec iov{&byte, 1};
  // CMSG_SPACE includes padding: on 64-bit Linux it is 24 bytes, 16 of them header, so two ints
  // can fit and a peer may deliver a second descriptor.
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  FDMessage() {
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
  }
  // m points into this object's own iov and ctl, and a copy would still point at the source's.
  FDMessage(const FDMessage&) = delete;
  FDMessage& operator=(const FDMessage&) = delete;
};

}  // namespace

// Blocks until the byte is sent, polling if the socket is non-blocking. The caller's fd stays
// open; the receiver gets its own duplicate.
absl::Status SendFD(int sock, int fd) {
  FDMessage msg;
  msghdr& m = msg.m;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  for (;;) {
    // With MSG_NOSIGNAL a closed peer gives EPIPE instead of a SIGPIPE that could end the process.
    ssize_t n = ::sendmsg(sock, &m, MSG_NOSIGNAL);
    if (n == 1) return absl::OkStatus();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{sock, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // errno means something only when n is negative, so any other count is reported as EIO.
    return ErrnoStatus("sendmsg", n < 0 ? errno : EIO);
  }
}

// Waits for one message and returns its descriptor, which the caller then owns and must close.
absl::StatusOr<int> RecvFD(int sock) {
  FDMessage msg;
  msghdr& m = msg.m;
  for (;;) {
    // Sets close-on-exec as the descriptor arrives, leaving no gap in which a concurrent fork and
    // exec could inherit it.
    ssize_t n = ::recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{sock, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n < 0) return ErrnoStatus("recvmsg", errno);
    if (n == 0) return absl::UnavailableError("recvmsg: the peer closed without a descriptor");
    break;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
      // Any further descriptors of the message are closed.
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 1; i < count; i++) {
        int extra;
        std::memcpy(&extra, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        ::close(extra);
      }
      return fd;
    }
  }
  return absl::InvalidArgumentError("recvmsg: no descriptor with the byte");
}

}  // namespace rt::net
