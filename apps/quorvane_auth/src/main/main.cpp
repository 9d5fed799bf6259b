/*
 * Hands the command line to start() and returns its exit status.
 */
#include "startup.hpp"

int main(int argc, char** argv) { return quorvane::cli::start(argc, argv); }
