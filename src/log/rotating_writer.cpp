#include "log/rotating_writer.h"

// Placeholder until the writer lands.
RotatingWriter::RotatingWriter(RotatingWriterOptions options, Clock& clock) : options_(std::move(options)), clock_(clock) {}
RotatingWriter::~RotatingWriter() = default;
Status RotatingWriter::write(std::string_view) { return {}; }
Status RotatingWriter::rotate() { return {}; }
Clock::WallTime nextLocalMidnight(Clock::WallTime now) { return now; }
