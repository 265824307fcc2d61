#include "cmd/rundockertaskling/keeper.h"

int main(int argc, char** argv) { return rundockertaskling::Main(argc, argv); }
