/*
 * Passes the arguments to main_entry and returns its exit status.
 */
#include "app/builder.hpp"

int main(int argc, char** argv) { return ovik::app::main_entry(argc, argv); }
