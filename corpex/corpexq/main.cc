// corpexq asks a corpus server one question and prints the answer:
//   corpexq [-server host[:port]] has-ancestor|get-ref|try-work|list-releases|get-dashboard ...
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/match.h"
#include "corpex/corpexq/corpexq.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/net/tls.h"
#include "settings/settings.h"

namespace {

settings::Setting kServer("corpexq.server", "corpex.zu.example", "host (and port) of the corpus server to ask");

// The first certificate of the system's roots; empty when there is none.
std::string OneSystemRoot() {
  auto pem = rt::ReadFile(rt::tls::SystemRootsFile());
  if (!pem.ok()) return "";
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  size_t b = pem->find(kBegin);
  size_t e = b == std::string::npos ? std::string::npos : pem->find(kEnd, b);
  if (e == std::string::npos) return "";
  return pem->substr(b, e + kEnd.size() - b) + "\n";
}

std::shared_ptr<grpc::ChannelCredentials> Credentials(const std::string& server) {
  if (!absl::StartsWith(server, "localhost:")) return grpc::SslCredentials(grpc::SslCredentialsOptions());
  // A development server on this machine has a self-signed certificate.
  grpc::experimental::TlsChannelCredentialsOptions o;
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  // Nothing is verified, but the TLS layer still makes a store of trusted
  // roots: by default from every certificate of the system's bundle, whose
  // parsing was most of a short command's time. One certificate does.
  if (std::string root = OneSystemRoot(); !root.empty()) {
    o.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(root));
    o.watch_root_certs();
  }
  return grpc::experimental::TlsCredentials(o);
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet fs("corpexq");
  std::string server;
  fs.String(&server, "server", kServer.Get(), "corpexd server");
  fs.Parse(argc, argv);
  auto creds = Credentials(server);
  if (!creds) {
    rt::log::Printf("creating the client for %s failed", server);
    return 1;
  }
  auto client = apipb::NewCorpexServiceClient(grpc::CreateChannel(server, creds));
  rt::log::SetFlags(0);
  std::string out, err;
  int code = corpexq::Run(fs.Args(), *client, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (!err.empty()) rt::log::Print(err.substr(0, err.size() - 1));
  return code;
}
