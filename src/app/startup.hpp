// The entry point's work: builds the runtime, runs the start-up sequence and
// turns its outcome into the exit status (0, 1, or the fatal-stop status).
#pragma once

namespace orvane {

int run_program(int argc, char** argv);

}  // namespace orvane
