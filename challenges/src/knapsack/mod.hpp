// The knapsack challenge: records, seeded random source, generation, evaluation.
#pragma once

#include "knapsack/records.hpp"
