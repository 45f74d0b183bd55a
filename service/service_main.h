// The service: its main function, control handler, status reports and the serving cycle.
#pragma once

#include <cstdint>
#include <optional>

inline constexpr const char* kServiceName = "QVLSHSVC";

// The service main function: registers the handler, reports running and serves until stopped.
void ServiceMain();

// The extended control handler; always returns 0.
std::uint32_t ServiceHandler(std::uint32_t control, std::uint32_t eventType, void* eventData, void* context);

// Reports `state` with the fixed fields; returns 0 or the error of the report.
std::uint32_t ReportServiceStatus(std::uint32_t state);

// The service's current state as the service itself sees it; nothing when the interrogation fails.
std::optional<std::uint32_t> InterrogateServiceState();

// The service's state as seen from the console: 0 with `state` filled (stopped when not active),
// 6 when the service manager cannot be opened, or another error code.
std::uint32_t QueryServiceState(std::uint32_t& state);

// One serving cycle: starts the three accept threads and returns when any of them has ended (the
// others are ended too). Returns the result of the thread that ended first.
int RunServingCycle();
