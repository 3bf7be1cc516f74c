#pragma once
// The report written as the work goes (--ndjson): one JSON object per line,
// each whole on its own and flushed as it is written, so that a collector
// gets every finished process even when a later one fails or the run is
// stopped. A line naming the run (its "type" is the command: "scan", ...),
// one "process" line per process, then a "summary" line.

#include <ostream>

#include "cli/report.h"

namespace corvalent::cli {

class ReportStream {
public:
    // Writes nothing without a stream.
    explicit ReportStream(std::ostream* out) : out_(out) {}

    void Start(const RunReport& report);
    void Process(const ProcessReport& process);
    void Finish(const RunReport& report);

    // False once a line could not be written.
    bool Good() const { return out_ == nullptr || out_->good(); }

private:
    std::ostream* out_;
};

}  // namespace corvalent::cli
