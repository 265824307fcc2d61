// The coordinator: finds work, asks the machine pools for machines, runs
// builds on them and reports. The Coordinator (server.h) owns every part
// and runs the start-up steps.
#include "cmd/coordinator/startup.h"
#include "cmd/coordinator/coordinator.h"
#include "runtime/init.h"
#include "runtime/signal.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::BlockStopSignals();  // before any thread: Main takes them
  coordinator::Flags flags = coordinator::ParseFlags(argc, argv);
  coordinator::Coordinator c;
  return c.Main(flags);
}
