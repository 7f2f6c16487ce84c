#include "sim.h"

std::unique_ptr<korv_port> sim_open(const std::string &, int, std::string &error)
{
    error = "The simulated adapter is not built yet.";
    return nullptr;
}
