/*
 * Process entry point; the exit status is whatever cli_main returns.
 */
#include "kernel/cli.hpp"

int main(int argc, char** argv) { return zephlin::kernel::cli_main(argc, argv); }
