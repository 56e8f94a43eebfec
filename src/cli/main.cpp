/*
 * Hands the process arguments to program_entry; if it returns, the exit status is 0.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) { dh::cli::program_entry(argc, argv); }
