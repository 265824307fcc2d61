// corpexq's commands: one call of the corpus server's RPC service per run,
// its answer printed in the text form of the messages.
//
//   std::string out, err;
//   int code = corpexq::Run({"has-ancestor", c1, c2}, client, out, err);
#ifndef ZU_CORPEX_CORPEXQ_CORPEXQ_H_
#define ZU_CORPEX_CORPEXQ_CORPEXQ_H_

#include <string>
#include <vector>

#include "corpex/corpexd/apipb/client.h"

namespace google::protobuf {
class Message;
}

namespace corpexq {

// The five command names, sorted.
std::vector<std::string> Commands();

// Runs the command args[0] with the rest as its arguments. Writes the
// answer to out and the log lines (usage, errors) to err; returns the exit
// status (0, 1 for usage and call errors, 2 for a get-dashboard argument
// left over after its flags).
int Run(const std::vector<std::string>& args, apipb::CorpexServiceClient& client, std::string& out,
        std::string& err);

// The message text forms: one line, and one field per line with nested
// messages between "<" and ">".
std::string CompactText(const google::protobuf::Message& m);
std::string MultiLineText(const google::protobuf::Message& m);

}  // namespace corpexq

#endif  // ZU_CORPEX_CORPEXQ_CORPEXQ_H_
