#include "cli/console_log.h"

namespace corvalent::cli {

std::string ConsoleLogSink::TakeErrors() {
    std::lock_guard guard(errorsLock_);
    std::string text;
    for (std::string& line : errors_) {
        // "[HH:MM:SS] " when the log stamps its lines.
        if (line.size() > 11 && line[0] == '[' && line[9] == ']' && line[10] == ' ') line.erase(0, 11);
        if (!text.empty()) text += "; ";
        text += line;
    }
    errors_.clear();
    return text;
}

}  // namespace corvalent::cli
