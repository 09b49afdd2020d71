#include "startup.hpp"

namespace orvane {

int run_program(int, char**) { return 0; }

}  // namespace orvane
