// The records are header-only; this unit keeps the library non-empty.
#include "knapsack/records.hpp"
