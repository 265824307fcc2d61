// lorrin: lease build machines from the coordinator and work on them (see
// lorrin.h).
#include "cmd/lorrin/lorrin.h"
#include "runtime/init.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  return lorrin::Main(argc, argv);
}
