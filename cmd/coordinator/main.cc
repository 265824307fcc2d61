// The coordinator: finds work, asks the machine pools for machines, runs
// builds on them and reports. The Coordinator (server.h) owns every part
// and runs the start-up steps.
#include "cmd/coordinator/coordinator.h"
#include "cmd/coordinator/server.h"
#include "runtime/init.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  coordinator::Flags flags = coordinator::ParseFlags(argc, argv);
  coordinator::Coordinator c;
  return c.Main(flags);
}
