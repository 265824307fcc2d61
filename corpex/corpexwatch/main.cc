// corpexwatch prints every mutation appended to a corpus server's log from
// the moment it starts, in protocol-buffer text form, until it is killed.
//
//   corpexwatch [-server https://corpex.zu.example/logs]
#include <unistd.h>

#include "corpex/corpexwatch/watch.h"
#include "corpex/zudata/zudata.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/status.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet fs("corpexwatch");
  std::string server;
  fs.String(&server, "server", zudata::PublicLogURL(), "corpex server's /logs URL");
  fs.Parse(argc, argv);
  if (!fs.Args().empty()) {
    fs.Usage();
    return 2;
  }
  rt::File out(dup(1), "standard output");  // unbuffered: each mutation as it comes
  absl::Status st = corpexwatch::Watch(rt::Context(), server, out);
  rt::log::Fatalf("%s", rt::ErrorText(st));
}
