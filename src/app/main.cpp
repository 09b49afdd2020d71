/*
 * Passes the arguments to run_program, whose result becomes the exit status.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) {
    return orvane::run_program(argc, argv);
}
