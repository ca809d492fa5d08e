#pragma once
// The whole program: the choice between its two front ends.

// A first argument that begins with '-' is an option: the command line, --help and --version;
// anything else starts the menu. Every fatal stop of either ends here, and only here, after
// finish_fatal_stop; main hands the status to the system once the terminal is given back.
int repair_main(int argc, char** argv);
