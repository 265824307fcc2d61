// corpexq asks a corpus server one question and prints the answer:
//   corpexq [-server host[:port]] has-ancestor|get-ref|try-work|list-releases|get-dashboard ...
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "corpex/corpexq/corpexq.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "settings/settings.h"

namespace {

settings::Setting kServer("corpexq.server", "corpex.zu.example", "host (and port) of the corpus server to ask");

std::shared_ptr<grpc::ChannelCredentials> Credentials(const std::string& server) {
  if (!absl::StartsWith(server, "localhost:")) return grpc::SslCredentials(grpc::SslCredentialsOptions());
  // A development server on this machine has a self-signed certificate.
  grpc::experimental::TlsChannelCredentialsOptions o;
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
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
