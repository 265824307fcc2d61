// taskling: the build agent that runs on every build machine.
#include "cmd/taskling/reverse.h"
#include "cmd/taskling/startup.h"
#include "runtime/init.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  taskling_agent::InstallReverseMode();
  taskling_agent::Main(argc, argv);
}
