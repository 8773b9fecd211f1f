/*
 * Gives the static seed its storage and its start-up value.
 */
#include "tavrin/common/config.h"

#include <ctime>

namespace tavrin {

uint64_t Config::seed = static_cast<uint64_t>(std::time(nullptr));

}  // namespace tavrin
