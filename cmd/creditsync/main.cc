// creditsync keeps the CONTRIBUTORS file of a toolchain checkout in step
// with the authors of the project's repositories. Run it in the checkout's
// root; it takes no flags.
#include "cmd/creditsync/creditsync.h"

int main(int argc, char** argv) { return creditsync::Main(argc, argv); }
