// The source text of stagewright, the program a release build runs on its
// build machine ("stagewright.zu", compiled there by the toolchain just
// built). The text is stagewright/stagewright.zu of this directory, byte
// for byte; it is never compiled here.
#ifndef ZU_CMD_RELEASE_STAGEWRIGHT_H_
#define ZU_CMD_RELEASE_STAGEWRIGHT_H_

#include <string_view>

namespace release {

std::string_view StagewrightSource();

}  // namespace release

#endif  // ZU_CMD_RELEASE_STAGEWRIGHT_H_
