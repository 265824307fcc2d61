// The coordinator: finds work, asks the machine pools for machines, runs
// builds on them and reports. See coordinator.h for its start-up.
#include "cmd/coordinator/coordinator.h"
#include "runtime/init.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  return coordinator::Main(argc, argv);
}
