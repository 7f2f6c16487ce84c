#include "backend.h"

#include "sim.h"

std::unique_ptr<korv_port> korv_open_backend(const std::string &spec, int lpt_base, std::string &error)
{
    const std::string sim_prefix = "sim:";
    if (spec.compare(0, sim_prefix.size(), sim_prefix) == 0)
        return sim_open(spec.substr(sim_prefix.size()), lpt_base, error);
    error = "No parallel port back end is available yet; set KORVANE_PORT to 'sim:...' to use the simulated adapter.";
    return nullptr;
}
