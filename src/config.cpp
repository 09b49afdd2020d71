#include "config.hpp"

namespace orvane {

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Off: return "OFF";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    return "OFF";
}

std::string_view precision_name(LogTimestampPrecision precision) {
    switch (precision) {
        case LogTimestampPrecision::Seconds: return "Seconds";
        case LogTimestampPrecision::Millis: return "Millis";
        case LogTimestampPrecision::Micros: return "Micros";
        case LogTimestampPrecision::Nanos: return "Nanos";
    }
    return "Millis";
}

}  // namespace orvane
