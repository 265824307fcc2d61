#include "cmd/coordinator/sshgw.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "cmd/coordinator/remote.h"
#include "dashboard/builders.h"
#include "dashboard/hosts.h"
#include "internal/zubbers/zubbers.h"
#include "runtime/context.h"
#include "runtime/digest.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/net/bridge.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "taskling/client.h"

namespace coordinator {

namespace {

constexpr size_t kMaxKeyLine = 64 << 10;
constexpr int64_t kMaxListing = 1 << 20;
constexpr absl::Duration kListingLimit = absl::Seconds(5);
// Terminal output waiting for the client's window: past this, the terminal
// is not read until the client has taken some.
constexpr size_t kChanOutHigh = 256 << 10;
// Client input waiting for the terminal; more ends the connection.
constexpr size_t kMaxToTerminal = 4 << 20;
// After the session has ended: how long the client has to close.
constexpr absl::Duration kCloseGrace = absl::Seconds(10);
constexpr char kScpLink[] = "https://zu.example/issue/21140";

rt::Once libsshInit;

// "type base64" of a key, the form compared.
std::string KeyText(ssh_key k) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(k, &b64) != SSH_OK || b64 == nullptr) return "";
  std::string out = absl::StrCat(ssh_key_type_to_char(ssh_key_type(k)), " ", b64);
  ssh_string_free_char(b64);
  return out;
}

// The key of one authorized-keys line (options may come before the type).
absl::StatusOr<std::string> ParseKeyLine(const std::string& line) {
  std::vector<std::string> f = absl::StrSplit(line, absl::ByAnyChar(" \t"), absl::SkipEmpty());
  for (size_t i = 0; i + 1 < f.size(); i++) {
    enum ssh_keytypes_e t = ssh_key_type_from_name(f[i].c_str());
    if (t == SSH_KEYTYPE_UNKNOWN) continue;
    ssh_key k = nullptr;
    if (ssh_pki_import_pubkey_base64(f[i + 1].c_str(), t, &k) != SSH_OK || k == nullptr) {
      return absl::InvalidArgumentError("ssh: invalid key data");
    }
    std::string text = KeyText(k);
    ssh_key_free(k);
    if (text.empty()) return absl::InvalidArgumentError("ssh: key cannot be encoded");
    return text;
  }
  return absl::InvalidArgumentError("ssh: no key found");
}

bool SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

void setWinsize(int pty, int width, int height) {
  if (pty < 0 || width <= 0 || height <= 0) return;
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(height);
  ws.ws_col = static_cast<unsigned short>(width);
  ::ioctl(pty, TIOCSWINSZ, &ws);
}

}  // namespace

std::string userFromLorrinInstanceName(const std::string& name) {
  std::string_view s = name;
  if (s.substr(0, 8) == "mutable-") s.remove_prefix(8);
  if (s.substr(0, 5) != "user-") return "";
  s.remove_prefix(5);
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return "";
  return std::string(s.substr(0, dash));
}

std::vector<authorizedKey> parseAuthorizedKeys(const std::string& handle, std::string_view body) {
  libsshInit.Do([] { ssh_init(); });
  std::vector<authorizedKey> keys;
  for (absl::string_view raw : absl::StrSplit(absl::string_view(body.data(), body.size()), '\n')) {
    if (raw.size() > kMaxKeyLine) return {};
    std::string line(absl::StripAsciiWhitespace(raw));
    if (line.empty() || line[0] == '#') continue;
    auto k = ParseKeyLine(line);
    if (!k.ok()) {
      rt::log::Printf("parsing github user %s key %s: %s", rt::Quote(handle), rt::Quote(line),
                      std::string(k.status().message()));
      continue;
    }
    keys.push_back({line, *k});
  }
  return keys;
}

std::vector<authorizedKey> githubPublicKeys(rt::http::Client& http, const std::string& base, const std::string& handle) {
  std::string body;
  if (absl::StartsWith(base, "file://")) {
    // One file name: no separator, not hidden.
    if (handle.empty() || handle[0] == '.' || handle.find('/') != std::string::npos) return {};
    auto f = rt::File::Open(base.substr(7) + "/" + handle + ".keys");
    if (!f.ok()) return {};
    auto b = rt::ReadAllAtMost(**f, kMaxListing);
    if (!b.ok() || static_cast<int64_t>(b->size()) > kMaxListing) return {};
    body = *std::move(b);
  } else {
    const std::string url = base + "/" + rt::http::PathEscape(handle) + ".keys";
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kListingLimit);
    auto resp = http.Get(ctx, url);
    if (!resp.ok()) {
      cancel();
      rt::log::Printf("getting %s github keys: %s", handle, std::string(resp.status().message()));
      return {};
    }
    absl::StatusOr<std::string> b = std::string();
    if ((*resp)->status_code == 200) b = rt::ReadAllAtMost(*(*resp)->body, kMaxListing);
    (*resp)->body->Close().IgnoreError();
    cancel();
    if ((*resp)->status_code != 200 || !b.ok() || static_cast<int64_t>(b->size()) > kMaxListing) return {};
    body = *std::move(b);
  }
  return parseAuthorizedKeys(handle, body);
}

absl::StatusOr<std::unique_ptr<SSHKeyFile>> SSHKeyFile::Write(const std::string& pem) {
  RT_ASSIGN_OR_RETURN(std::string dir, rt::MakeTempDir("ssh-priv-key-"));
  std::unique_ptr<SSHKeyFile> f(new SSHKeyFile(dir, dir + "/key"));
  RT_RETURN_IF_ERROR(rt::WriteFile(f->path_, pem, 0600));
  return f;
}

SSHKeyFile::~SSHKeyFile() {
  if (absl::Status s = rt::RemoveAll(dir_); !s.ok()) rt::log::Printf("removing the SSH key file: %s", s.message());
}

struct SSHGateway::Impl {
  Options o;
  rt::Clock* clock = nullptr;
  ssh_bind bind = nullptr;
  std::unique_ptr<rt::http::Client> ownHTTP;
  rt::http::Client* http = nullptr;
  absl::Mutex mu;
  std::map<Conn*, std::shared_ptr<Conn>> conns ABSL_GUARDED_BY(mu);
  int live ABSL_GUARDED_BY(mu) = 0;  // Conn objects, also those a task still holds
  rt::net::Listener* listener ABSL_GUARDED_BY(mu) = nullptr;
  bool closed ABSL_GUARDED_BY(mu) = false;

  // The connections not logged in, oldest first (by accept number), and
  // how many of them each peer address holds.
  struct PreAuth {
    Conn* conn;
    std::string peer;
  };
  std::map<uint64_t, PreAuth> preAuth ABSL_GUARDED_BY(mu);
  std::map<Conn*, uint64_t> preAuthSeq ABSL_GUARDED_BY(mu);
  std::map<std::string, int> preAuthPerPeer ABSL_GUARDED_BY(mu);
  uint64_t nextSeq ABSL_GUARDED_BY(mu) = 0;

  void dropPreAuthLocked(Conn* c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = preAuthSeq.find(c);
    if (it == preAuthSeq.end()) return;
    auto p = preAuth.find(it->second);
    if (--preAuthPerPeer[p->second.peer] == 0) preAuthPerPeer.erase(p->second.peer);
    preAuth.erase(p);
    preAuthSeq.erase(it);
  }
  // The oldest connection not logged in (of peer, when given); null: none.
  // It leaves the budget, and the caller closes it after the lock.
  std::shared_ptr<Conn> evictOldestLocked(const std::string* peer) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (const auto& [seq, e] : preAuth) {
      if (peer != nullptr && e.peer != *peer) continue;
      auto it = conns.find(e.conn);
      std::shared_ptr<Conn> c = it == conns.end() ? nullptr : it->second;
      dropPreAuthLocked(e.conn);
      return c;
    }
    return nullptr;
  }
  // Admits a new connection of peer not yet logged in; false when it must
  // be closed (every served connection has logged in). The connections it
  // displaces are added to evicted.
  bool admitLocked(const std::shared_ptr<Conn>& c, const std::string& peer,
                   std::vector<std::shared_ptr<Conn>>* evicted) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (static_cast<int>(conns.size()) >= o.maxConns) {
      std::shared_ptr<Conn> old = evictOldestLocked(nullptr);
      if (old == nullptr) return false;
      evicted->push_back(std::move(old));
    }
    if (preAuthPerPeer[peer] >= std::max(1, o.maxPreAuthPerPeer)) {
      evicted->push_back(evictOldestLocked(&peer));
    } else if (static_cast<int>(preAuth.size()) >= std::max(1, o.maxPreAuth)) {
      evicted->push_back(evictOldestLocked(nullptr));
    }
    conns[c.get()] = c;
    const uint64_t seq = nextSeq++;
    preAuth[seq] = PreAuth{c.get(), peer};
    preAuthSeq[c.get()] = seq;
    preAuthPerPeer[peer]++;
    return true;
  }
};

// One SSH connection. Everything below is guarded by mu_; libssh's
// callbacks run under it (they come from calls made under it) and only
// note what happened; what ends the connection runs after those calls.
class SSHGateway::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(SSHGateway* gw, rt::net::ConnPtr tcp) : gw_(gw), g_(*gw->impl_), tcp_(std::move(tcp)) {
    absl::MutexLock l(&g_.mu);
    g_.live++;
  }
  ~Conn() {
    absl::MutexLock l(&g_.mu);
    g_.live--;
  }

  // Takes the connection up; false when it could not be (it is then closed).
  bool Start();
  // Ends the connection from outside.
  void Close() {
    absl::MutexLock l(&mu_);
    teardownLocked();
  }

 private:
  // Entry points, each on a task of its own.
  void onSocket();
  void onTerminal(uint32_t events);
  void onClientStderr();
  void startSession();
  void childEnded();

  // The steps of startSession (sshgw.cc says what each does).
  struct Target {
    std::string name;  // the lease's, without "mutable-"
    std::string owner, term, sshUser;
    bool plan9 = false;
    std::shared_ptr<remoteTaskling> lease;
    const dashboard::HostConfig* hc = nullptr;
    const dashboard::BuildConfig* bc = nullptr;
  };
  std::optional<Target> sessionTarget();
  bool connectAgent(const Target& t, int* sshFd);
  std::optional<std::vector<std::string>> terminalCommand(const Target& t);
  void startTerminal(const Target& t, const std::vector<std::string>& argv, int sshFd);

  void afterLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Drives the key exchange while it lasts; false when it failed (the
  // connection is then torn down).
  bool keyExchangeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void teardownLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void writeLocked(std::string_view text) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void flushChanOutLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void flushTerminalLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void armTerminalLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void closeChannelLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Writes text and ends the session (the client is told its status).
  void finish(const std::string& text, int status);
  void finishLocked(const std::string& text, int status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether key admits user; signed_: the client proved it holds the key.
  bool authorizeLocked(const std::string& user, ssh_key key, bool signed_) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void write(const std::string& text) {
    absl::MutexLock l(&mu_);
    writeLocked(text);
    afterLocked();
  }
  void onTimeout(bool grace);

  // libssh's callbacks (userdata: the Conn).
  static int AuthPubkey(ssh_session, const char* user, ssh_key key, char state, void* ud);
  static ssh_channel OpenSession(ssh_session, void* ud);
  static int PtyRequest(ssh_session, ssh_channel, const char* term, int w, int h, int, int, void* ud);
  static int WindowChange(ssh_session, ssh_channel, int w, int h, int, int, void* ud);
  static int ShellRequest(ssh_session, ssh_channel, void* ud);
  static int ExecRequest(ssh_session, ssh_channel, const char*, void* ud);
  static int Data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud);
  static void ChannelClose(ssh_session, ssh_channel, void* ud);
  static int WontBlock(ssh_session, ssh_channel, uint32_t, void* ud);
  int sessionRequestLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  SSHGateway* const gw_;
  Impl& g_;
  absl::Mutex mu_;
  rt::net::ConnPtr tcp_;
  int sockFd_ = -1;  // libssh's (a duplicate of tcp_'s)
  uint64_t sockWatch_ ABSL_GUARDED_BY(mu_) = 0;
  ssh_session session_ ABSL_GUARDED_BY(mu_) = nullptr;
  ssh_event event_ ABSL_GUARDED_BY(mu_) = nullptr;
  ssh_channel chan_ ABSL_GUARDED_BY(mu_) = nullptr;
  ssh_server_callbacks_struct serverCb_{};
  ssh_channel_callbacks_struct chanCb_{};
  bool kexDone_ ABSL_GUARDED_BY(mu_) = false;
  bool dead_ ABSL_GUARDED_BY(mu_) = false;
  bool sessionStarted_ ABSL_GUARDED_BY(mu_) = false;  // a shell or exec request came
  bool channelClosed_ ABSL_GUARDED_BY(mu_) = false;   // by either side
  bool closing_ ABSL_GUARDED_BY(mu_) = false;          // end once chanOut_ is written
  int exitStatus_ ABSL_GUARDED_BY(mu_) = 0;
  bool flushing_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t authTimer_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t loginTimer_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t graceTimer_ ABSL_GUARDED_BY(mu_) = 0;

  // Who logged in.
  std::string sshUser_ ABSL_GUARDED_BY(mu_);
  std::string owner_ ABSL_GUARDED_BY(mu_);  // lorrin name of the key's holder
  std::map<std::string, std::vector<authorizedKey>> listings_ ABSL_GUARDED_BY(mu_);  // per handle

  // The pseudo-terminal request.
  bool pty_ ABSL_GUARDED_BY(mu_) = false;
  std::string term_ ABSL_GUARDED_BY(mu_);
  int width_ ABSL_GUARDED_BY(mu_) = 0, height_ ABSL_GUARDED_BY(mu_) = 0;

  // The terminal client.
  int master_ ABSL_GUARDED_BY(mu_) = -1;
  uint64_t masterWatch_ ABSL_GUARDED_BY(mu_) = 0;
  int errFd_ ABSL_GUARDED_BY(mu_) = -1;  // the client's standard error, our end
  uint64_t errWatch_ ABSL_GUARDED_BY(mu_) = 0;
  std::unique_ptr<rt::Command> cmd_ ABSL_GUARDED_BY(mu_);
  bool terminalEnded_ ABSL_GUARDED_BY(mu_) = false;
  std::string chanOut_ ABSL_GUARDED_BY(mu_);   // for the client
  std::string toTerminal_ ABSL_GUARDED_BY(mu_);  // from the client
  rt::net::ConnPtr agentSide_ ABSL_GUARDED_BY(mu_);  // our end of the bridge to the agent
  rt::CancelFunc stopRenew_ ABSL_GUARDED_BY(mu_);
};

bool SSHGateway::Conn::Start() {
  absl::MutexLock l(&mu_);
  int fd = rt::net::SocketFD(*tcp_);
  if (fd >= 0) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    dead_ = true;
    tcp_->Close().IgnoreError();
    return false;
  }
  sockFd_ = fd;
  session_ = ssh_new();
  if (session_ == nullptr || ssh_bind_accept_fd(g_.bind, session_, fd) != SSH_OK) {
    rt::log::Printf("ssh: accept: %s", session_ ? ssh_get_error(g_.bind) : "no session");
    if (session_ == nullptr) ::close(fd);
    teardownLocked();
    return false;
  }
  ssh_set_blocking(session_, 0);
  serverCb_.userdata = this;
  serverCb_.auth_pubkey_function = &Conn::AuthPubkey;
  serverCb_.channel_open_request_session_function = &Conn::OpenSession;
  ssh_callbacks_init(&serverCb_);
  ssh_set_server_callbacks(session_, &serverCb_);
  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY);
  event_ = ssh_event_new();
  std::weak_ptr<Conn> weak = weak_from_this();
  sockWatch_ = rt::net::WatchFD(sockFd_, [weak](uint32_t) {
    if (auto c = weak.lock()) c->onSocket();
  });
  if (event_ == nullptr || sockWatch_ == 0) {
    teardownLocked();
    return false;
  }
  authTimer_ = g_.clock->ScheduleAt(g_.clock->Now() + g_.o.authTimeout, [weak] {
    if (auto c = weak.lock()) c->onTimeout(false);
  });
  loginTimer_ = g_.clock->ScheduleAt(g_.clock->Now() + g_.o.loginTimeout, [weak] {
    if (auto c = weak.lock()) c->onTimeout(false);
  });
  if (!keyExchangeLocked()) return false;
  afterLocked();
  return true;
}

bool SSHGateway::Conn::keyExchangeLocked() {
  if (kexDone_) return true;
  int rc = ssh_handle_key_exchange(session_);
  if (rc == SSH_OK) {
    kexDone_ = true;
    ssh_event_add_session(event_, session_);
  } else if (rc != SSH_AGAIN) {
    teardownLocked();
    return false;
  }
  return true;
}

void SSHGateway::Conn::onTimeout(bool grace) {
  // On a task: the clock's thread must not wait for the lock.
  std::shared_ptr<Conn> self = shared_from_this();
  auto run = [self, grace] {
    absl::MutexLock l(&self->mu_);
    // Either limit (login, session) ends a connection without a session.
    if (grace || !self->sessionStarted_) self->teardownLocked();
  };
  if (!rt::TaskPool::Shared().Run(run).ok()) rt::log::Printf("ssh: no task for a connection's time limit");
}

void SSHGateway::Conn::onSocket() {
  absl::MutexLock l(&mu_);
  if (dead_ || !keyExchangeLocked()) return;
  if (kexDone_ && ssh_event_dopoll(event_, 0) == SSH_ERROR) {
    teardownLocked();
    return;
  }
  afterLocked();
}

void SSHGateway::Conn::afterLocked() {
  if (dead_) return;
  if ((ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
    teardownLocked();
    return;
  }
  if (channelClosed_ && chan_ != nullptr && !closing_) {
    // The client closed its side: the session is over.
    closing_ = true;
    chanOut_.clear();
  }
  if (closing_ && chanOut_.empty()) closeChannelLocked();
  uint32_t ev = EPOLLIN;
  if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) ev |= EPOLLOUT;
  rt::net::ArmFD(sockWatch_, sockFd_, ev);
}

void SSHGateway::Conn::closeChannelLocked() {
  if (graceTimer_ != 0 || chan_ == nullptr) return;
  if (!channelClosed_) {
    ssh_channel_request_send_exit_status(chan_, exitStatus_);
    ssh_channel_send_eof(chan_);
  }
  ssh_channel_close(chan_);  // also the answer to the client's close
  std::weak_ptr<Conn> weak = weak_from_this();
  graceTimer_ = g_.clock->ScheduleAt(g_.clock->Now() + kCloseGrace, [weak] {
    if (auto c = weak.lock()) c->onTimeout(true);
  });
}

// Ends everything the connection holds; later calls end what came since.
void SSHGateway::Conn::teardownLocked() {
  dead_ = true;
  if (authTimer_ != 0) g_.clock->Unschedule(authTimer_);
  if (loginTimer_ != 0) g_.clock->Unschedule(loginTimer_);
  if (graceTimer_ != 0) g_.clock->Unschedule(graceTimer_);
  authTimer_ = loginTimer_ = graceTimer_ = 0;
  if (sockWatch_ != 0) rt::net::UnwatchFD(sockWatch_, sockFd_);
  sockWatch_ = 0;
  if (masterWatch_ != 0) rt::net::UnwatchFD(masterWatch_, master_);
  masterWatch_ = 0;
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  if (errWatch_ != 0) rt::net::UnwatchFD(errWatch_, errFd_);
  errWatch_ = 0;
  if (errFd_ >= 0) ::close(errFd_);
  errFd_ = -1;
  if (stopRenew_) stopRenew_();
  if (agentSide_) agentSide_->Close().IgnoreError();
  agentSide_ = nullptr;
  if (event_ != nullptr) {
    if (kexDone_ && session_ != nullptr) ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  if (session_ != nullptr) {
    ssh_silent_disconnect(session_);
    ssh_free(session_);  // closes sockFd_
    session_ = nullptr;
    chan_ = nullptr;
  }
  tcp_->Close().IgnoreError();
  if (cmd_) {
    // The terminal client is stopped and reaped on a task of its own.
    std::shared_ptr<rt::Command> cmd(std::move(cmd_));
    if (!rt::TaskPool::Shared().Run([cmd] {
          cmd->Kill().IgnoreError();
          cmd->Wait().IgnoreError();
        }).ok()) {
      cmd->Kill().IgnoreError();
      cmd->Wait().IgnoreError();
    }
  }
  gw_->remove(this);
}

void SSHGateway::Conn::writeLocked(std::string_view text) {
  if (dead_ || closing_ || chan_ == nullptr) return;
  chanOut_.append(text.data(), text.size());
  flushChanOutLocked();
}

void SSHGateway::Conn::flushChanOutLocked() {
  if (flushing_ || dead_ || chan_ == nullptr || channelClosed_) return;
  flushing_ = true;
  while (!chanOut_.empty()) {
    uint32_t win = ssh_channel_window_size(chan_);
    if (win == 0) break;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>({chanOut_.size(), win, 32 << 10}));
    int rc = ssh_channel_write(chan_, chanOut_.data(), n);
    if (rc <= 0) break;
    chanOut_.erase(0, static_cast<size_t>(rc));
  }
  flushing_ = false;
  // Room again: the terminal may be read.
  if (chanOut_.size() < kChanOutHigh) armTerminalLocked();
}

void SSHGateway::Conn::armTerminalLocked() {
  if (masterWatch_ == 0 || terminalEnded_) return;
  uint32_t ev = 0;
  if (chanOut_.size() < kChanOutHigh) ev |= EPOLLIN;
  if (!toTerminal_.empty()) ev |= EPOLLOUT;
  if (ev != 0) rt::net::ArmFD(masterWatch_, master_, ev);
}

void SSHGateway::Conn::flushTerminalLocked() {
  while (master_ >= 0 && !toTerminal_.empty()) {
    ssize_t n = ::write(master_, toTerminal_.data(), toTerminal_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // full (EAGAIN), or the terminal has gone
    toTerminal_.erase(0, static_cast<size_t>(n));
  }
}

void SSHGateway::Conn::finish(const std::string& text, int status) {
  absl::MutexLock l(&mu_);
  finishLocked(text, status);
  afterLocked();
}

void SSHGateway::Conn::finishLocked(const std::string& text, int status) {
  writeLocked(text);
  exitStatus_ = status;
  closing_ = true;
}

void SSHGateway::Conn::onTerminal(uint32_t events) {
  absl::MutexLock l(&mu_);
  if (dead_ || masterWatch_ == 0 || terminalEnded_) return;
  if ((events & EPOLLOUT) != 0) flushTerminalLocked();
  bool ended = false;
  char buf[16 << 10];
  while (chanOut_.size() < kChanOutHigh) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {  // EIO: every holder of the terminal's other side has gone
      ended = true;
      break;
    }
    chanOut_.append(buf, static_cast<size_t>(n));
  }
  flushChanOutLocked();
  if (ended) {
    terminalEnded_ = true;
    std::shared_ptr<Conn> self = shared_from_this();
    if (!rt::TaskPool::Shared().Run([self] { self->childEnded(); }).ok()) {
      finishLocked("", 255);
    }
  } else {
    armTerminalLocked();
  }
  afterLocked();
}

void SSHGateway::Conn::onClientStderr() {
  absl::MutexLock l(&mu_);
  if (dead_ || errWatch_ == 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(errFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      rt::net::ArmFD(errWatch_, errFd_, EPOLLIN);
      break;
    }
    if (n <= 0) {
      rt::net::UnwatchFD(errWatch_, errFd_);
      errWatch_ = 0;
      ::close(errFd_);
      errFd_ = -1;
      break;
    }
    // The terminal shows what the client writes on its standard error.
    writeLocked(std::string_view(buf, static_cast<size_t>(n)));
  }
  afterLocked();
}

// The program has closed the terminal: it is stopped and waited for, what
// it wrote on its standard error is passed on, and the session ends with
// its exit status.
void SSHGateway::Conn::childEnded() {
  std::unique_ptr<rt::Command> cmd;
  {
    absl::MutexLock l(&mu_);
    cmd = std::move(cmd_);
  }
  int status = 255;
  if (cmd) {
    cmd->Kill().IgnoreError();
    auto st = cmd->Wait();
    if (st.ok() && st->exited) status = st->exit_code;
  }
  onClientStderr();
  absl::MutexLock l(&mu_);
  finishLocked("", status);
  afterLocked();
}

bool SSHGateway::Conn::authorizeLocked(const std::string& user, ssh_key key, bool signed_) {
  // The owner comes from the lease table; the name's text serves only a
  // name that is no lease, which is then refused after the login.
  std::string name = user;
  if (absl::StartsWith(name, "mutable-")) name = name.substr(8);
  std::string owner;
  if (auto lease = g_.o.remote->lookup(name)) {
    if (!absl::StartsWith(lease->User, "user-")) return false;
    owner = lease->User.substr(5);
  } else {
    owner = userFromLorrinInstanceName(user);
  }
  if (owner.empty()) return false;
  std::optional<std::string> handle = zubbers::KnownGitHubOfLorrinUser(owner);
  if (!handle) return false;
  auto it = listings_.find(*handle);
  if (it == listings_.end()) {
    it = listings_.emplace(*handle, githubPublicKeys(*g_.http, g_.o.keysURL, *handle)).first;
  }
  const std::string offered = KeyText(key);
  if (offered.empty()) return false;
  bool matched = false;
  std::string line;
  for (const auto& k : it->second) {
    // Every key is compared, in constant time.
    if (rt::ConstantTimeEqual(k.PublicKey, offered) && !matched) {
      matched = true;
      line = k.AuthorizedLine;
    }
  }
  if (!matched) return false;
  if (signed_) rt::log::Printf("for instance %s, github user %s key matched: %s", rt::Quote(user), rt::Quote(*handle), line);
  owner_ = owner;
  return true;
}

int SSHGateway::Conn::AuthPubkey(ssh_session, const char* user, ssh_key key, char state, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  if (state == SSH_PUBLICKEY_STATE_WRONG || user == nullptr || key == nullptr) return SSH_AUTH_DENIED;
  if (!c->authorizeLocked(user, key, state == SSH_PUBLICKEY_STATE_VALID)) return SSH_AUTH_DENIED;
  if (state == SSH_PUBLICKEY_STATE_VALID) {
    c->sshUser_ = user;
    if (c->loginTimer_ != 0) c->g_.clock->Unschedule(c->loginTimer_);
    c->loginTimer_ = 0;
    c->gw_->loggedIn(c);
  }
  return SSH_AUTH_SUCCESS;
}

ssh_channel SSHGateway::Conn::OpenSession(ssh_session session, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  // One session per connection, once logged in.
  if (c->sshUser_.empty() || c->chan_ != nullptr) return nullptr;
  c->chan_ = ssh_channel_new(session);
  if (c->chan_ == nullptr) return nullptr;
  c->chanCb_.userdata = c;
  c->chanCb_.channel_pty_request_function = &Conn::PtyRequest;
  c->chanCb_.channel_pty_window_change_function = &Conn::WindowChange;
  c->chanCb_.channel_shell_request_function = &Conn::ShellRequest;
  c->chanCb_.channel_exec_request_function = &Conn::ExecRequest;
  c->chanCb_.channel_data_function = &Conn::Data;
  c->chanCb_.channel_close_function = &Conn::ChannelClose;
  c->chanCb_.channel_write_wontblock_function = &Conn::WontBlock;
  ssh_callbacks_init(&c->chanCb_);
  ssh_set_channel_callbacks(c->chan_, &c->chanCb_);
  return c->chan_;
}

int SSHGateway::Conn::PtyRequest(ssh_session, ssh_channel, const char* term, int w, int h, int, int, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  if (c->pty_ || c->sessionStarted_) return -1;
  c->pty_ = true;
  c->term_ = term ? term : "";
  c->width_ = w;
  c->height_ = h;
  return 0;
}

int SSHGateway::Conn::WindowChange(ssh_session, ssh_channel, int w, int h, int, int, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  c->width_ = w;
  c->height_ = h;
  setWinsize(c->master_, w, h);
  return 0;
}

int SSHGateway::Conn::sessionRequestLocked() {
  if (sessionStarted_) return 1;
  sessionStarted_ = true;
  if (authTimer_ != 0) g_.clock->Unschedule(authTimer_);
  authTimer_ = 0;
  std::shared_ptr<Conn> self = shared_from_this();
  if (!rt::TaskPool::Shared().Run([self] { self->startSession(); }).ok()) {
    rt::log::Printf("ssh: no task for a session");
    closing_ = true;
  }
  return 0;
}

int SSHGateway::Conn::ShellRequest(ssh_session, ssh_channel, void* ud) {
  return static_cast<Conn*>(ud)->sessionRequestLocked();
}

int SSHGateway::Conn::ExecRequest(ssh_session, ssh_channel, const char*, void* ud) {
  // The command is not run: the gateway offers a terminal only.
  return static_cast<Conn*>(ud)->sessionRequestLocked();
}

int SSHGateway::Conn::Data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  if (c->terminalEnded_) return static_cast<int>(len);
  c->toTerminal_.append(static_cast<const char*>(data), len);
  if (c->toTerminal_.size() > kMaxToTerminal) {
    c->toTerminal_.clear();
    c->channelClosed_ = true;  // a client that sends without end is let go
    return static_cast<int>(len);
  }
  c->flushTerminalLocked();
  c->armTerminalLocked();
  return static_cast<int>(len);
}

void SSHGateway::Conn::ChannelClose(ssh_session, ssh_channel, void* ud) {
  static_cast<Conn*>(ud)->channelClosed_ = true;
}

int SSHGateway::Conn::WontBlock(ssh_session, ssh_channel, uint32_t, void* ud) {
  static_cast<Conn*>(ud)->flushChanOutLocked();
  return 0;
}

// The session: the steps run in order on one task, each ending the session
// with what the client is told when it fails; the agent is called without
// the lock.
void SSHGateway::Conn::startSession() {
  std::optional<Target> t = sessionTarget();
  if (!t) return;
  int sshFd = -1;  // the machine's SSH server, for the ssh program
  struct CloseFD {
    int& fd;
    ~CloseFD() {
      if (fd >= 0) ::close(fd);
    }
  } closeSSHFd{sshFd};
  rt::log::Printf("connecting to ssh to instance %s ...", rt::Quote(t->name));
  write(absl::StrCat("# Welcome to the lorrin ssh proxy, ", t->owner, ".\n", "# Connecting to/starting remote ssh...\n",
                     "#\n"));
  if (!t->plan9 && !connectAgent(*t, &sshFd)) return;
  std::optional<std::vector<std::string>> argv = terminalCommand(*t);
  if (!argv) return;
  startTerminal(*t, *argv, sshFd);
}

// Who logged in and what for: the lease, its host and builder types, and
// the machine's SSH user; the lease is renewed from here on. nullopt when
// the session was ended (with the client told why).
std::optional<SSHGateway::Conn::Target> SSHGateway::Conn::sessionTarget() {
  Target t;
  bool pty;
  {
    absl::MutexLock l(&mu_);
    if (dead_) return std::nullopt;
    t.owner = owner_;
    t.term = term_;
    t.name = sshUser_;
    pty = pty_;
  }
  const Options& o = g_.o;
  const bool mutableHost = absl::StartsWith(t.name, "mutable-");
  if (mutableHost) t.name = t.name.substr(8);
  auto refuse = [&](const std::string& text) -> std::optional<Target> {
    finish(text, 1);
    return std::nullopt;
  };
  if (!pty) return refuse(absl::StrCat("scp etc not yet supported; ", kScpLink, "\n"));
  if (o.lorrinPublicKey.empty()) return refuse("invalid lorrin-ssh-public-key");
  t.lease = o.remote->lookup(t.name);
  // A lease that is not the logged-in owner's is as unknown as none.
  if (!t.lease || t.lease->User != "user-" + t.owner) return refuse(absl::StrCat("unknown instance ", rt::Quote(t.name)));
  auto hit = dashboard::Hosts().find(t.lease->HostType);
  if (hit == dashboard::Hosts().end()) {
    return refuse(
        absl::StrCat("instance ", rt::Quote(t.name), " has unknown host type ", rt::Quote(t.lease->HostType), "\n"));
  }
  auto bit = dashboard::Builders().find(t.lease->BuilderType);
  if (bit == dashboard::Builders().end()) {
    return refuse(absl::StrCat("instance ", rt::Quote(t.name), " has unknown builder type ",
                               rt::Quote(t.lease->BuilderType), "\n"));
  }
  t.hc = hit->second.get();
  t.bc = bit->second.get();
  {
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    absl::MutexLock l(&mu_);
    if (dead_) {
      cancel();
      return std::nullopt;
    }
    stopRenew_ = cancel;
    o.remote->renew(t.lease, ctx);
  }
  t.sshUser = t.hc->SSHUsername;
  t.plan9 = t.bc->ZUOS() == "plan9";
  if (t.sshUser.empty() && !t.plan9) {
    return refuse(absl::StrCat("instance ", rt::Quote(t.name), " host type ", rt::Quote(t.hc->HostType),
                               " does not have SSH configured\n"));
  }
  if (t.hc->IsReverse && !t.hc->IsHermetic() && !mutableHost) {
    return refuse(absl::StrCat("WARNING: instance ", rt::Quote(t.name), " host type ", rt::Quote(t.hc->HostType),
                               " is not currently\n", "configured to have a hermetic filesystem per boot.\n",
                               "You must be careful not to modify machine state\n",
                               "that will affect future builds. Do you agree? If so,\n",
                               "run lorrin ssh --i-will-not-break-the-host <INST>\n"));
  }
  return t;
}

// The machine's SSH server through the agent's "/connect-ssh", joined to our
// end of a socket pair whose other end (*sshFd) goes to ssh as a descriptor.
// false when the session was ended.
bool SSHGateway::Conn::connectAgent(const Target& t, int* sshFd) {
  auto conn = t.lease->tc->ConnectSSH(t.sshUser, g_.o.lorrinPublicKey);
  rt::log::Printf("taskling(%s).ConnectSSH = %s, %s", rt::Quote(t.name), conn.ok() ? "connection" : "nil",
                  conn.ok() ? "<nil>" : std::string(conn.status().message()));
  if (!conn.ok()) {
    finish(absl::StrCat("failed to connect to ssh on ", t.name, ": ", conn.status().message(), "\n"), 1);
    return false;
  }
  auto pair = rt::net::SocketPair();
  if (!pair.ok()) {
    (*conn)->Close().IgnoreError();
    finish(absl::StrCat("local socket error: ", pair.status().message(), "\n"), 1);
    return false;
  }
  *sshFd = pair->second;
  {
    absl::MutexLock l(&mu_);
    if (dead_) {
      (*conn)->Close().IgnoreError();
      pair->first->Close().IgnoreError();
      return false;
    }
    agentSide_ = pair->first;
  }
  rt::net::Bridge(*conn, pair->first).IgnoreError();
  rt::log::Printf("ssh connection for %s: handed to ssh as a descriptor", t.name);
  return true;
}

// The machine's places shown to the user, and the terminal client's
// command line (ssh, or drawterm for Plan 9); nullopt when the session was
// ended.
std::optional<std::vector<std::string>> SSHGateway::Conn::terminalCommand(const Target& t) {
  const Options& o = g_.o;
  std::shared_ptr<taskling::Client> tc = t.lease->tc;
  auto [wctx, wcancel] = rt::WithTimeout(rt::Background(), absl::Seconds(10));
  auto workDir = tc->WorkDir(wctx);
  wcancel();
  if (!workDir.ok()) {
    finish(absl::StrCat("Error getting WorkDir: ", workDir.status().message(), "\n"), 1);
    return std::nullopt;
  }
  std::string ipHost, ipPort;
  absl::Status splitErr = rt::net::SplitHostPort(tc->IPPort(), &ipHost, &ipPort);
  const std::string& wd = *workDir;
  write(absl::StrCat("# `lorrin push` and the builders use:\n", "# - workdir: ", wd, "\n", "# - ZUROOT: ", wd,
                     "/zu\n", "# - ZUPATH: ", wd, "/zupath\n", "# - env: ", absl::StrJoin(t.bc->Env(), " "), "\n",
                     "# Happy debugging.\n"));
  rt::log::Printf("ssh to %s: starting ssh -p %d for %s@localhost", t.name, 0, t.sshUser);
  if (t.plan9) {
    write(absl::StrCat("# Plan9 user/pass: glenda/", o.plan9Password, "\n"));
    if (!splitErr.ok()) {
      finish(absl::StrCat("# Failed to get IP out of ", rt::Quote(tc->IPPort()), ": ", splitErr.message(), "\n"), 1);
      return std::nullopt;
    }
    return std::vector<std::string>{o.drawtermProgram, "-a", ipHost, "-c", ipHost, "-u", "glenda", "-k", "user=glenda"};
  }
  return std::vector<std::string>{o.sshProgram,
                                  "-F", "/dev/null",  // the coordinator host's configuration plays no part
                                  "-p", "22", "-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no",
                                  "-o", "IdentitiesOnly=yes", "-o", "ProxyCommand=" + o.fdpassProgram, "-o",
                                  "ProxyUseFdpass=yes", "-i", o.hostKeyFile, t.sshUser + "@localhost"};
}

// The terminal client on a pseudo-terminal of ours, handed sshFd (unless
// -1) over its standard error's socket; from here the terminal, the
// client's standard error and the SSH socket wait in the poller.
void SSHGateway::Conn::startTerminal(const Target& t, const std::vector<std::string>& argv, int sshFd) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char slave[128] = {};
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slave, sizeof slave) != 0 ||
      !SetNonBlocking(master)) {
    rt::log::Printf("running ssh client to %s: %s", t.name, std::strerror(errno));
    if (master >= 0) ::close(master);
    return finish("", 1);
  }
  int errPair[2] = {-1, -1};
  if (!t.plan9 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, errPair) != 0) {
    rt::log::Printf("running ssh client to %s: socketpair: %s", t.name, std::strerror(errno));
    ::close(master);
    return finish("", 1);
  }
  auto cmd = std::make_unique<rt::Command>(argv);
  cmd->env = std::vector<std::string>{"TERM=" + t.term};
  cmd->terminal = slave;
  cmd->new_session = true;
  cmd->stderr_fd = errPair[1];
  {
    absl::MutexLock l(&mu_);
    setWinsize(master, width_, height_);
  }
  absl::Status started = cmd->Start();
  if (errPair[1] >= 0) ::close(errPair[1]);
  if (!started.ok()) {
    rt::log::Printf("running ssh client to %s: %s", t.name, std::string(started.message()));
    ::close(master);
    if (errPair[0] >= 0) ::close(errPair[0]);
    return finish("", 1);
  }
  if (sshFd >= 0) {
    if (absl::Status s = rt::net::SendFD(errPair[0], sshFd); !s.ok()) {
      rt::log::Printf("ssh to %s: handing over the connection: %s", t.name, std::string(s.message()));
    }
    SetNonBlocking(errPair[0]);
  }
  absl::MutexLock l(&mu_);
  master_ = master;
  errFd_ = errPair[0];
  cmd_ = std::move(cmd);
  if (dead_) {
    teardownLocked();  // stops the program just started
    return;
  }
  std::weak_ptr<Conn> weak = weak_from_this();
  masterWatch_ = rt::net::WatchFD(master_, [weak](uint32_t ev) {
    if (auto c = weak.lock()) c->onTerminal(ev);
  });
  if (errFd_ >= 0) {
    errWatch_ = rt::net::WatchFD(errFd_, [weak](uint32_t) {
      if (auto c = weak.lock()) c->onClientStderr();
    });
    if (errWatch_ != 0) rt::net::ArmFD(errWatch_, errFd_, EPOLLIN);
  }
  if (masterWatch_ == 0) {
    finishLocked("", 1);
  } else {
    flushTerminalLocked();
    armTerminalLocked();
  }
  afterLocked();
}

SSHGateway::SSHGateway(Options o) : impl_(std::make_unique<Impl>()) {
  impl_->o = std::move(o);
  impl_->clock = impl_->o.clock ? impl_->o.clock : &rt::RealClock();
  if (impl_->o.http == nullptr) {
    impl_->ownHTTP = std::make_unique<rt::http::Client>();
    impl_->http = impl_->ownHTTP.get();
  } else {
    impl_->http = impl_->o.http;
  }
}

absl::StatusOr<std::unique_ptr<SSHGateway>> SSHGateway::New(Options o) {
  libsshInit.Do([] { ssh_init(); });
  if (o.remote == nullptr) return absl::InvalidArgumentError("ssh gateway: no lease table");
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(o.hostKeyPEM.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    return absl::InvalidArgumentError("ssh gateway: the host key does not parse");
  }
  std::unique_ptr<SSHGateway> gw(new SSHGateway(std::move(o)));
  gw->impl_->bind = ssh_bind_new();
  if (gw->impl_->bind == nullptr) {
    ssh_key_free(key);
    return absl::InternalError("ssh gateway: no bind");
  }
  // The bind owns the key from here on.
  if (ssh_bind_options_set(gw->impl_->bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    ssh_key_free(key);
    return absl::InvalidArgumentError(absl::StrCat("ssh gateway: host key: ", ssh_get_error(gw->impl_->bind)));
  }
  return gw;
}

SSHGateway::~SSHGateway() {
  Close();
  {
    absl::MutexLock l(&impl_->mu);
    auto none = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(impl_->mu) {
      return impl_->conns.empty() && impl_->listener == nullptr && impl_->live == 0;
    };
    impl_->mu.Await(absl::Condition(&none));
  }
  if (impl_->bind != nullptr) ssh_bind_free(impl_->bind);
}

absl::Status SSHGateway::Serve(std::unique_ptr<rt::net::Listener> l) {
  {
    absl::MutexLock ml(&impl_->mu);
    if (impl_->closed) return absl::CancelledError("ssh gateway closed");
    impl_->listener = l.get();
  }
  absl::Status err;
  for (;;) {
    auto c = l->Accept();
    if (!c.ok()) {
      err = c.status();
      break;
    }
    auto conn = std::make_shared<Conn>(this, *c);
    std::string peer, port;
    if (!rt::net::SplitHostPort((*c)->RemoteAddr(), &peer, &port).ok()) peer = (*c)->RemoteAddr();
    std::vector<std::shared_ptr<Conn>> evicted;
    bool admitted;
    {
      absl::MutexLock ml(&impl_->mu);
      admitted = !impl_->closed && impl_->admitLocked(conn, peer, &evicted);
    }
    // Closed after the lock: a closing connection leaves the table.
    for (auto& old : evicted) {
      if (old) old->Close();
    }
    if (!admitted) {
      (*c)->Close().IgnoreError();
      continue;
    }
    conn->Start();
  }
  absl::MutexLock ml(&impl_->mu);
  impl_->listener = nullptr;
  return impl_->closed ? absl::CancelledError("ssh gateway closed") : err;
}

void SSHGateway::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    absl::MutexLock l(&impl_->mu);
    impl_->closed = true;
    if (impl_->listener != nullptr) impl_->listener->Close().IgnoreError();
    for (auto& [p, c] : impl_->conns) conns.push_back(c);
  }
  for (auto& c : conns) c->Close();
}

int SSHGateway::numConns() {
  absl::MutexLock l(&impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

int SSHGateway::numPreAuth() {
  absl::MutexLock l(&impl_->mu);
  return static_cast<int>(impl_->preAuth.size());
}

void SSHGateway::loggedIn(Conn* c) {
  absl::MutexLock l(&impl_->mu);
  impl_->dropPreAuthLocked(c);
}

void SSHGateway::remove(Conn* c) {
  std::shared_ptr<Conn> keep;  // dropped after the lock
  absl::MutexLock l(&impl_->mu);
  auto it = impl_->conns.find(c);
  if (it == impl_->conns.end()) return;
  keep = std::move(it->second);
  impl_->conns.erase(it);
  impl_->dropPreAuthLocked(c);
}

}  // namespace coordinator
