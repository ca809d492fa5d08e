// parcelon-repair: the file repair utility of the Parcelon mail system.
#include "app/program.h"

int main(int argc, char** argv) { return repair_main(argc, argv); }
