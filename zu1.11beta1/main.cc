// zu1.11beta1 installs and runs the toolchain release zu1.11beta1 (see version/version.h).
#include "runtime/init.h"
#include "version/version.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  version::Run("zu1.11beta1", argc, argv);
}
