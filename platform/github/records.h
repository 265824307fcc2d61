// The GitHub records that the client, its stand-in and the corpus share.
#ifndef ZU_PLATFORM_GITHUB_RECORDS_H_
#define ZU_PLATFORM_GITHUB_RECORDS_H_

#include <cstdint>
#include <string>

namespace platform::github {

// A user (or bot) account: its number and its login, empty while only the
// number is known.
struct User {
  int64_t ID = 0;
  std::string Login;
  std::string Name{};  // the profile's full name, where a record carries it ("": none)
};

}  // namespace platform::github

#endif  // ZU_PLATFORM_GITHUB_RECORDS_H_
