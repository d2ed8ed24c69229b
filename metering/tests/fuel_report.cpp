// Prints what molten_ka-style modules charge for each short hyperparameters text
// and for help, one line each: label, fuel, signature part, exit status, message.
//   metering_fuel_report MODULE.so
#include <cstdio>

#include "host/short_texts.hpp"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: metering_fuel_report MODULE.so\n");
    return 2;
  }
  for (const auto &row : zun_metering_test::measure_short_texts(argv[1]))
    std::printf("%-8s %6ld %20lu %3d %s\n", row.label.c_str(), static_cast<long>(row.fuel_spent),
                static_cast<unsigned long>(row.signature_part), row.status, row.message.c_str());
  return 0;
}
