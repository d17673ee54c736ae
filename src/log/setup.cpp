#include "log/setup.h"

// Placeholder until the writer lands.
Logger& setupLogger(const Config&, Clock& clock) {
  static Logger* logger = new Logger(clock);
  return *logger;
}
