#include "show/show.h"

namespace show {

int parseOptions(const std::vector<std::string>&, const std::string&, Options*) { return -1; }

int run(const Options&) { return 2; }

}  // namespace show
